#include "testbed/vpc/sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/securebits.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testbed/sandbox/sandboxuser.h"
#include "testbed/vpc/capcheck.h"
#include "testbed/vpc/i386abi.h"

namespace {

enum { kReportSize = 4096 };

// A failed set-up reaches vpc as this byte and its reason instead of the
// program's status.
const char kSetupFailed = '!';

// What vpc itself still needs once the program is on its way: reach the
// memory of a program that runs as another user, end it, and save a
// machine directory whoever owns it, its files staying their owner's.
const int kTracerCapabilities[] = {CAP_SYS_PTRACE, CAP_KILL, CAP_DAC_OVERRIDE,
                                   CAP_DAC_READ_SEARCH, CAP_FOWNER, CAP_CHOWN};

const unsigned kSetIdBits = 06000;

[[noreturn]] __attribute__((format(printf, 2, 3))) void FailSetup(int reportFd,
                                                                  const char *format, ...)
{
    char text[512];
    text[0] = kSetupFailed;
    va_list args;
    va_start(args, format);
    vsnprintf(text + 1, sizeof text - 1, format, args);
    va_end(args);
    ssize_t ignored = write(reportFd, text, strlen(text));
    (void)ignored;
    _exit(125);
}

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
#define KTQI_MODE_CHECK(nr, arg, action)                                                      \
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (nr), 0, 4),                                          \
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[arg])),         \
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kSetIdBits, 0, 1),                               \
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

// The working directory, and only it, as the program's own: a private
// mount namespace puts over it a mount of itself on which the files of the
// user who started vpc (root) show as the program's user's, and what the
// program creates lands as root's. Nothing on it runs set-ID.
void GiveWorkingDirectory(int userns, int reportFd)
{
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd))
        FailSetup(reportFd, "cannot name the working directory: %s", strerror(errno));
    if (strcmp(cwd, "/") == 0)
        FailSetup(reportFd, "%s",
                  "the working directory is the root directory, which the program would then "
                  "own; run it from the machine directory");
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        FailSetup(reportFd, "cannot give the program a mount namespace: %s", strerror(errno));
    if (!MountIdmapped(cwd, cwd, userns) || chdir(cwd) != 0)
        FailSetup(reportFd, "cannot give the program its working directory %s: %s", cwd,
                  strerror(errno));
}

// Root's child: the outside user of this run, root inside a namespace of
// its own, with the working directory handed over.
void BecomeSandboxUser(int reportFd)
{
    char error[256];
    int userns = MakeUserNamespace(SandboxId(getppid()), error, sizeof error);
    if (userns < 0)
        FailSetup(reportFd, "%s", error);
    GiveWorkingDirectory(userns, reportFd);
    if (setgroups(0, nullptr) != 0 || setns(userns, CLONE_NEWUSER) != 0 ||
        setresgid(0, 0, 0) != 0 || setresuid(0, 0, 0) != 0)
        FailSetup(reportFd, "cannot enter the program's user namespace: %s", strerror(errno));
    close(userns);
}

// Anyone else's child stays that user, as root of a namespace of its own.
void EnterOwnNamespace(int reportFd)
{
    char map[64];
    unsigned uid = (unsigned)geteuid(), gid = (unsigned)getegid();
    // Only a dumpable process may write its own maps; the program is its
    // user's own process all the same.
    prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    if (unshare(CLONE_NEWUSER) != 0)
        FailSetup(reportFd, "cannot create a user namespace for the program: %s", strerror(errno));
    snprintf(map, sizeof map, "0 %u 1\n", uid);
    int mapped = WriteProcFile("/proc/self/uid_map", map) &&
                 WriteProcFile("/proc/self/setgroups", "deny");
    snprintf(map, sizeof map, "0 %u 1\n", gid);
    if (!mapped || !WriteProcFile("/proc/self/gid_map", map))
        FailSetup(reportFd, "cannot map the program's user: %s", strerror(errno));
}

// Root of its namespace the child holds every capability there; it gives
// them all up for good, and with them the namespaces it could make.
// Whether that was enough is for the tracer to judge from what the kernel
// then reports.
void DropEverything(int reportFd)
{
    if (!WriteProcFile("/proc/sys/user/max_user_namespaces", "0"))
        FailSetup(reportFd, "cannot forbid the program user namespaces: %s", strerror(errno));
    prctl(PR_SET_SECUREBITS,
          SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
              SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED |
              SECBIT_NO_CAP_AMBIENT_RAISE | SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED,
          0, 0, 0);
    for (int cap = 0; prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; cap++)
        prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
    memset(data, 0, sizeof data);
    syscall(SYS_capset, &header, data);
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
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

void ReportStatus(int fd)
{
    char text[kReportSize];
    int status = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    ssize_t length = status >= 0 ? read(status, text, sizeof text - 1) : -1;
    if (length > 0 && write(fd, text, (size_t)length) != length)
        _exit(125);
    close(fd);
}

// The program file is opened while the child may still read it and run
// from it: the program's user need not reach the directories on its path.
[[noreturn]] void RunChild(const char *program, char **args, const PhysFiles *files, int reportFd)
{
    pid_t vpc = getppid();
    int programFd = open(program, O_RDONLY | O_CLOEXEC);
    if (programFd < 0)
        FailSetup(reportFd, "cannot open %s: %s", program, strerror(errno));
    if (dup2(files->pagemapFd, kTraceePagemapFd) < 0 || dup2(files->memFd, kTraceeMemFd) < 0)
        FailSetup(reportFd, "cannot pass the machine's memory to the program: %s",
                  strerror(errno));
    // Before the tracer attaches: the end of the namespace helper must not
    // stop the child while vpc waits for its report.
    if (geteuid() == 0)
        BecomeSandboxUser(reportFd);
    else
        EnterOwnNamespace(reportFd);
    DropEverything(reportFd);
    // Set last, since a change of credentials clears it: a child whose vpc
    // is gone must not run on untraced.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || getppid() != vpc)
        _exit(125);
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
        FailSetup(reportFd, "cannot trace the program: %s", strerror(errno));
    raise(SIGSTOP);
    ReportStatus(reportFd);
    if (InstallFilter() != 0) {
        fprintf(stderr, "vpc: cannot install the system call filter: %s\n", strerror(errno));
        _exit(125);
    }
    syscall(SYS_execveat, programFd, "", args, environ, AT_EMPTY_PATH);
    fprintf(stderr, "vpc: cannot run %s: %s\n", program, strerror(errno));
    _exit(125);
}

int ReadReport(int fd, char *report, size_t size)
{
    size_t used = 0;
    for (;;) {
        ssize_t got = read(fd, report + used, size - 1 - used);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        used += (size_t)got;
        if (used == size - 1)
            break;
    }
    report[used] = '\0';
    return used > 0;
}

// A report that says why the child gave up.
int SetupFailure(const char *report, char *error, size_t errorSize)
{
    if (report[0] != kSetupFailed)
        return 0;
    snprintf(error, errorSize, "%s", report + 1);
    return 1;
}

} // namespace

void EndTracee(pid_t pid)
{
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, __WALL) < 0 && errno == EINTR) {
    }
}

int StartTracee(const char *program, char **args, const PhysFiles *files, pid_t *pid,
                char *error, size_t errorSize)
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
        RunChild(program, args, files, pipeFds[1]);
    }
    close(pipeFds[1]);
    KeepTracerCapabilities();

    char report[kReportSize];
    int status = 0;
    if (waitpid(child, &status, __WALL) != child || !WIFSTOPPED(status) ||
        WSTOPSIG(status) != SIGSTOP) {
        if (!WIFEXITED(status) && !WIFSIGNALED(status))
            EndTracee(child);
        if (!ReadReport(pipeFds[0], report, sizeof report) ||
            !SetupFailure(report, error, errorSize))
            snprintf(error, errorSize, "the program did not start under the tracer");
        close(pipeFds[0]);
        return 0;
    }
    long options = PTRACE_O_TRACESECCOMP | PTRACE_O_TRACEEXEC | PTRACE_O_TRACESYSGOOD |
                   PTRACE_O_EXITKILL;
    if (ptrace(PTRACE_SETOPTIONS, child, nullptr, (void *)options) != 0 ||
        ptrace(PTRACE_CONT, child, nullptr, nullptr) != 0) {
        snprintf(error, errorSize, "cannot set up tracing: %s", strerror(errno));
        close(pipeFds[0]);
        EndTracee(child);
        return 0;
    }

    // The child closes its end after the report, before it installs the
    // filter, so this read never waits on a child stopped by the filter.
    int reported = ReadReport(pipeFds[0], report, sizeof report);
    close(pipeFds[0]);
    if (!reported) {
        snprintf(error, errorSize, "the program did not report its privileges");
        EndTracee(child);
        return 0;
    }
    if (SetupFailure(report, error, errorSize) ||
        !CheckDroppedPrivileges(report, false, error, errorSize)) {
        EndTracee(child);
        return 0;
    }
    *pid = child;
    return 1;
}
