#include "testbed/winrun/sandbox.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testbed/sandbox/capcheck.h"
#include "testbed/sandbox/sandbox.h"
#include "testbed/sandbox/sandboxuser.h"
#include "testbed/winrun/files.h"

namespace {

// The sandbox's mount name space, made by a helper that is gone once its
// descriptor is open. Mounts of this computer made later still reach it;
// its own never leave it. Wine gets a /tmp of its own, so its server
// directory there never meets another winrun's Wine, nor one run by root.
[[noreturn]] void BuildMounts(const char *directory, const char *root, int userns, int reportFd)
{
    std::string wine = std::string(directory) + "/wine";
    const SandboxLend lent[] = {{directory, directory}, {root, wine.c_str()}};
    SandboxMakeMounts(lent, 2, userns, reportFd);
    if (write(reportFd, "ok", 2) != 2)
        _exit(125);
    close(reportFd);
    for (;;)
        pause();
}

void Redirect(int fd, int target, int flags, int reportFd)
{
    if (fd < 0) {
        if (flags < 0)
            return;
        fd = open("/dev/null", flags | O_CLOEXEC);
    }
    if (fd < 0 || dup2(fd, target) < 0)
        SandboxFail(reportFd, "cannot set up standard files: %s", strerror(errno));
}

// The mounts are entered while the child is still root of this computer;
// the user namespace last, since only then does it stop being that.
[[noreturn]] void RunChild(const WineSandbox *sandbox, const SandboxStart *start, int reportFd,
                           int goFd)
{
    pid_t winrun = getppid();
    SandboxRestoreSignals(sandbox->caller, reportFd);
    if (start->newSession)
        setsid();
    // The program, the wineserver and the driver's winedevice.exe hand
    // every request on to each other; on one processor each hand-over is a
    // switch of process, across processors a wake-up of another one, which
    // on a virtual machine costs many times the request itself. Without it
    // Wine only runs slower.
    if (sandbox->cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sandbox->cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
    }
    Redirect(start->stdinFd, 0, O_RDONLY, reportFd);
    Redirect(start->stdoutFd, 1, O_WRONLY, reportFd);
    Redirect(start->stderrFd, 2, -1, reportFd);
    if (setns(sandbox->mountns, CLONE_NEWNS) != 0)
        SandboxFail(reportFd, "cannot enter the sandbox's mounts: %s", strerror(errno));
    if (chdir(start->cwd) != 0)
        SandboxFail(reportFd, "cannot enter %s: %s", start->cwd, strerror(errno));
    SandboxEnterUser(sandbox->userns, reportFd);
    SandboxDropPrivileges(reportFd);
    if (SandboxInstallModeFilter() != 0)
        SandboxFail(reportFd, "cannot install the system call filter: %s", strerror(errno));
    // Wine ends with winrun, however winrun ends.
    SandboxDieWithParent(winrun, reportFd);
    SandboxReport(reportFd);
    char go;
    if (read(goFd, &go, 1) != 1)
        _exit(125);
    execvpe(start->argv[0], start->argv, start->env);
    _exit(127);
}

// A child that runs before() here and then op() in the sandbox's mount name
// space, and ends with 0 or the errno of its failure.
template <typename Before, typename Op>
int InMountNamespace(const WineSandbox *sandbox, Before before, Op op)
{
    pid_t child = fork();
    if (child < 0)
        return errno;
    if (child == 0) {
        errno = 0;
        if (!before() || setns(sandbox->mountns, CLONE_NEWNS) != 0 || !op())
            _exit(errno ? errno : EIO);
        _exit(0);
    }
    return WaitChild(child);
}

// The next line of the keeper's into sandbox->pending, waiting up to
// timeoutMs (-1: for ever); 0 when none came or the keeper is gone.
int ReadEnding(WineSandbox *sandbox, int timeoutMs, struct timespec *deadline)
{
    for (;;) {
        size_t newline = sandbox->buffer.find('\n');
        if (newline != std::string::npos) {
            sandbox->pending = sandbox->buffer.substr(0, newline);
            sandbox->buffer.erase(0, newline + 1);
            return 1;
        }
        if (deadline) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            timeoutMs = (int)((deadline->tv_sec - now.tv_sec) * 1000 +
                              (deadline->tv_nsec - now.tv_nsec) / 1000000);
            if (timeoutMs < 0)
                return 0;
        }
        struct pollfd ready = {sandbox->endings, POLLIN, 0};
        int polled = poll(&ready, 1, timeoutMs);
        if (polled < 0 && errno == EINTR)
            continue;
        char chunk[512];
        ssize_t got = polled > 0 ? read(sandbox->endings, chunk, sizeof chunk) : -1;
        if (got <= 0)
            return 0;
        sandbox->buffer.append(chunk, (size_t)got);
    }
}

// Every orphan of the session the keeper reaps, as a line: its name (the
// kernel's 15 bytes of it), a tab, then "e" and its exit status or "s" and
// the signal that ended it. Its own /proc shows the orphans by the pids it
// reaps them by, also once they are zombies.
void ReportEndings(int reportFd)
{
    for (;;) {
        siginfo_t info;
        memset(&info, 0, sizeof info);
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
            return;
        char path[64], name[32] = "";
        snprintf(path, sizeof path, "/proc/%d/comm", (int)info.si_pid);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        ssize_t got = fd >= 0 ? read(fd, name, sizeof name - 1) : -1;
        if (fd >= 0)
            close(fd);
        name[got > 0 ? got : 0] = '\0';
        name[strcspn(name, "\n")] = '\0';
        siginfo_t reaped;
        waitid(P_PID, (id_t)info.si_pid, &reaped, WEXITED);
        dprintf(reportFd, "%s\t%c%d\n", name, info.si_code == CLD_EXITED ? 'e' : 's',
                info.si_status);
    }
}

[[noreturn]] void RunKeeper(void)
{
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    int chld =
        sigprocmask(SIG_BLOCK, &child, nullptr) == 0 ? signalfd(-1, &child, SFD_CLOEXEC) : -1;
    if (chld < 0 || unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0 ||
        write(4, "ready\n", 6) != 6)
        _exit(1);
    for (;;) {
        struct pollfd fds[2] = {{3, POLLIN, 0}, {chld, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
            continue;
        char byte;
        // winrun holds the only writer: the read ends when winrun does.
        if (fds[0].revents && read(3, &byte, 1) == 0)
            _exit(0);
        struct signalfd_siginfo pending;
        if (fds[1].revents && read(chld, &pending, sizeof pending) < 0)
            _exit(1);
        ReportEndings(4);
    }
}

// The first process of the session's process name space: every child
// winrun starts from now on is in it, and when the keeper ends, with
// winrun however winrun ends, the kernel ends them all, orphans of Wine's
// own included; Wine starts each Windows program as one. It holds nothing
// of winrun's open files.
int StartKeeper(WineSandbox *sandbox, char *error, size_t errorSize)
{
    int alive[2], endings[2];
    if (pipe2(alive, O_CLOEXEC) != 0) {
        snprintf(error, errorSize, "cannot create a pipe: %s", strerror(errno));
        return 0;
    }
    if (pipe2(endings, O_CLOEXEC) != 0) {
        snprintf(error, errorSize, "cannot create a pipe: %s", strerror(errno));
        close(alive[0]);
        close(alive[1]);
        return 0;
    }
    pid_t keeper = unshare(CLONE_NEWPID) == 0 ? fork() : -1;
    if (keeper < 0) {
        snprintf(error, errorSize, "cannot make a process name space: %s", strerror(errno));
        close(alive[0]);
        close(alive[1]);
        close(endings[0]);
        close(endings[1]);
        return 0;
    }
    if (keeper == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        int null = open("/dev/null", O_RDWR);
        if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0 ||
            dup2(alive[0], 3) < 0 || dup2(endings[1], 4) < 0)
            _exit(1);
        close_range(5, ~0u, 0);
        RunKeeper();
    }
    close(alive[0]);
    close(endings[1]);
    sandbox->endings = endings[0];
    if (!ReadEnding(sandbox, -1, nullptr) || sandbox->pending != "ready") {
        snprintf(error, errorSize, "the session's process name space did not start");
        return 0;
    }
    return 1;
}

int MakeMounts(WineSandbox *sandbox, const char *directory, const char *root, char *error,
               size_t errorSize)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        snprintf(error, errorSize, "cannot create a pipe: %s", strerror(errno));
        return 0;
    }
    fflush(nullptr);
    pid_t helper = fork();
    if (helper < 0) {
        snprintf(error, errorSize, "cannot fork: %s", strerror(errno));
        close(pipeFds[0]);
        close(pipeFds[1]);
        return 0;
    }
    if (helper == 0) {
        close(pipeFds[0]);
        BuildMounts(directory, root, sandbox->userns, pipeFds[1]);
    }
    close(pipeFds[1]);
    char report[512];
    int got = SandboxReadReport(pipeFds[0], report, sizeof report);
    close(pipeFds[0]);
    if (got == 2 && strcmp(report, "ok") == 0) {
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/ns/mnt", (int)helper);
        sandbox->mountns = open(path, O_RDONLY | O_CLOEXEC);
        if (sandbox->mountns < 0)
            snprintf(error, errorSize, "cannot keep the sandbox's mounts: %s", strerror(errno));
    } else if (report[0] == kSandboxFailed) {
        snprintf(error, errorSize, "%s", report + 1);
    } else {
        snprintf(error, errorSize, "the sandbox's mounts were not made");
    }
    kill(helper, SIGKILL);
    WaitChild(helper);
    return sandbox->mountns >= 0;
}

}  // namespace

int OpenSandbox(WineSandbox *sandbox, const char *directory, const char *root, char *error,
                size_t errorSize)
{
    sandbox->id = SandboxId(getpid());
    sandbox->userns = MakeUserNamespace(sandbox->id, error, errorSize);
    if (sandbox->userns < 0)
        return 0;
    return MakeMounts(sandbox, directory, root, error, errorSize) &&
           StartKeeper(sandbox, error, errorSize);
}

int RenewMounts(WineSandbox *sandbox, const char *directory, const char *root, char *error,
                size_t errorSize)
{
    if (sandbox->mountns >= 0)
        close(sandbox->mountns);
    sandbox->mountns = -1;
    return MakeMounts(sandbox, directory, root, error, errorSize);
}

void CloseSandbox(WineSandbox *sandbox)
{
    if (sandbox->endings >= 0)
        close(sandbox->endings);
    sandbox->endings = -1;
    if (sandbox->mountns >= 0)
        close(sandbox->mountns);
    if (sandbox->userns >= 0)
        close(sandbox->userns);
    sandbox->mountns = sandbox->userns = -1;
}

int LendDirectory(const WineSandbox *sandbox, const char *source, const char *target, char *error,
                  size_t errorSize)
{
    // The source is found as this computer sees it: Wine's /tmp hides the
    // one most machine directories are under.
    int tree = -1;
    int failure = InMountNamespace(
        sandbox, [&] { return (tree = CloneIdmapped(source, sandbox->userns)) >= 0; },
        [&] { return AttachMount(tree, target); });
    if (failure != 0)
        snprintf(error, errorSize, "cannot give Wine the machine directory %s: %s", source,
                 strerror(failure));
    return failure == 0;
}

int CoverDirectory(const WineSandbox *sandbox, const char *target, const char *layers, char *error,
                   size_t errorSize)
{
    std::string upper = std::string(layers) + "/upper", work = std::string(layers) + "/work";
    std::string options =
        std::string("lowerdir=") + target + ",upperdir=" + upper + ",workdir=" + work;
    // The top of the overlay is the upper layer's directory: it must be
    // the Wine user's as the covered one shows.
    int failure = InMountNamespace(
        sandbox, [] { return true; },
        [&] {
            return mount("tmpfs", layers, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") == 0 &&
                   mkdir(upper.c_str(), 0700) == 0 && mkdir(work.c_str(), 0700) == 0 &&
                   chown(upper.c_str(), sandbox->id, sandbox->id) == 0 &&
                   mount("overlay", target, "overlay", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
        });
    if (failure != 0)
        snprintf(error, errorSize, "cannot cover %s for the session: %s", target,
                 strerror(failure));
    return failure == 0;
}

void ReturnDirectory(const WineSandbox *sandbox, const char *target)
{
    InMountNamespace(
        sandbox, [] { return true; }, [&] { return umount2(target, MNT_DETACH) == 0; });
}

int StartSandboxed(const WineSandbox *sandbox, const SandboxStart *start, pid_t *pid, char *error,
                   size_t errorSize)
{
    int pipeFds[2], goFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        snprintf(error, errorSize, "cannot create a pipe: %s", strerror(errno));
        return 0;
    }
    if (pipe2(goFds, O_CLOEXEC) != 0) {
        snprintf(error, errorSize, "cannot create a pipe: %s", strerror(errno));
        close(pipeFds[0]);
        close(pipeFds[1]);
        return 0;
    }
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        snprintf(error, errorSize, "cannot fork: %s", strerror(errno));
        close(pipeFds[0]);
        close(pipeFds[1]);
        close(goFds[0]);
        close(goFds[1]);
        return 0;
    }
    if (child == 0) {
        close(pipeFds[0]);
        close(goFds[1]);
        RunChild(sandbox, start, pipeFds[1], goFds[0]);
    }
    close(pipeFds[1]);
    close(goFds[0]);
    int ok = SandboxCheckReport(pipeFds[0], child, sandbox->caller, error, errorSize);
    close(pipeFds[0]);
    if (!ok || write(goFds[1], "g", 1) != 1) {
        close(goFds[1]);
        kill(child, SIGKILL);
        WaitChild(child);
        return 0;
    }
    close(goFds[1]);
    *pid = child;
    return 1;
}

namespace {

// 1 if the process is alive (not a zombie) and its real user is id.
bool AliveAs(const char *pid, unsigned id)
{
    std::string status;
    if (!ReadText(std::string("/proc/") + pid + "/status", &status))
        return false;
    size_t state = status.find("\nState:\t");
    size_t uid = status.find("\nUid:\t");
    return state != std::string::npos && uid != std::string::npos && status[state + 8] != 'Z' &&
           strtoul(status.c_str() + uid + 6, nullptr, 10) == id;
}

}  // namespace

void EndSandboxProcesses(const WineSandbox *sandbox)
{
    if (sandbox->id == 0)
        return;
    // Again until a pass finds none: a process may have started another
    // one before the kill reached it.
    for (;;) {
        DIR *proc = opendir("/proc");
        if (!proc)
            return;
        int found = 0;
        while (struct dirent *entry = readdir(proc)) {
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9' ||
                !AliveAs(entry->d_name, sandbox->id))
                continue;
            kill((pid_t)atoi(entry->d_name), SIGKILL);
            found++;
        }
        closedir(proc);
        if (!found)
            return;
        usleep(1000);
    }
}

int AwaitProgramEnd(WineSandbox *sandbox, const std::string &name, double seconds, int *signal)
{
    // The kernel keeps 15 bytes of a name.
    std::string wanted = name.substr(0, 15) + "\t";
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += (time_t)seconds;
    while (ReadEnding(sandbox, 0, &deadline)) {
        const std::string &line = sandbox->pending;
        if (line.compare(0, wanted.size(), wanted) != 0)
            continue;
        *signal = line[wanted.size()] == 's' ? atoi(line.c_str() + wanted.size() + 1) : 0;
        return 1;
    }
    return 0;
}

int WaitChild(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return 125;
    }
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

int CheckPrefixProcesses(const char *prefix, char *error, size_t errorSize)
{
    DIR *proc = opendir("/proc");
    if (!proc) {
        snprintf(error, errorSize, "cannot read /proc: %s", strerror(errno));
        return 0;
    }
    std::string wanted = std::string("WINEPREFIX=") + prefix;
    int ok = 1;
    while (struct dirent *entry = readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        std::string base = std::string("/proc/") + entry->d_name;
        std::string environment, status;
        if (!ReadText(base + "/environ", &environment))
            continue;
        bool ours = false;
        for (size_t at = 0; at < environment.size() && !ours; at = environment.find('\0', at) + 1) {
            ours = environment.compare(at, wanted.size() + 1, wanted + '\0') == 0 ||
                   (environment.compare(at, wanted.size(), wanted) == 0 &&
                    at + wanted.size() == environment.size());
            if (environment.find('\0', at) == std::string::npos)
                break;
        }
        if (!ours || !ReadText(base + "/status", &status))
            continue;
        char reason[256];
        if (!CheckDroppedPrivileges(status.c_str(), false, reason, sizeof reason) ||
            !CheckNoRootIds(status.c_str(), reason, sizeof reason)) {
            snprintf(error, errorSize, "Wine process %s: %s", entry->d_name, reason);
            ok = 0;
            break;
        }
    }
    closedir(proc);
    return ok;
}
