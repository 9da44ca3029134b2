/*
 * Forks a child that confines itself step by step and executes a program only after the runner has
 * checked it. StartSandboxedProgram prepares a user namespace when it runs as root, then joins
 * runner and child by two pipes. In RunProgram the child sets up signals, files, mounts, ids,
 * privileges and a seccomp filter, sends its status text up the report pipe and blocks on the go
 * pipe. SandboxCheckReport judges that text and the child's /proc entry. One byte then releases
 * the child; otherwise it is killed and reaped. Setup steps that fail end in SandboxFail, which
 * does not return.
 */
#include "testbed/sandbox/sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <linux/securebits.h>
#include <sched.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testbed/sandbox/capcheck.h"
#include "testbed/sandbox/sandboxuser.h"

namespace {

// The child sends at most kReportSize - 1 bytes and the runner reads into a buffer of the same
// size, so the report fits with its terminating null. At 4095 bytes it also stays within PIPE_BUF
// on Linux, so the pipe takes it in one piece.
enum { kReportSize = 4096, kPathSize = 4096 };

const char kSysrq[] = "/proc/sysrq-trigger";

// The directories every process of this computer may write to.
const char *const kSharedTemporary[] = {"/tmp", "/var/tmp", "/dev/shm"};

// Octal 04000 is set-user-ID and 02000 is set-group-ID; the filter refuses a mode that has either
// bit.
const unsigned kSetIdBits = 06000;

// The calls that take a mode, by architecture, and where the mode is; the
// i386 numbers are the kernel's for 32-bit programs.
struct ModeCalls {
    unsigned arch;
    unsigned open, openat, creat, mknod, mknodat, chmod, fchmod, fchmodat, fchmodat2;
    unsigned openat2, ioUringSetup;
};

const ModeCalls kModeCalls[] = {
    {AUDIT_ARCH_I386, 5, 295, 8, 14, 297, 15, 94, 306, 452, 437, 425},
    {AUDIT_ARCH_X86_64, SYS_open, SYS_openat, SYS_creat, SYS_mknod, SYS_mknodat, SYS_chmod,
     SYS_fchmod, SYS_fchmodat, 452, SYS_openat2, SYS_io_uring_setup},
};

// The filter: the architecture's load and final return, and for each of
// the two architectures its jump and a block of the number's load, the x32
// check (2), nine mode checks (5 each), two refusals (2 each) and a return.
enum { kModeBlock = 1 + 2 + 9 * 5 + 2 * 2 + 1, kMaxFilter = 2 + 2 * (1 + kModeBlock) };

void AddStatement(struct sock_filter *code, unsigned *used, struct sock_filter statement)
{
    code[(*used)++] = statement;
}

// Appends five instructions. If the loaded number is not nr, the first jumps over the other four
// to the next check. If it is, the mode argument replaces the number in the accumulator, so both
// outcomes must return here. Mode 04755 & 06000 is 04000 and gives EPERM; 0755 & 06000 is 0 and is
// allowed. The load takes the low 32 bits of a 64-bit argument slot on these little-endian
// machines.
void AddModeCheck(struct sock_filter *code, unsigned *used, unsigned nr, unsigned arg)
{
    AddStatement(code, used, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 4));
    AddStatement(code, used,
                 BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                          (unsigned)(offsetof(struct seccomp_data, args) + 8 * arg)));
    AddStatement(code, used, BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kSetIdBits, 0, 1));
    AddStatement(code, used, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
    AddStatement(code, used, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
}

// Answers ENOSYS, as a kernel without the call would, so a program can fall back to older calls.
// openat2 takes its mode in a structure behind a pointer, which a seccomp filter cannot read, and
// io_uring opens files without making the filtered calls.
void AddRefusal(struct sock_filter *code, unsigned *used, unsigned nr)
{
    AddStatement(code, used, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1));
    AddStatement(code, used, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
}

// Signal n becomes bit n - 1, the layout of the Sig lines in /proc status: SIGTERM, 15, gives
// 0x4000.
uint64_t SignalBits(const sigset_t *set)
{
    uint64_t bits = 0;
    for (int signal = 1; signal <= 64; signal++)
        if (sigismember(set, signal) == 1)
            bits |= 1ull << (signal - 1);
    return bits;
}

// The hex value of a "name:" line of a status text; 0 when it is missing.
int StatusBits(const char *status, const char *name, uint64_t *bits)
{
    char key[32];
    // The leading newline ties the name to the start of a line; a field on the very first line of
    // the text would not be found.
    snprintf(key, sizeof key, "\n%s:", name);
    const char *at = strstr(status, key);
    if (!at)
        return 0;
    char *end = nullptr;
    *bits = strtoull(at + strlen(key), &end, 16);
    return end != at + strlen(key);
}

// Glibc keeps two signals for itself and shows them in no set it hands out.
const uint64_t kLibcSignals = 3ull << 31;

// Compares the child's signal state with the snapshot from SaveCallerSignals. The blocked and
// ignored sets must be equal to the caller's, not merely contained in them, and no handler may be
// installed. The two signals of the C library are masked out on the kernel's side because
// SignalBits cannot see them on the other.
int CheckSignals(const char *status, const CallerSignals *caller, char *error, size_t errorSize)
{
    uint64_t blocked, ignored, caught;
    if (!StatusBits(status, "SigBlk", &blocked) || !StatusBits(status, "SigIgn", &ignored) ||
        !StatusBits(status, "SigCgt", &caught)) {
        snprintf(error, errorSize, "the kernel does not report the program's signals");
        return 0;
    }
    uint64_t wantBlocked = SignalBits(&caller->mask), wantIgnored = SignalBits(&caller->ignored);
    if ((blocked & ~kLibcSignals) != wantBlocked || (ignored & ~kLibcSignals) != wantIgnored ||
        (caught & ~kLibcSignals) != 0) {
        snprintf(error, errorSize,
                 "the program would start with signals other than its caller's (SigBlk: "
                 "%016llx, SigIgn: %016llx, SigCgt: %016llx; the caller's: %016llx, "
                 "%016llx, none)",
                 (unsigned long long)blocked, (unsigned long long)ignored,
                 (unsigned long long)caught, (unsigned long long)wantBlocked,
                 (unsigned long long)wantIgnored);
        return 0;
    }
    return 1;
}

// A read-only bind of /dev/null over the trigger; without CAP_SYS_ADMIN
// over the mount name space nothing can undo it.
void MaskSysrq(int reportFd)
{
    if (access(kSysrq, F_OK) != 0)
        return;
    // A bind mount does not take MS_RDONLY in the call that creates it, so a second call remounts
    // it read-only.
    if (mount("/dev/null", kSysrq, nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, kSysrq, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        SandboxFail(reportFd, "cannot mask %s: %s", kSysrq, strerror(errno));
}

// Every directory of an absolute path, where a new tmpfs hides them.
void MakePath(const char *path, int reportFd)
{
    char partial[kPathSize];
    snprintf(partial, sizeof partial, "%s", path);
    // The search starts after the leading slash, and the last round, without a slash, makes the
    // full path itself. For /tmp/a/b it tries /tmp, /tmp/a and /tmp/a/b; those that exist pass as
    // EEXIST.
    for (char *slash = strchr(partial + 1, '/');; slash = strchr(slash + 1, '/')) {
        if (slash)
            *slash = '\0';
        if (mkdir(partial, 0755) != 0 && errno != EEXIST)
            SandboxFail(reportFd, "cannot make %s: %s", partial, strerror(errno));
        if (!slash)
            return;
        *slash = '/';
    }
}

// The target as it resolves now; a target that is not there yet resolves
// through its directory.
void ResolveTarget(const char *target, char *resolved, int reportFd)
{
    if (realpath(target, resolved))
        return;
    char directory[kPathSize];
    snprintf(directory, sizeof directory, "%s", target);
    char *slash = strrchr(directory, '/');
    // Only the last component may be missing. If /data is a link to /tmp/d and /data/out does not
    // exist, the directory resolves to /tmp/d and the result is /tmp/d/out. The precision limits
    // keep the joined path to at most 4049 characters, below kPathSize.
    if (errno == ENOENT && slash && slash != directory) {
        *slash = '\0';
        char base[kPathSize];
        if (realpath(directory, base) &&
            snprintf(resolved, kPathSize, "%.2048s/%.2000s", base, slash + 1) > 0)
            return;
    }
    SandboxFail(reportFd, "cannot find %s: %s", target, strerror(errno));
}

// A target named through a link that a tmpfs now hides is still reached
// by that name: the link is made again, to where the target lies.
void KeepLinkedPath(const char *given, const char *resolved, int reportFd)
{
    char path[kPathSize], cwd[kPathSize];
    // A relative name is joined to the current directory, which is still the runner's because
    // RunProgram changes directory only after the mounts.
    if (given[0] == '/')
        snprintf(path, sizeof path, "%s", given);
    else if (getcwd(cwd, sizeof cwd))
        snprintf(path, sizeof path, "%.2048s/%.2000s", cwd, given);
    else
        return;
    struct stat info;
    // A link is needed only when the given name differs from the resolved one and is now gone. For
    // example, /tmp/work was a link to /srv/work: the new tmpfs on /tmp hides it, so it is made
    // again there. lstat also counts a dangling link as present.
    if (strcmp(path, resolved) == 0 || lstat(path, &info) == 0 || errno != ENOENT)
        return;
    char parent[kPathSize];
    snprintf(parent, sizeof parent, "%s", path);
    char *slash = strrchr(parent, '/');
    if (slash && slash != parent) {
        *slash = '\0';
        MakePath(parent, reportFd);
    }
    if (symlink(resolved, path) != 0)
        SandboxFail(reportFd, "cannot keep the name %s: %s", path, strerror(errno));
}

}  // namespace

// Reads until end of file, a full buffer or an error, and always adds the null. End of file comes
// only when every write end is closed, so the runner must close its own copy first. A return of 0
// means the writer ended without a word.
int SandboxReadReport(int fd, char *text, size_t size)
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

// Records the mask and the ignored signals as they are at the moment of the call. Handlers are not
// recorded, because an exec resets caught signals to their default while ignored ones and the mask
// carry over.
void SaveCallerSignals(CallerSignals *caller)
{
    sigprocmask(SIG_SETMASK, nullptr, &caller->mask);
    sigemptyset(&caller->ignored);
    for (int signal = 1; signal < NSIG; signal++) {
        struct sigaction action;
        if (sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN)
            sigaddset(&caller->ignored, signal);
    }
}

// Sends the marker byte followed by the message, cut to 510 characters, so that SandboxCheckReport
// can tell a failure from a status text. It leaves by _exit, because the forked child must not run
// the runner's exit handlers or flush its copied stdio buffers.
void SandboxFail(int reportFd, const char *format, ...)
{
    char text[512];
    text[0] = kSandboxFailed;
    va_list args;
    va_start(args, format);
    vsnprintf(text + 1, sizeof text - 1, format, args);
    va_end(args);
    ssize_t ignored = write(reportFd, text, strlen(text));
    (void)ignored;
    _exit(125);
}

void SandboxRestoreSignals(const CallerSignals *caller, int reportFd)
{
    // Dispositions are set before the mask, so a pending signal that the new mask lets through
    // meets the caller's disposition and not a handler of the runner. SIGKILL and SIGSTOP are
    // skipped because the kernel lets nobody change them.
    for (int signal = 1; signal < NSIG; signal++) {
        if (signal == SIGKILL || signal == SIGSTOP)
            continue;
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = sigismember(&caller->ignored, signal) == 1 ? SIG_IGN : SIG_DFL;
        // Glibc refuses the signals it keeps for itself with EINVAL.
        if (sigaction(signal, &action, nullptr) != 0 && errno != EINVAL)
            SandboxFail(reportFd, "cannot reset the handler of signal %d: %s", signal,
                        strerror(errno));
    }
    if (sigprocmask(SIG_SETMASK, &caller->mask, nullptr) != 0)
        SandboxFail(reportFd, "cannot restore the signal mask: %s", strerror(errno));
}

// Builds the child's own view of the file system: sysrq masked, fresh temporary directories, and
// the lent directories attached on top. It needs CAP_SYS_ADMIN, so it runs either as root before
// SandboxEnterUser or after SandboxEnterOwnUser has granted that capability in a new namespace.
void SandboxMakeMounts(const SandboxLend *lent, size_t lentCount, int userns, int reportFd)
{
    if (unshare(CLONE_NEWNS) != 0)
        SandboxFail(reportFd, "cannot make a mount name space: %s", strerror(errno));
    // As recursive slaves, the mounts made below do not spread back to the computer's own mount
    // name space.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0)
        SandboxFail(reportFd, "cannot make the mounts private: %s", strerror(errno));
    MaskSysrq(reportFd);
    // Sources and targets are found before a tmpfs can hide them.
    enum { kMaxLent = 8 };
    if (lentCount > kMaxLent)
        SandboxFail(reportFd, "%s", "too many directories to lend");
    int trees[kMaxLent];
    static char targets[kMaxLent][kPathSize];
    for (size_t i = 0; i < lentCount; i++) {
        char source[kPathSize];
        if (!realpath(lent[i].source, source))
            SandboxFail(reportFd, "cannot find %s: %s", lent[i].source, strerror(errno));
        ResolveTarget(lent[i].target, targets[i], reportFd);
        // Each source is held as a detached mount behind a descriptor, so it stays reachable even
        // when a tmpfs covers its path. With a prepared user namespace the clone is id-mapped for
        // it; otherwise it is a plain clone.
        trees[i] = userns >= 0 ? CloneIdmapped(source, userns)
                               : open_tree(AT_FDCWD, source, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
        if (trees[i] < 0)
            SandboxFail(reportFd, "cannot lend %s: %s", source, strerror(errno));
    }
    for (const char *shared : kSharedTemporary) {
        char path[kPathSize];
        // A shared directory that this computer lacks is skipped. The mount goes on the resolved
        // path, so a link such as /var/tmp to another place is followed.
        if (!realpath(shared, path))
            continue;
        if (mount("tmpfs", path, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
            SandboxFail(reportFd, "cannot give the program a %s of its own: %s", shared,
                        strerror(errno));
    }
    for (size_t i = 0; i < lentCount; i++) {
        // A target below one of the new tmpfs mounts has lost its directories, so they are made
        // again before the attach; elsewhere they normally exist already.
        MakePath(targets[i], reportFd);
        if (!AttachMount(trees[i], targets[i]))
            SandboxFail(reportFd, "cannot lend %s at %s: %s", lent[i].source, targets[i],
                        strerror(errno));
        KeepLinkedPath(lent[i].target, targets[i], reportFd);
    }
}

// Enters the namespace that the runner prepared. The supplementary groups are dropped first, while
// the process still has its rights outside. The ids 0 are counted inside the namespace; what they
// are on this computer is checked later by CheckNoRootIds in the runner. The chain stops at the
// first failure, so errno belongs to that step.
void SandboxEnterUser(int userns, int reportFd)
{
    if (setgroups(0, nullptr) != 0 || setns(userns, CLONE_NEWUSER) != 0 ||
        setresgid(0, 0, 0) != 0 || setresuid(0, 0, 0) != 0)
        SandboxFail(reportFd, "cannot enter the program's user namespace: %s", strerror(errno));
}

void SandboxEnterOwnUser(int reportFd)
{
    char map[64];
    // The ids are read before unshare, because in the new namespace they stay unmapped until the
    // maps are written.
    unsigned uid = (unsigned)geteuid(), gid = (unsigned)getegid();
    // Only a dumpable process may write its own maps; the program is its
    // user's own process all the same.
    if (prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0 || unshare(CLONE_NEWUSER) != 0)
        SandboxFail(reportFd, "cannot create a user namespace for the program: %s",
                    strerror(errno));
    // For user 1000 the line is "0 1000 1": id 0 inside is 1000 outside, for a range of one id.
    snprintf(map, sizeof map, "0 %u 1\n", uid);
    int mapped =
        WriteProcFile("/proc/self/uid_map", map) && WriteProcFile("/proc/self/setgroups", "deny");
    // The kernel accepts a gid_map from an unprivileged process only after setgroups has been
    // denied, so the group map comes last.
    snprintf(map, sizeof map, "0 %u 1\n", gid);
    if (!mapped || !WriteProcFile("/proc/self/gid_map", map))
        SandboxFail(reportFd, "cannot map the program's user: %s", strerror(errno));
}

// Gives up every capability for good. The order matters: the sysctl, the secure bits and the
// bounding set need capabilities that capset then takes away. Later steps must not need any.
void SandboxDropPrivileges(int reportFd)
{
    // Nothing the child becomes makes a user namespace of its own, where it
    // would hold capabilities again.
    if (!WriteProcFile("/proc/sys/user/max_user_namespaces", "0"))
        SandboxFail(reportFd, "cannot forbid the program user namespaces: %s", strerror(errno));
    // SECBIT_NOROOT stops user id 0 from gaining capabilities on exec, and each bit is locked so
    // it cannot be changed back. SECBIT_KEEP_CAPS is locked in its cleared state.
    if (prctl(PR_SET_SECUREBITS,
              SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                  SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED |
                  SECBIT_NO_CAP_AMBIENT_RAISE | SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED,
              0, 0, 0) != 0)
        SandboxFail(reportFd, "cannot lock the secure bits: %s", strerror(errno));
    // The loop covers all 64 bits a capability set can hold; EINVAL marks a number that this
    // kernel does not know.
    for (int cap = 0; cap <= 63; cap++)
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL)
            SandboxFail(reportFd, "cannot drop capability %d: %s", cap, strerror(errno));
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0)
        SandboxFail(reportFd, "cannot clear the ambient capabilities: %s", strerror(errno));
    // Version 3 splits each set into two 32-bit words, hence the array; the zeroed data empties
    // the effective, permitted and inheritable sets, and pid 0 means the calling process.
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
    memset(data, 0, sizeof data);
    if (syscall(SYS_capset, &header, data) != 0)
        SandboxFail(reportFd, "cannot clear the capability sets: %s", strerror(errno));
    // The flag survives exec and cannot be cleared. It also allows SandboxInstallModeFilter to
    // install its filter, since the process no longer holds CAP_SYS_ADMIN.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        SandboxFail(reportFd, "cannot set no_new_privs: %s", strerror(errno));
}

// The kernel clears the parent-death signal when the effective ids change, so this must come after
// the user namespace steps.
void SandboxDieWithParent(pid_t runner, int reportFd)
{
    if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0)
        SandboxFail(reportFd, "cannot tie the program to its runner: %s", strerror(errno));
    // If the runner died before prctl took effect, no signal will come; the changed parent id
    // reveals that case.
    if (getppid() != runner)
        SandboxFail(reportFd, "%s", "the runner ended while the program started");
}

// Builds and installs the seccomp program, returning 0 or -1 with errno from prctl. It must run
// after no_new_privs is set. The filter stays across exec and applies to children too.
int SandboxInstallModeFilter(void)
{
    struct sock_filter code[kMaxFilter];
    unsigned used = 0;
    AddStatement(code, &used,
                 BPF_STMT(BPF_LD | BPF_W | BPF_ABS, (unsigned)offsetof(struct seccomp_data, arch)));
    for (const ModeCalls &calls : kModeCalls) {
        // The block is built apart because the jump in front of it needs its length. At 53
        // instructions it fits the 8-bit jump offset, and the whole program is 1 + 54 + 54 + 1 =
        // 110, which is kMaxFilter.
        struct sock_filter block[kModeBlock];
        unsigned length = 0;
        AddStatement(block, &length,
                     BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                              (unsigned)offsetof(struct seccomp_data, nr)));
        // x32 calls arrive under the x86-64 architecture value with bit 30 set in the number, so
        // they would slip past the equality checks below.
        AddStatement(block, &length, BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1));
        AddStatement(block, &length, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
        // The last argument is the zero-based position of the mode: 2 for open(path, flags, mode),
        // 3 for openat, which has a directory descriptor in front.
        AddModeCheck(block, &length, calls.open, 2);
        AddModeCheck(block, &length, calls.openat, 3);
        AddModeCheck(block, &length, calls.creat, 1);
        AddModeCheck(block, &length, calls.mknod, 1);
        AddModeCheck(block, &length, calls.mknodat, 2);
        AddModeCheck(block, &length, calls.chmod, 1);
        AddModeCheck(block, &length, calls.fchmod, 1);
        AddModeCheck(block, &length, calls.fchmodat, 2);
        AddModeCheck(block, &length, calls.fchmodat2, 2);
        AddRefusal(block, &length, calls.openat2);
        AddRefusal(block, &length, calls.ioUringSetup);
        AddStatement(block, &length, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        AddStatement(code, &used,
                     BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, calls.arch, 0, (unsigned char)length));
        memcpy(code + used, block, length * sizeof block[0]);
        used += length;
    }
    // Reached only when neither architecture matched, since each block ends in a return.
    AddStatement(code, &used, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    struct sock_fprog program = {(unsigned short)used, code};
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program);
}

void SandboxReport(int reportFd)
{
    char text[kReportSize];
    int status = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    ssize_t length = status >= 0 ? read(status, text, sizeof text - 1) : -1;
    if (length <= 0)
        SandboxFail(reportFd, "cannot read its own status: %s", strerror(errno));
    // Here a failed open is the wanted result, whether the mask refuses it or the file is absent.
    int trigger = open(kSysrq, O_WRONLY | O_CLOEXEC);
    if (trigger >= 0)
        SandboxFail(reportFd, "%s is still writable", kSysrq);
    if (write(reportFd, text, (size_t)length) != length)
        _exit(125);
    close(status);
    // Closing the last write end gives the runner its end of file; otherwise it would keep reading
    // while the child waits for the go byte.
    close(reportFd);
}

// Decides whether the child may go on; 1 only when every check holds, else error has the first
// reason. It relies on the child being blocked on the go pipe, so that the /proc entry still
// describes the confined process before exec.
int SandboxCheckReport(int reportFd, pid_t child, const CallerSignals *caller, char *error,
                       size_t errorSize)
{
    char report[kReportSize];
    if (SandboxReadReport(reportFd, report, sizeof report) == 0) {
        snprintf(error, errorSize, "the program did not report its privileges");
        return 0;
    }
    if (report[0] == kSandboxFailed) {
        snprintf(error, errorSize, "%s", report + 1);
        return 0;
    }
    // The child's own account shows its ids as its namespace sees them;
    // the runner's shows them as this computer does.
    char path[64], status[kReportSize];
    snprintf(path, sizeof path, "/proc/%d/status", (int)child);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    ssize_t length = fd >= 0 ? read(fd, status, sizeof status - 1) : -1;
    if (fd >= 0)
        close(fd);
    if (length <= 0) {
        snprintf(error, errorSize, "cannot read the program's status: %s", strerror(errno));
        return 0;
    }
    status[length] = '\0';
    // The report is checked without its ids, because the child is user 0 in its own namespace and
    // would be refused. The id check uses only the status that the runner read.
    return CheckDroppedPrivileges(report, false, error, errorSize) &&
           CheckSignals(report, caller, error, errorSize) &&
           CheckDroppedPrivileges(status, false, error, errorSize) &&
           CheckNoRootIds(status, error, errorSize);
}

namespace {

// A negative fd keeps the inherited file. dup2 leaves close-on-exec off on the copy, so the
// program gets the file even if the original descriptor has that flag.
void Redirect(int fd, int target, int reportFd)
{
    if (fd >= 0 && fd != target && dup2(fd, target) < 0)
        SandboxFail(reportFd, "cannot set up the standard files: %s", strerror(errno));
}

// Runs in the child and never returns; the order of steps carries the design. Without root, the
// own user namespace comes first because it grants the right to mount. With root, the mounts come
// first because entering the namespace gives up the rights outside. The directory is entered after
// the mounts so that it lies in the new view.
[[noreturn]] void RunProgram(const SandboxProgram *program, int userns, pid_t runner, int reportFd,
                             int goFd)
{
    SandboxRestoreSignals(program->caller, reportFd);
    Redirect(program->stdinFd, 0, reportFd);
    Redirect(program->stdoutFd, 1, reportFd);
    Redirect(program->stderrFd, 2, reportFd);
    if (userns < 0)
        SandboxEnterOwnUser(reportFd);
    SandboxMakeMounts(program->lent, program->lentCount, userns, reportFd);
    if (chdir(program->cwd) != 0)
        SandboxFail(reportFd, "cannot enter %s: %s", program->cwd, strerror(errno));
    if (userns >= 0)
        SandboxEnterUser(userns, reportFd);
    SandboxDropPrivileges(reportFd);
    if (SandboxInstallModeFilter() != 0)
        SandboxFail(reportFd, "cannot install the system call filter: %s", strerror(errno));
    SandboxDieWithParent(runner, reportFd);
    SandboxReport(reportFd);
    char go;
    // End of file instead of a byte means that the runner refused the child or died, so the
    // program is not started.
    if (read(goFd, &go, 1) != 1)
        _exit(125);
    execvpe(program->argv[0], program->argv, program->env);
    // Reached only if exec failed. The report pipe is closed by now, so the message goes to the
    // program's standard error, with the shell's usual code 127.
    fprintf(stderr, "cannot run %s: %s\n", program->argv[0], strerror(errno));
    _exit(127);
}

}  // namespace

// Returns 1 with *pid set once the child has been released; the caller must then wait for it. A
// failed exec comes later and shows only as exit code 127. On 0, error holds the reason, *pid is
// untouched and no child is left behind.
int StartSandboxedProgram(const SandboxProgram *program, pid_t *pid, char *error, size_t errorSize)
{
    // -1 stands for an unprivileged runner, whose child makes its own namespace in RunProgram.
    int userns = -1;
    if (geteuid() == 0) {
        userns = MakeUserNamespace(SandboxId(getpid()), error, errorSize);
        if (userns < 0)
            return 0;
    }
    int reportFds[2], goFds[2];
    // Close-on-exec keeps both pipes out of the program that is finally executed.
    if (pipe2(reportFds, O_CLOEXEC) != 0) {
        snprintf(error, errorSize, "cannot create a pipe: %s", strerror(errno));
        if (userns >= 0)
            close(userns);
        return 0;
    }
    if (pipe2(goFds, O_CLOEXEC) != 0) {
        snprintf(error, errorSize, "cannot create a pipe: %s", strerror(errno));
        close(reportFds[0]);
        close(reportFds[1]);
        if (userns >= 0)
            close(userns);
        return 0;
    }
    pid_t runner = getpid();
    // Flushing before the fork puts the runner's buffered output ahead of the program's and leaves
    // the child no copy of it.
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        close(reportFds[0]);
        // The child must drop its copy of the go pipe's write end, or it would never see end of
        // file when the runner goes away.
        close(goFds[1]);
        RunProgram(program, userns, runner, reportFds[1], goFds[0]);
    }
    // errno is saved at once because the close calls below may change it.
    int forkError = errno;
    close(reportFds[1]);
    close(goFds[0]);
    if (userns >= 0)
        close(userns);
    int ok = 0;
    if (child < 0)
        snprintf(error, errorSize, "cannot fork: %s", strerror(forkError));
    else
        ok = SandboxCheckReport(reportFds[0], child, program->caller, error, errorSize) &&
             write(goFds[1], "g", 1) == 1;
    close(reportFds[0]);
    close(goFds[1]);
    // A refused child is killed and reaped here, with waitpid repeated when a signal interrupts
    // it, so that no zombie remains.
    if (!ok && child > 0) {
        kill(child, SIGKILL);
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (ok)
        *pid = child;
    return ok;
}
