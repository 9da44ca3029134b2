#include "testbed/vpc/sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testbed/sandbox/sandbox.h"
#include "testbed/sandbox/sandboxuser.h"
#include "testbed/vpc/i386abi.h"

namespace {

// What vpc itself still needs once the program is on its way: reach the
// memory of a program that runs as another user, end it, and save a
// machine directory whoever owns it, its files staying their owner's.
const int kTracerCapabilities[] = {CAP_SYS_PTRACE,      CAP_KILL,   CAP_DAC_OVERRIDE,
                                   CAP_DAC_READ_SEARCH, CAP_FOWNER, CAP_CHOWN};

const unsigned kSetIdBits = 06000;

// Everything the tracer serves raises a seccomp stop; the rest runs
// untraced. Any call of another architecture stops too: the tracer allows
// those only before the program has been executed. Files the program
// creates in its working directory belong to the user who started vpc, so
// no call may give a file a set-user-ID or set-group-ID bit; openat2 hides
// its mode (and its path) from the filter, and an io_uring runs its opens
// and writes where no filter sees them: neither is there for the program
// (the Linux build then holds its buffer page by the lock alone, which
// makes no difference on the test machine's memory file).
int InstallFilter(void)
{
#define KTQI_TRACE_CALL(nr) \
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (nr), 0, 1), BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE)
#define KTQI_MODE_CHECK(nr, arg, action)                                              \
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (nr), 0, 4),                                  \
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[arg])), \
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kSetIdBits, 0, 1),                       \
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM), BPF_STMT(BPF_RET | BPF_K, action)
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_I386, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        KTQI_MODE_CHECK(kI386Open, 2, SECCOMP_RET_TRACE),
        KTQI_MODE_CHECK(kI386Openat, 3, SECCOMP_RET_TRACE),
        KTQI_MODE_CHECK(kI386Creat, 1, SECCOMP_RET_ALLOW),
        KTQI_MODE_CHECK(kI386Mknod, 1, SECCOMP_RET_ALLOW),
        KTQI_MODE_CHECK(kI386Mknodat, 2, SECCOMP_RET_ALLOW),
        KTQI_MODE_CHECK(kI386Chmod, 1, SECCOMP_RET_ALLOW),
        KTQI_MODE_CHECK(kI386Fchmod, 1, SECCOMP_RET_ALLOW),
        KTQI_MODE_CHECK(kI386Fchmodat, 2, SECCOMP_RET_ALLOW),
        KTQI_MODE_CHECK(kI386Fchmodat2, 2, SECCOMP_RET_ALLOW),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kI386Openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kI386IoUringSetup, 0, 2),
        BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, kI386IoUringRegister, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        KTQI_TRACE_CALL(kI386Mlock),
        KTQI_TRACE_CALL(kI386Munlock),
        KTQI_TRACE_CALL(kI386Iopl),
        KTQI_TRACE_CALL(kI386Ioperm),
        KTQI_TRACE_CALL(kI386Sync),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
#undef KTQI_MODE_CHECK
#undef KTQI_TRACE_CALL
    struct sock_fprog program = {(unsigned short)(sizeof code / sizeof code[0]), code};
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program);
}

// The working directory, and only it, as the program's own: the sandbox's
// mounts put over it a mount of itself on which the files of the user who
// started vpc (root) show as the program's user's, and what the program
// creates lands as root's. Nothing on it runs set-ID. Root's child becomes
// the outside user of this run; anyone else's child stays that user, as
// root of a namespace of its own.
void EnterSandbox(int reportFd)
{
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd))
        SandboxFail(reportFd, "cannot name the working directory: %s", strerror(errno));
    if (strcmp(cwd, "/") == 0)
        SandboxFail(reportFd, "%s",
                    "the working directory is the root directory, which the program would "
                    "then own; run it from the machine directory");
    int userns = -1;
    char error[256];
    if (geteuid() == 0) {
        userns = MakeUserNamespace(SandboxId(getppid()), error, sizeof error);
        if (userns < 0)
            SandboxFail(reportFd, "%s", error);
    } else {
        SandboxEnterOwnUser(reportFd);
    }
    const SandboxLend working = {cwd, cwd};
    SandboxMakeMounts(&working, 1, userns, reportFd);
    if (chdir(cwd) != 0)
        SandboxFail(reportFd, "cannot give the program its working directory %s: %s", cwd,
                    strerror(errno));
    if (userns >= 0) {
        SandboxEnterUser(userns, reportFd);
        close(userns);
    }
}

// vpc after the fork: what the program might still try against it finds a
// process that cannot be read, written or traced, and that holds only
// kTracerCapabilities.
void KeepTracerCapabilities(void)
{
    unsigned long long kept = 0;
    for (int cap : kTracerCapabilities)
        kept |= 1ull << cap;
    for (int cap = 0; prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; cap++)
        if (!(kept & (1ull << cap)))
            prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
    if (syscall(SYS_capget, &header, data) != 0)
        return;
    for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; i++) {
        unsigned mask = (unsigned)(kept >> (32 * i));
        data[i].permitted &= mask;
        data[i].effective &= mask;
        data[i].inheritable = 0;
    }
    syscall(SYS_capset, &header, data);
}

// The program file is opened while the child may still read it and run
// from it: the program's user need not reach the directories on its path.
[[noreturn]] void RunChild(const char *program, char **args, const PhysFiles *files,
                           const CallerSignals *caller, int reportFd)
{
    pid_t vpc = getppid();
    SandboxRestoreSignals(caller, reportFd);
    int programFd = open(program, O_RDONLY | O_CLOEXEC);
    if (programFd < 0)
        SandboxFail(reportFd, "cannot open %s: %s", program, strerror(errno));
    if (dup2(files->pagemapFd, kTraceePagemapFd) < 0 || dup2(files->memFd, kTraceeMemFd) < 0)
        SandboxFail(reportFd, "cannot pass the machine's memory to the program: %s",
                    strerror(errno));
    // Before the tracer attaches: the end of the namespace helper must not
    // stop the child while vpc waits for its report.
    EnterSandbox(reportFd);
    SandboxDropPrivileges(reportFd);
    // A child whose vpc is gone must not run on untraced.
    SandboxDieWithParent(vpc, reportFd);
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
        SandboxFail(reportFd, "cannot trace the program: %s", strerror(errno));
    raise(SIGSTOP);
    SandboxReport(reportFd);
    if (InstallFilter() != 0) {
        fprintf(stderr, "vpc: cannot install the system call filter: %s\n", strerror(errno));
        _exit(125);
    }
    syscall(SYS_execveat, programFd, "", args, environ, AT_EMPTY_PATH);
    fprintf(stderr, "vpc: cannot run %s: %s\n", program, strerror(errno));
    _exit(125);
}

}  // namespace

void EndTracee(pid_t pid)
{
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, __WALL) < 0 && errno == EINTR) {
    }
}

int StartTracee(const char *program, char **args, const PhysFiles *files,
                const CallerSignals *caller, pid_t *pid, char *error, size_t errorSize)
{
    // Nothing the program may become can read, write or trace vpc.
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        snprintf(error, errorSize, "cannot make vpc untraceable: %s", strerror(errno));
        return 0;
    }
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        snprintf(error, errorSize, "cannot create a pipe: %s", strerror(errno));
        return 0;
    }
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        snprintf(error, errorSize, "cannot fork: %s", strerror(errno));
        close(pipeFds[0]);
        close(pipeFds[1]);
        return 0;
    }
    if (child == 0) {
        close(pipeFds[0]);
        RunChild(program, args, files, caller, pipeFds[1]);
    }
    close(pipeFds[1]);
    KeepTracerCapabilities();

    int status = 0;
    if (waitpid(child, &status, __WALL) != child || !WIFSTOPPED(status) ||
        WSTOPSIG(status) != SIGSTOP) {
        if (!WIFEXITED(status) && !WIFSIGNALED(status))
            EndTracee(child);
        if (SandboxCheckReport(pipeFds[0], child, caller, error, errorSize))
            snprintf(error, errorSize, "the program did not start under the tracer");
        close(pipeFds[0]);
        return 0;
    }
    long options =
        PTRACE_O_TRACESECCOMP | PTRACE_O_TRACEEXEC | PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL;
    if (ptrace(PTRACE_SETOPTIONS, child, nullptr, (void *)options) != 0 ||
        ptrace(PTRACE_CONT, child, nullptr, nullptr) != 0) {
        snprintf(error, errorSize, "cannot set up tracing: %s", strerror(errno));
        close(pipeFds[0]);
        EndTracee(child);
        return 0;
    }

    // The child closes its end after the report, before it installs the
    // filter, so this read never waits on a child stopped by the filter.
    int ok = SandboxCheckReport(pipeFds[0], child, caller, error, errorSize);
    close(pipeFds[0]);
    if (!ok) {
        EndTracee(child);
        return 0;
    }
    *pid = child;
    return 1;
}
