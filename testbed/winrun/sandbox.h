// Starts Wine's processes so that nothing under them can reach this
// computer's hardware: every capability dropped (CAP_SYS_RAWIO and
// CAP_SYS_BOOT above all), no_new_privs set, and /proc/sysrq-trigger, which
// a root process may write without any capability, masked by a read-only
// mount in a mount name space of their own. The kernel's own account of the
// child (/proc/self/status, after the drop) is checked before its exec.
#ifndef KTQI_WINRUN_SANDBOX_H
#define KTQI_WINRUN_SANDBOX_H

#include <stddef.h>
#include <sys/types.h>

struct SandboxStart {
    char **argv;          // argv[0] is looked up in PATH
    char **env;
    const char *cwd;      // null: winrun's own
    int stdinFd;          // -1: /dev/null
    int stdoutFd;         // -1: /dev/null
    int stderrFd;         // -1: winrun's own
    bool newSession;      // setsid: the process outlives winrun's job
};

// On success the child runs towards its exec. On failure no child is left.
int StartSandboxed(const SandboxStart *start, pid_t *pid, char *error, size_t errorSize);

// Waits for a child; its exit status, 128 + N for signal N.
int WaitChild(pid_t pid);

// Every running process whose environment names the Wine prefix must show
// the dropped privileges; 0 with the offender otherwise.
int CheckPrefixProcesses(const char *prefix, char *error, size_t errorSize);

#endif
