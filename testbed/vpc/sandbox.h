// Starts the program under ptrace in the runners' sandbox
// (testbed/sandbox/sandbox.h), with vpc's system call filter installed,
// and checks that before the program runs. vpc itself becomes non-dumpable and keeps only what tracing
// and saving the machine need.
#ifndef KTQI_VPC_SANDBOX_H
#define KTQI_VPC_SANDBOX_H

#include <stddef.h>
#include <sys/types.h>

#include "testbed/sandbox/sandbox.h"
#include "testbed/vpc/physfile.h"

// On success the child is running towards its exec (the tracer sees the
// exec stop next, or its death); the privileges it reported have passed
// CheckDroppedPrivileges. On failure no child is left and error says why.
int StartTracee(const char *program, char **args, const PhysFiles *files,
                const CallerSignals *caller, pid_t *pid, char *error, size_t errorSize);

// Kills a child of StartTracee and waits for its end.
void EndTracee(pid_t pid);

#endif
