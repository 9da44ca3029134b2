#include "testbed/winrun/sandbox.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "testbed/vpc/capcheck.h"

namespace {

enum { kReportSize = 4096 };

const char kSysrq[] = "/proc/sysrq-trigger";

[[noreturn]] void ChildFails(int reportFd, const char *what)
{
    dprintf(reportFd, "FAIL %s: %s", what, strerror(errno));
    _exit(125);
}

// A read-only bind of /dev/null over the trigger, in a mount name space
// that no other process shares; without CAP_SYS_ADMIN nothing can undo it.
void MaskSysrq(int reportFd)
{
    if (unshare(CLONE_NEWNS) != 0)
        ChildFails(reportFd, "cannot make a mount name space");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        ChildFails(reportFd, "cannot make the mounts private");
    if (access(kSysrq, F_OK) != 0)
        return;
    if (mount("/dev/null", kSysrq, nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, kSysrq, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        ChildFails(reportFd, "cannot mask /proc/sysrq-trigger");
}

void DropEverything(int reportFd)
{
    for (int cap = 0; cap <= 63; cap++)
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL)
            ChildFails(reportFd, "cannot drop a capability");
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capset, &header, data) != 0)
        ChildFails(reportFd, "cannot clear the capability sets");
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        ChildFails(reportFd, "cannot set no_new_privs");
}

void Redirect(int fd, int target, int flags, int reportFd)
{
    if (fd < 0) {
        if (flags < 0)
            return;
        fd = open("/dev/null", flags | O_CLOEXEC);
    }
    if (fd < 0 || dup2(fd, target) < 0)
        ChildFails(reportFd, "cannot set up standard files");
}

[[noreturn]] void RunChild(const SandboxStart *start, int reportFd)
{
    if (start->newSession)
        setsid();
    Redirect(start->stdinFd, 0, O_RDONLY, reportFd);
    Redirect(start->stdoutFd, 1, O_WRONLY, reportFd);
    Redirect(start->stderrFd, 2, -1, reportFd);
    if (start->cwd && chdir(start->cwd) != 0)
        ChildFails(reportFd, "cannot enter the directory");
    MaskSysrq(reportFd);
    DropEverything(reportFd);
    int trigger = open(kSysrq, O_WRONLY | O_CLOEXEC);
    if (trigger >= 0) {
        close(trigger);
        errno = EPERM;
        ChildFails(reportFd, "/proc/sysrq-trigger is still writable");
    }
    char text[kReportSize];
    int status = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    ssize_t length = status >= 0 ? read(status, text, sizeof text - 1) : -1;
    if (length <= 0 || write(reportFd, text, (size_t)length) != length)
        _exit(125);
    close(reportFd);
    execvpe(start->argv[0], start->argv, start->env);
    _exit(127);
}

int ReadAll(int fd, char *text, size_t size)
{
    size_t used = 0;
    for (;;) {
        ssize_t got = read(fd, text + used, size - 1 - used);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 || (used += (size_t)got) == size - 1)
            break;
    }
    text[used] = '\0';
    return (int)used;
}

bool ReadFile(const std::string &path, std::string *contents)
{
    FILE *file = fopen(path.c_str(), "re");
    if (!file)
        return false;
    char chunk[4096];
    size_t got;
    contents->clear();
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0)
        contents->append(chunk, got);
    fclose(file);
    return true;
}

} // namespace

int StartSandboxed(const SandboxStart *start, pid_t *pid, char *error, size_t errorSize)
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
        RunChild(start, pipeFds[1]);
    }
    close(pipeFds[1]);
    char report[kReportSize];
    int got = ReadAll(pipeFds[0], report, sizeof report);
    close(pipeFds[0]);
    int ok = 0;
    if (got == 0)
        snprintf(error, errorSize, "%s did not report its privileges", start->argv[0]);
    else if (strncmp(report, "FAIL ", 5) == 0)
        snprintf(error, errorSize, "%s", report + 5);
    else
        ok = CheckDroppedPrivileges(report, false, error, errorSize);
    if (!ok) {
        kill(child, SIGKILL);
        WaitChild(child);
        return 0;
    }
    *pid = child;
    return 1;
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
        if (!ReadFile(base + "/environ", &environment))
            continue;
        bool ours = false;
        for (size_t at = 0; at < environment.size() && !ours;
             at = environment.find('\0', at) + 1) {
            ours = environment.compare(at, wanted.size() + 1, wanted + '\0') == 0 ||
                   (environment.compare(at, wanted.size(), wanted) == 0 &&
                    at + wanted.size() == environment.size());
            if (environment.find('\0', at) == std::string::npos)
                break;
        }
        if (!ours || !ReadFile(base + "/status", &status))
            continue;
        char reason[256];
        if (!CheckDroppedPrivileges(status.c_str(), false, reason, sizeof reason)) {
            snprintf(error, errorSize, "Wine process %s: %s", entry->d_name, reason);
            ok = 0;
            break;
        }
    }
    closedir(proc);
    return ok;
}
