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

#include "testbed/vpc/capcheck.h"
#include "testbed/vpc/i386abi.h"

namespace {

enum { kReportSize = 4096 };

const int kForbidden[] = {CAP_SYS_RAWIO, CAP_SYS_BOOT};

// Everything the tracer serves raises a seccomp stop; the rest runs
// untraced. Any call of another architecture stops too: the tracer allows
// those only before the program has been executed.
int InstallFilter(void)
{
#define KTQI_TRACE_CALL(nr) \
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (nr), 0, 1), BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE)
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_I386, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        KTQI_TRACE_CALL(kI386Open),
        KTQI_TRACE_CALL(kI386Openat),
        KTQI_TRACE_CALL(kI386Mlock),
        KTQI_TRACE_CALL(kI386Munlock),
        KTQI_TRACE_CALL(kI386Iopl),
        KTQI_TRACE_CALL(kI386Ioperm),
        KTQI_TRACE_CALL(kI386Sync),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
#undef KTQI_TRACE_CALL
    struct sock_fprog program = {(unsigned short)(sizeof code / sizeof code[0]), code};
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program);
}

// Drops what it can; whether that was enough is for the tracer to judge
// from what the kernel then reports.
void DropPrivileges(void)
{
    for (int cap : kForbidden)
        prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
    if (syscall(SYS_capget, &header, data) == 0) {
        for (int cap : kForbidden) {
            unsigned mask = ~(1u << (cap % 32));
            data[cap / 32].effective &= mask;
            data[cap / 32].permitted &= mask;
            data[cap / 32].inheritable &= mask;
        }
        syscall(SYS_capset, &header, data);
    }
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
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

[[noreturn]] void RunChild(const char *program, char **args, const PhysFiles *files, int reportFd)
{
    if (dup2(files->pagemapFd, kTraceePagemapFd) < 0 || dup2(files->memFd, kTraceeMemFd) < 0) {
        fprintf(stderr, "vpc: cannot pass the machine's memory to the program: %s\n",
                strerror(errno));
        _exit(125);
    }
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
        fprintf(stderr, "vpc: cannot trace the program: %s\n", strerror(errno));
        _exit(125);
    }
    raise(SIGSTOP);
    DropPrivileges();
    ReportStatus(reportFd);
    if (InstallFilter() != 0) {
        fprintf(stderr, "vpc: cannot install the system call filter: %s\n", strerror(errno));
        _exit(125);
    }
    execv(program, args);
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

    int status = 0;
    if (waitpid(child, &status, __WALL) != child || !WIFSTOPPED(status) ||
        WSTOPSIG(status) != SIGSTOP) {
        snprintf(error, errorSize, "the program did not start under the tracer");
        close(pipeFds[0]);
        if (!WIFEXITED(status) && !WIFSIGNALED(status))
            EndTracee(child);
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
    char report[kReportSize];
    int reported = ReadReport(pipeFds[0], report, sizeof report);
    close(pipeFds[0]);
    if (!reported) {
        snprintf(error, errorSize, "the program did not report its privileges");
        EndTracee(child);
        return 0;
    }
    if (!CheckDroppedPrivileges(report, false, error, errorSize)) {
        EndTracee(child);
        return 0;
    }
    *pid = child;
    return 1;
}
