// The single way out of a run, callable from any depth: everything the run
// set up is released and the process ends with the code.
#ifndef KTQI_EXITRUN_H
#define KTQI_EXITRUN_H

// The code passed in wins; shutdown failures only fill a code of 0.
[[noreturn]] void ExitProgram(int code);

// ReportError with the message, then ExitProgram(code).
[[noreturn]] void FailRun(int code, const char *format, ...) __attribute__((format(printf, 2, 3)));

#endif
