// What winrun and its launcher inside Wine (winlaunch.cpp) hand each other
// through the launcher's directory: for run N, winrun writes run-N.spec and
// the launcher answers with run-N.result, each written under another name
// first and renamed, so that a file seen is whole. Both are "key value"
// lines; winlaunch.cpp says what each value holds.
#ifndef KTQI_WINRUN_LAUNCHKEYS_H
#define KTQI_WINRUN_LAUNCHKEYS_H

#define KTQI_LAUNCH_SPEC_FILE "run-%u.spec"
#define KTQI_LAUNCH_RESULT_FILE "run-%u.result"

// The spec's keys; a spec whose first line is the end key ends the launcher.
const char kSpecEnd[] = "end";
const char kSpecVersion[] = "version";
const char kSpecMode[] = "mode";
const char kSpecService[] = "service";
const char kSpecArea[] = "area";
const char kSpecProgram[] = "program";
const char kSpecCwd[] = "cwd";
const char kSpecStdout[] = "stdout";
const char kSpecStderr[] = "stderr";
const char kSpecKeys[] = "keys";
const char kSpecEvent[] = "event";
const char kSpecTrace[] = "trace";
const char kSpecCmdline[] = "cmdline";

// The result's keys.
const char kResultCode[] = "code";
const char kResultSeconds[] = "seconds";
const char kResultReset[] = "reset";
const char kResultEvent[] = "event";
const char kResultService[] = "service";
const char kResultError[] = "error";

#endif
