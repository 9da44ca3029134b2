// The main sequence and the single way out of the program.
#ifndef KTQI_MAINSEQ_H
#define KTQI_MAINSEQ_H

// Program entry of the core; each platform's main calls it. Never returns.
[[noreturn]] void RunMainSequence(int argc, char **argv);

[[noreturn]] void ExitProgram(int code);
int Shutdown(int code);

// ReportError with the message, then ExitProgram(code).
[[noreturn]] void FailRun(int code, const char *format, ...) __attribute__((format(printf, 2, 3)));

#endif
