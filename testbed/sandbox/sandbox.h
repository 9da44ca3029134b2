// The one sandbox of the runners' programs (vpc's traced program, Wine's
// processes, QEMU): a child that runs as the runner's unprivileged user
// (sandboxuser.h), with no capability in any set, no_new_privs set, a mount
// name space of its own with /proc/sysrq-trigger masked and a /tmp,
// /var/tmp and /dev/shm of its own, and the signal mask, ignored signals and
// default handlers of whoever started the runner.
//
// One policy: every step of the child fails the start at once (the child
// reports the reason and ends with 125), and the runner then checks the
// kernel's account of the child (its own and the runner's view of
// /proc/PID/status) before the child may run its program.
//
// The child's steps, in this order where a runner takes them:
//   SandboxRestoreSignals, SandboxMakeMounts (or setns into mounts one
//   made before), SandboxEnterUser, SandboxDropPrivileges,
//   SandboxDieWithParent, SandboxReport, then the exec.
// The runner: SandboxCheckReport on the report pipe's reading end.
// StartSandboxedProgram takes them all for a plain program.
#ifndef KTQI_SANDBOX_SANDBOX_H
#define KTQI_SANDBOX_SANDBOX_H

#include <signal.h>
#include <stddef.h>
#include <sys/types.h>

// The signal state the runner was started with, taken before it installs
// handlers of its own or blocks anything.
struct CallerSignals {
    sigset_t mask;
    sigset_t ignored;
};

void SaveCallerSignals(CallerSignals *caller);

// A start that failed reaches the runner as this byte and its reason.
const char kSandboxFailed = '!';

// Reports the reason (printf-style) on reportFd and ends the child with
// 125.
[[noreturn]] __attribute__((format(printf, 2, 3))) void SandboxFail(int reportFd,
                                                                    const char *format, ...);

// Every handler back to the default but those the caller ignored, and the
// caller's mask. Handlers the runner installed would not survive the exec;
// its mask and its own SIG_IGN would.
void SandboxRestoreSignals(const CallerSignals *caller, int reportFd);

// A directory the child keeps at target, found at source before anything
// hides it; with the sandbox user's id mapping when userns is not -1, so
// that its files show as the child's own and what it creates lands as the
// runner's (root's).
struct SandboxLend {
    const char *source;
    const char *target;
};

// In a mount name space of the caller's own (made here): mounts no longer
// propagate out, the trigger is masked, /tmp, /var/tmp and /dev/shm are
// each an empty tmpfs that goes with the name space, and then each lent
// directory is put at its target, in order, even where that lies under one
// of them. Paths may hold blanks and symbolic links: sources are resolved
// first.
void SandboxMakeMounts(const SandboxLend *lent, size_t lentCount, int userns, int reportFd);

// Root's child becomes the sandbox user: root of userns (see
// MakeUserNamespace), and of no other. Anyone else's child makes a user
// namespace of its own in which it is root as itself; that must come
// before SandboxMakeMounts (pass userns -1 there).
void SandboxEnterUser(int userns, int reportFd);
void SandboxEnterOwnUser(int reportFd);

// Every capability out of every set for good, user namespaces forbidden to
// what the child becomes, no_new_privs.
void SandboxDropPrivileges(int reportFd);

// Set after the change of credentials, which clears it: the child never
// outlives the runner.
void SandboxDieWithParent(pid_t runner, int reportFd);

// A filter that refuses set-user-ID and set-group-ID modes (files the child
// creates in lent directories land as root's) and openat2 and io_uring,
// which hide their arguments from it; x32 calls and architectures other
// than i386 and x86_64 end the process. 0 on success.
int SandboxInstallModeFilter(void);

// The child's own account of itself (its /proc/self/status) on reportFd,
// which is then closed; it fails if the trigger can still be opened for
// writing.
void SandboxReport(int reportFd);

// What a report pipe holds up to its end (size - 1 bytes at most), as a
// string; its length.
int SandboxReadReport(int fd, char *text, size_t size);

// The runner's side: reads the child's report to its end, then checks it
// and the runner's own view of the child's status: no capability, no root
// id, no_new_privs, the caller's signal state. 1 when all holds; else 0
// with the reason (the child's own when it gave up). The child must still
// be there to be looked at (waiting for a go, or stopped).
int SandboxCheckReport(int reportFd, pid_t child, const CallerSignals *caller, char *error,
                       size_t errorSize);

// A plain program in the sandbox: argv[0] is looked up in PATH; cwd must be
// reachable in it (under a lent target, or outside /tmp, /var/tmp and
// /dev/shm); the descriptors (-1: kept) become its standard files.
struct SandboxProgram {
    char **argv;
    char **env;
    const char *cwd;
    const SandboxLend *lent;
    size_t lentCount;
    const CallerSignals *caller;
    int stdinFd, stdoutFd, stderrFd;
};

// On success the child runs its program; it is killed when the runner
// ends. On failure no child is left and error says why.
int StartSandboxedProgram(const SandboxProgram *program, pid_t *pid, char *error, size_t errorSize);

#endif
