// Many runs in one session, in the JSON shape efirun's --batch and --serve
// share: a list of runs {"machine": DIR, "args": [PROGRAM, ARGS...],
// "stdin": TEXT or null, and winrun's own "windows", "service", "event",
// "driver" (true, false or a file), "trace", "wait"}, and a list of results
// {"stdout", "stderr", "code", and "seconds", "reset", "event", "service",
// "requests", "trace"} in the same order; texts carry bytes as Latin-1.
#ifndef KTQI_WINRUN_BATCH_H
#define KTQI_WINRUN_BATCH_H

#include <string>

// The runs of the list in specPath; their results as a list in
// resultsPath. wait: every run waits for its machine directory.
int RunBatch(const std::string &specPath, const std::string &resultsPath, bool wait);

// A list of runs a line on standard input, its results a line on standard
// output once they are in, until the input ends.
int Serve(void);

#endif
