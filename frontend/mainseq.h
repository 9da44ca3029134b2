// The main sequence of a run.
#ifndef KTQI_MAINSEQ_H
#define KTQI_MAINSEQ_H

// Program entry of the core; each platform's main calls it. Never returns.
[[noreturn]] void RunMainSequence(int argc, char **argv);

#endif
