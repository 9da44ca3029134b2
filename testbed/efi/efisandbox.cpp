// efisandbox: runs efirun's QEMU in the runners' one sandbox (testbed/
// sandbox/sandbox.h): as the unprivileged sandbox user, without any
// capability, with a /tmp, /var/tmp and /dev/shm of its own.
//
//   efisandbox DIR PROGRAM ARGS...
//
// DIR (the boot's work directory, which holds every file the emulator
// opens but the firmware's) stays where it is and is the working directory.
// The standard files and every other descriptor not marked close-on-exec
// (the state of a kept boot) pass on to the program. efisandbox ends when
// the program ends and as it ended (128 + N after signal N); the program
// ends with efisandbox.
#include <errno.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testbed/sandbox/sandbox.h"

extern char **environ;

int main(int argc, char **argv)
{
    CallerSignals caller;
    SaveCallerSignals(&caller);
    if (argc < 3) {
        fprintf(stderr, "usage: efisandbox DIR PROGRAM ARGS...\n");
        return 2;
    }
    SandboxLend work = {argv[1], argv[1]};
    SandboxProgram program = {argv + 2, environ, argv[1], &work, 1, &caller, -1, -1, -1};
    pid_t child = -1;
    char error[512];
    if (!StartSandboxedProgram(&program, &child, error, sizeof error)) {
        fprintf(stderr, "efisandbox: cannot start %s in the sandbox: %s\n", argv[2], error);
        return 125;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            perror("efisandbox: waitpid");
            return 125;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
