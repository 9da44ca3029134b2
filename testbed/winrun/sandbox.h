// Starts Wine's processes in the runners' sandbox
// (testbed/sandbox/sandbox.h) so that nothing under them can reach this
// computer: one mount name space of a Wine session's, made anew for each,
// in which only the directories Wine needs are handed to the session's
// user, and one process name space that ends with winrun.
#ifndef KTQI_WINRUN_SANDBOX_H
#define KTQI_WINRUN_SANDBOX_H

#include <stddef.h>
#include <sys/types.h>

#include <string>

#include "testbed/sandbox/sandbox.h"

struct WineSandbox {
    unsigned id = 0;  // the outside user and group of every Wine process
    int userns = -1;
    int mountns = -1;
    int cpu = -1;  // the one processor of every Wine process; -1: any
    const CallerSignals *caller = nullptr;
    int endings = -1;  // the session's keeper reports the orphans it reaps
    std::string buffer, pending;
};

// directory: the session's own (root's, 0700), handed over in place; its
// subdirectory "wine" shows root, the Wine prefixes and their home. From then on winrun's children are in the
// session's process name space. 0 with the reason on failure.
int OpenSandbox(WineSandbox *sandbox, const char *directory, const char *root, char *error,
                size_t errorSize);

void CloseSandbox(WineSandbox *sandbox);

// A new mount name space in place of the session's, made as the first was:
// nothing mounted or left in its /tmp, /var/tmp and /dev/shm since then is
// in it. Only while no process is in the old one.
int RenewMounts(WineSandbox *sandbox, const char *directory, const char *root, char *error,
                size_t errorSize);

// Shows source at target (an empty directory inside the session directory)
// to the Wine user, what Wine creates there landing as root's; and takes it
// back (also an overlay or a tmpfs mounted there), or 0.
int LendDirectory(const WineSandbox *sandbox, const char *source, const char *target, char *error,
                  size_t errorSize);
void ReturnDirectory(const WineSandbox *sandbox, const char *target);

// From now on what Wine changes at target (a directory as Wine sees it)
// goes to a layer of the session's own over it, on a tmpfs mounted at
// layers (an empty directory inside the session directory), and goes with
// the session.
int CoverDirectory(const WineSandbox *sandbox, const char *target, const char *layers, char *error,
                   size_t errorSize);

struct SandboxStart {
    char **argv;  // argv[0] is looked up in PATH
    char **env;
    const char *cwd;  // inside the session directory
    int stdinFd;      // -1: /dev/null
    int stdoutFd;     // -1: /dev/null
    int stderrFd;     // -1: winrun's own
    bool newSession;  // setsid: the process leaves winrun's job
};

// On success the child runs towards its exec; it is killed if winrun ends.
// On failure no child is left.
int StartSandboxed(const WineSandbox *sandbox, const SandboxStart *start, pid_t *pid, char *error,
                   size_t errorSize);

// Kills every process of the sandbox's user and returns once none is left
// but zombies (those of winrun's own children stay for WaitChild).
void EndSandboxProcesses(const WineSandbox *sandbox);

// Waits up to seconds for the end of the session's orphan named name (a
// Windows program, which Wine starts as one): 1 with signal the signal that
// ended it, 0 if it exited; 0 when none was reported.
int AwaitProgramEnd(WineSandbox *sandbox, const std::string &name, double seconds, int *signal);

// Waits for a child; its exit status, 128 + N for signal N.
int WaitChild(pid_t pid);

// Every running process whose environment names the Wine prefix must show
// the dropped privileges and no root id; 0 with the offender otherwise.
int CheckPrefixProcesses(const char *prefix, char *error, size_t errorSize);

#endif
