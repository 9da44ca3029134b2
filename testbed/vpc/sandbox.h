// Starts the program under ptrace with CAP_SYS_RAWIO and CAP_SYS_BOOT
// dropped from every set, no_new_privs set and the system call filter
// installed, and checks the drop before the program runs.
#ifndef KTQI_VPC_SANDBOX_H
#define KTQI_VPC_SANDBOX_H

#include <stddef.h>
#include <sys/types.h>

#include "testbed/vpc/physfile.h"

// On success the child is running towards its exec (the tracer sees the
// exec stop next, or its death); the privileges it reported have passed
// CheckDroppedPrivileges. On failure no child is left.
int StartTracee(const char *program, char **args, const PhysFiles *files, pid_t *pid,
                char *error, size_t errorSize);

// Kills a child of StartTracee and waits for its end.
void EndTracee(pid_t pid);

#endif
