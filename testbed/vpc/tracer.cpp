#include "testbed/vpc/tracer.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testbed/sandbox/capcheck.h"
#include "testbed/vpc/devmem.h"
#include "testbed/vpc/i386abi.h"
#include "testbed/vpc/outinsn.h"

namespace {

const uint32_t kPageSize = 4096;
const char kDevMemPath[] = "/dev/mem";
const char kPagemapPath[] = "/proc/self/pagemap";
const char kKpageflagsPath[] = "/proc/kpageflags";
const char kKpagecountPath[] = "/proc/kpagecount";
// The most buffers a vectored read or write may name (the kernel's
// UIO_MAXIOV).
enum { kMaxTransferBuffers = 1024 };

// A rewritten call whose result and argument registers are fixed at its
// exit stop (i386 system calls preserve every register but eax).
enum PendingKind {
    kPendingNone,
    kPendingOpen,
    kPendingMlock,
    kPendingMunlock,
    kPendingZeroRead  // a read of /dev/mem that meets pages shown as zeros
};

// The program's buffers of one read or write, i386 struct iovec.
struct TransferBuffer {
    uint32_t base;
    uint32_t length;
};

struct Tracer {
    pid_t pid;
    const VpcOptions *options;
    PhysFiles *files;
    FwModel *model;
    TraceResult *result;
    int memFd;  // /proc/PID/mem of the current image
    PendingKind pending;
    struct user_regs_struct savedRegs;
    uint32_t remappedPage;      // the buffer page now shared with the memory file, or 0
    uint32_t bufferPortWrites;  // served while remappedPage was set
    uint8_t pageBytes[kPageSize];
    char openName[32];   // what a rewritten open opens
    uint32_t stackName;  // where the program's stack holds it, or 0
    uint32_t stackNameLength;
    uint8_t stackBytes[sizeof openName];  // what it covers there
    bool killed;                          // the program left a stop that vpc did not end
    dev_t memDevice;                      // the memory file, to know /dev/mem by
    ino_t memInode;
    uint64_t readStart;  // kPendingZeroRead: where the read began
    uint32_t transferCount;
    TransferBuffer transferBuffers[kMaxTransferBuffers];
};

__attribute__((format(printf, 2, 3))) void Fail(Tracer *tracer, const char *format, ...)
{
    tracer->killed = errno == ESRCH;
    TraceResult *result = tracer->result;
    result->end = kTraceFailed;
    va_list args;
    va_start(args, format);
    vsnprintf(result->error, sizeof result->error, format, args);
    va_end(args);
}

int GetRegs(Tracer *tracer, struct user_regs_struct *regs)
{
    if (ptrace(PTRACE_GETREGS, tracer->pid, nullptr, regs) == 0)
        return 1;
    Fail(tracer, "cannot read the program's registers: %s", strerror(errno));
    return 0;
}

int SetRegs(Tracer *tracer, const struct user_regs_struct *regs)
{
    if (ptrace(PTRACE_SETREGS, tracer->pid, nullptr, regs) == 0)
        return 1;
    Fail(tracer, "cannot set the program's registers: %s", strerror(errno));
    return 0;
}

int ReadTracee(Tracer *tracer, uint64_t address, void *destination, size_t length)
{
    return pread(tracer->memFd, destination, length, (off_t)address) == (ssize_t)length;
}

// The NUL-terminated string at address, if it fits into size.
int ReadTraceeString(Tracer *tracer, uint64_t address, char *text, size_t size)
{
    ssize_t got = pread(tracer->memFd, text, size - 1, (off_t)address);
    if (got <= 0)
        return 0;
    text[got] = '\0';
    return memchr(text, '\0', (size_t)got) != nullptr;
}

// The call does not run; the program sees value as its result.
int SkipCall(Tracer *tracer, struct user_regs_struct *regs, long value)
{
    regs->orig_rax = (unsigned long)-1;
    regs->rax = (unsigned long)value;
    return SetRegs(tracer, regs);
}

// Turns the call into another one; its exit stop restores the arguments.
int RewriteCall(Tracer *tracer, const struct user_regs_struct *original,
                struct user_regs_struct *regs, PendingKind kind, int *request)
{
    tracer->savedRegs = *original;
    tracer->pending = kind;
    *request = PTRACE_SYSCALL;
    return SetRegs(tracer, regs);
}

// The physical address the page map names for the buffer page; 0 (the
// entry present, with no frame) where it names none.
uint64_t PagemapAnswer(const VpcOptions *options)
{
    if (options->refusals & kRefuseFrames)
        return 0;
    return options->pagemapOverride ? options->pagemapAddress : options->bufferAddress;
}

// open(path, flags, mode) and openat(dirfd, path, flags, mode): /dev/mem
// and the page map become a fresh open of vpc's memory files, through
// "/proc/self/fd/N". That name goes onto the program's stack at its stack
// pointer for the length of the call, and the bytes it covers come back at
// the exit stop, before the program runs again. O_LARGEFILE lets a 32-bit
// program reach all of the 4 GB, as the device would; O_TRUNC never empties
// physical memory.
int ServeOpen(Tracer *tracer, struct user_regs_struct *regs, int *request)
{
    bool isOpenat = regs->orig_rax == kI386Openat;
    uint32_t path = (uint32_t)(isOpenat ? regs->rcx : regs->rbx);
    uint32_t flags = (uint32_t)(isOpenat ? regs->rdx : regs->rcx);
    uint32_t mode = (uint32_t)(isOpenat ? regs->rsi : regs->rdx);
    char text[sizeof kPagemapPath + 1];
    if (!ReadTraceeString(tracer, path, text, sizeof text))
        return 1;

    int fd;
    if (strcmp(text, kDevMemPath) == 0) {
        if (tracer->options->refusals & kRefuseDevMem)
            return SkipCall(tracer, regs, -ENOENT);
        fd = kTraceeMemFd;
        flags = (flags & ~(uint32_t)kI386OTrunc) | kI386OLargefile;
    } else if (strcmp(text, kPagemapPath) == 0) {
        if (tracer->options->refusals & kRefusePagemap)
            return SkipCall(tracer, regs, -EACCES);
        fd = kTraceePagemapFd;
        flags =
            (flags & ~(uint32_t)O_ACCMODE & ~(uint32_t)kI386OTrunc) | O_RDONLY | kI386OLargefile;
    } else if (strcmp(text, kKpageflagsPath) == 0 || strcmp(text, kKpagecountPath) == 0) {
        if (tracer->options->refusals & kRefuseKpageflags)
            return SkipCall(tracer, regs, -EACCES);
        fd = strcmp(text, kKpageflagsPath) == 0 ? kTraceeKpageflagsFd : kTraceeKpagecountFd;
        if (fd == kTraceeKpageflagsFd && tracer->options->pagemapChangeAtKpageflags &&
            tracer->remappedPage != 0 &&
            !SetPagemapEntry(tracer->files, tracer->remappedPage,
                             PagemapAnswer(tracer->options) ^ kPageSize)) {
            Fail(tracer, "cannot write the page map: %s", strerror(errno));
            return 0;
        }
        flags =
            (flags & ~(uint32_t)O_ACCMODE & ~(uint32_t)kI386OTrunc) | O_RDONLY | kI386OLargefile;
    } else {
        return 1;
    }
    uint32_t name = (uint32_t)regs->rsp;
    int length = snprintf(tracer->openName, sizeof tracer->openName, "/proc/self/fd/%d", fd);
    if (!ReadTracee(tracer, name, tracer->stackBytes, (size_t)length + 1) ||
        pwrite(tracer->memFd, tracer->openName, (size_t)length + 1, (off_t)name) != length + 1)
        return SkipCall(tracer, regs, -ENOMEM);
    tracer->stackName = name;
    tracer->stackNameLength = (uint32_t)length + 1;
    struct user_regs_struct original = *regs;
    regs->orig_rax = kI386Openat;
    regs->rbx = (uint32_t)kI386AtFdcwd;
    regs->rcx = name;
    regs->rdx = flags;
    regs->rsi = mode;
    return RewriteCall(tracer, &original, regs, kPendingOpen, request);
}

// Turns the call into mmap2(page, 4096, RW, mapFlags, fd, frame) over the
// program's page; the exit stop restores what the program expects.
int RewriteAsPageMapping(Tracer *tracer, struct user_regs_struct *regs, uint64_t page,
                         uint32_t mapFlags, uint32_t fd, uint32_t frame, PendingKind pending,
                         int *request)
{
    struct user_regs_struct original = *regs;
    regs->orig_rax = kI386Mmap2;
    regs->rbx = page;
    regs->rcx = kPageSize;
    regs->rdx = kI386ProtReadWrite;
    regs->rsi = mapFlags;
    regs->rdi = fd;
    regs->rbp = frame;
    return RewriteCall(tracer, &original, regs, pending, request);
}

// The program's buffer starts at the first page boundary of the range it
// locks; that page is served whole even where the range ends inside it,
// since the heap puts the block at any offset in its page.
uint64_t BufferPageOf(uint64_t start)
{
    return (start + kPageSize - 1) & ~(uint64_t)(kPageSize - 1);
}

// mlock(address, length): the buffer's page becomes a shared mapping of
// the memory file at the buffer address, so that the firmware and the
// program see the same bytes. The call turns into mmap2(page, 4096, RW,
// MAP_SHARED|MAP_FIXED, memory file, frame); its result becomes 0 at the
// exit stop.
int ServeMlock(Tracer *tracer, struct user_regs_struct *regs, int *request)
{
    if (tracer->options->refusals & kRefuseMlock)
        return SkipCall(tracer, regs, -EPERM);
    uint64_t start = (uint32_t)regs->rbx;
    uint64_t end = start + (uint32_t)regs->rcx;
    uint64_t page = BufferPageOf(start);
    // One buffer page at a time; a lock without a page boundary in it
    // holds no buffer.
    if (tracer->remappedPage != 0 || page >= end || page > 0xFFFFF000u)
        return SkipCall(tracer, regs, 0);

    uint64_t address = tracer->options->bufferAddress;
    if (!ReadTracee(tracer, page, tracer->pageBytes, kPageSize) ||
        !WritePhys(tracer->files, address, tracer->pageBytes, kPageSize))
        return SkipCall(tracer, regs, -ENOMEM);
    return RewriteAsPageMapping(tracer, regs, page, kI386MapShared | kI386MapFixed, kTraceeMemFd,
                                (uint32_t)(address / kPageSize), kPendingMlock, request);
}

// A munlock whose range holds the start of the buffer page gives the
// program private memory there again, with the bytes the page holds now.
int ServeMunlock(Tracer *tracer, struct user_regs_struct *regs, int *request)
{
    uint64_t start = (uint32_t)regs->rbx;
    uint64_t end = start + (uint32_t)regs->rcx;
    uint32_t page = tracer->remappedPage;
    if (page == 0 || page < start || page >= end)
        return SkipCall(tracer, regs, 0);
    if (!ReadPhys(tracer->files, tracer->options->bufferAddress, tracer->pageBytes, kPageSize))
        return SkipCall(tracer, regs, -ENOMEM);
    return RewriteAsPageMapping(tracer, regs, page,
                                kI386MapPrivate | kI386MapFixed | kI386MapAnonymous, (uint32_t)-1,
                                0, kPendingMunlock, request);
}

// Whether the program's descriptor fd is the memory file, however it got it.
int IsDevMem(Tracer *tracer, uint32_t fd)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/fd/%u", (int)tracer->pid, fd);
    struct stat file;
    return stat(path, &file) == 0 && file.st_dev == tracer->memDevice &&
           file.st_ino == tracer->memInode;
}

// The file position of the program's descriptor fd, or -1.
long long FilePosition(Tracer *tracer, uint32_t fd)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/fdinfo/%u", (int)tracer->pid, fd);
    char text[256];
    int info = open(path, O_RDONLY | O_CLOEXEC);
    ssize_t length = info >= 0 ? read(info, text, sizeof text - 1) : -1;
    if (info >= 0)
        close(info);
    long long position = -1;
    if (length <= 0)
        return -1;
    text[length] = '\0';
    return sscanf(text, "pos: %lld", &position) == 1 ? position : -1;
}

// Where a read or write of /dev/mem begins and the program's buffers it
// names (into transferBuffers, their number into transferCount). 1 with
// the range; 0 when the call is not one of /dev/mem or the kernel refuses
// it by itself; -1 when vpc failed.
int GatherTransfer(Tracer *tracer, const struct user_regs_struct *regs, uint64_t *offset,
                   uint64_t *total)
{
    uint32_t fd = (uint32_t)regs->rbx;
    if (tracer->options->permissiveDevMem || !IsDevMem(tracer, fd))
        return 0;
    uint64_t call = regs->orig_rax;
    bool vectored = call == kI386Readv || call == kI386Preadv || call == kI386Preadv2 ||
                    call == kI386Writev || call == kI386Pwritev || call == kI386Pwritev2;
    *offset = (uint32_t)regs->rsi | ((uint64_t)(uint32_t)regs->rdi << 32);
    bool positioned = call == kI386Pread64 || call == kI386Preadv || call == kI386Pwrite64 ||
                      call == kI386Pwritev ||
                      ((call == kI386Preadv2 || call == kI386Pwritev2) && *offset != UINT64_MAX);
    if (!positioned) {
        long long position = FilePosition(tracer, fd);
        // Unchecked, the call would reach what the kernel refuses.
        if (position < 0) {
            Fail(tracer, "cannot read the program's position in /dev/mem: %s", strerror(errno));
            return -1;
        }
        *offset = (uint64_t)position;
    }
    uint32_t count = 1;
    if (vectored) {
        count = (uint32_t)regs->rdx;
        if (count == 0 || count > kMaxTransferBuffers ||
            !ReadTracee(tracer, (uint32_t)regs->rcx, tracer->transferBuffers,
                        count * sizeof(TransferBuffer)))
            return 0;
    } else {
        tracer->transferBuffers[0].base = (uint32_t)regs->rcx;
        tracer->transferBuffers[0].length = (uint32_t)regs->rdx;
    }
    tracer->transferCount = count;
    *total = 0;
    for (uint32_t i = 0; i < count; i++)
        *total += tracer->transferBuffers[i].length;
    return 1;
}

// read, readv, pread64, preadv and preadv2 of /dev/mem under the strict
// kernel: refused (EPERM, nothing read) when the range touches a refused
// page, as the kernel's read_mem refuses the whole call; run as it is
// otherwise, with the pages shown as zeros cleared in the program's
// buffers at the exit stop. Reads of any other file run untouched.
int ServeDevMemRead(Tracer *tracer, struct user_regs_struct *regs, int *request)
{
    uint64_t offset, total;
    int gathered = GatherTransfer(tracer, regs, &offset, &total);
    if (gathered <= 0)
        return gathered == 0;
    DevMemPage range = DevMemRange(offset, total);
    if (range == kDevMemRefused)
        return SkipCall(tracer, regs, -EPERM);
    if (range == kDevMemOpen)
        return 1;
    tracer->readStart = offset;
    tracer->savedRegs = *regs;
    tracer->pending = kPendingZeroRead;
    *request = PTRACE_SYSCALL;
    return 1;
}

// Moves the program's file position on fd, through a copy of its
// descriptor (which shares the position).
int SetFilePosition(Tracer *tracer, uint32_t fd, uint64_t position)
{
    int pidfd = (int)syscall(SYS_pidfd_open, tracer->pid, 0);
    int copy = pidfd >= 0 ? (int)syscall(SYS_pidfd_getfd, pidfd, fd, 0) : -1;
    int moved = copy >= 0 && lseek(copy, (off_t)position, SEEK_SET) == (off_t)position;
    if (copy >= 0)
        close(copy);
    if (pidfd >= 0)
        close(pidfd);
    return moved;
}

// write, writev, pwrite64, pwritev and pwritev2 of /dev/mem under the
// strict kernel, as the kernel's write_mem: page by page, the bytes for
// open pages are stored, those for pages shown as zeros dropped, and a
// refused page ends the call with EPERM after what came before it (the
// position stays); a write that touches open pages alone runs as it is.
int ServeDevMemWrite(Tracer *tracer, struct user_regs_struct *regs)
{
    uint64_t offset, total;
    int gathered = GatherTransfer(tracer, regs, &offset, &total);
    if (gathered <= 0)
        return gathered == 0;
    if (DevMemRange(offset, total) == kDevMemOpen)
        return 1;
    static uint8_t chunk[kPageSize];
    uint64_t address = offset;
    for (uint32_t i = 0; i < tracer->transferCount; i++) {
        const TransferBuffer &buffer = tracer->transferBuffers[i];
        for (uint64_t done = 0; done < buffer.length;) {
            uint64_t step = kPageSize - address % kPageSize;
            if (step > buffer.length - done)
                step = buffer.length - done;
            DevMemPage page = DevMemPageAt(address);
            if (page == kDevMemRefused)
                return SkipCall(tracer, regs, -EPERM);
            if (page == kDevMemOpen && (!ReadTracee(tracer, buffer.base + done, chunk, step) ||
                                        !WritePhys(tracer->files, address, chunk, step)))
                return SkipCall(tracer, regs, -EFAULT);
            done += step;
            address += step;
        }
    }
    uint64_t call = regs->orig_rax;
    bool positioned = call == kI386Pwrite64 || call == kI386Pwritev ||
                      (call == kI386Pwritev2 &&
                       ((uint32_t)regs->rsi != UINT32_MAX || (uint32_t)regs->rdi != UINT32_MAX));
    if (!positioned && !SetFilePosition(tracer, (uint32_t)regs->rbx, address)) {
        Fail(tracer, "cannot move the program's position in /dev/mem: %s", strerror(errno));
        return 0;
    }
    return SkipCall(tracer, regs, (long)total);
}

// The bytes a finished read placed from pages shown as zeros become zeros.
int ClearZeroPages(Tracer *tracer, uint64_t got)
{
    static const uint8_t zeros[kPageSize] = {};
    uint64_t address = tracer->readStart;
    for (uint32_t i = 0; i < tracer->transferCount && got > 0; i++) {
        uint64_t length =
            tracer->transferBuffers[i].length < got ? tracer->transferBuffers[i].length : got;
        uint64_t done = 0;
        while (done < length) {
            uint64_t here = address + done;
            uint64_t step = kPageSize - here % kPageSize;
            if (step > length - done)
                step = length - done;
            if (DevMemPageAt(here) == kDevMemZeros &&
                pwrite(tracer->memFd, zeros, step,
                       (off_t)(tracer->transferBuffers[i].base + done)) != (ssize_t)step)
                return 0;
            done += step;
        }
        address += length;
        got -= length;
    }
    return 1;
}

// mmap2 and the old mmap of /dev/mem under the strict kernel: refused
// (EPERM) when the range touches a refused page, as the kernel's
// range_is_allowed refuses it; pages shown as zeros to a read are mapped as
// they are, as the kernel maps them.
int ServeDevMemMapping(Tracer *tracer, struct user_regs_struct *regs)
{
    uint32_t args[6] = {(uint32_t)regs->rbx, (uint32_t)regs->rcx, (uint32_t)regs->rdx,
                        (uint32_t)regs->rsi, (uint32_t)regs->rdi, (uint32_t)regs->rbp};
    uint64_t offset;
    if (regs->orig_rax == kI386OldMmap) {
        if (!ReadTracee(tracer, args[0], args, sizeof args))
            return 1;
        offset = args[5];
    } else {
        offset = (uint64_t)args[5] * kPageSize;
    }
    if (tracer->options->permissiveDevMem || (args[3] & kI386MapAnonymous) ||
        !IsDevMem(tracer, args[4]))
        return 1;
    if (DevMemRange(offset, args[1]) == kDevMemRefused)
        return SkipCall(tracer, regs, -EPERM);
    return 1;
}

// The exit stop of a rewritten call: its result as the program expects it,
// and its argument registers back.
int FinishRewrite(Tracer *tracer)
{
    struct user_regs_struct regs;
    if (!GetRegs(tracer, &regs))
        return 0;
    const struct user_regs_struct &saved = tracer->savedRegs;
    if (tracer->pending == kPendingMlock) {
        uint32_t page = (uint32_t)BufferPageOf((uint32_t)saved.rbx);
        if ((uint32_t)regs.rax == page) {
            if (!SetPagemapEntry(tracer->files, page, PagemapAnswer(tracer->options)) ||
                !SetFrameLocked(tracer->files, tracer->options->bufferAddress)) {
                Fail(tracer, "cannot write the page map: %s", strerror(errno));
                return 0;
            }
            tracer->remappedPage = page;
            regs.rax = 0;
        }
    } else if (tracer->pending == kPendingOpen && tracer->stackName != 0) {
        if (pwrite(tracer->memFd, tracer->stackBytes, tracer->stackNameLength,
                   (off_t)tracer->stackName) != (ssize_t)tracer->stackNameLength) {
            Fail(tracer, "cannot restore the program's stack: %s", strerror(errno));
            return 0;
        }
        tracer->stackName = 0;
    } else if (tracer->pending == kPendingZeroRead) {
        long got = (long)(int32_t)regs.rax;
        if (got > 0 && !ClearZeroPages(tracer, (uint64_t)got)) {
            Fail(tracer, "cannot clear what the program read from /dev/mem: %s", strerror(errno));
            return 0;
        }
    } else if (tracer->pending == kPendingMunlock) {
        uint32_t page = tracer->remappedPage;
        if ((uint32_t)regs.rax == page) {
            if (pwrite(tracer->memFd, tracer->pageBytes, kPageSize, (off_t)page) != kPageSize) {
                Fail(tracer, "cannot give the buffer page back to the program: %s",
                     strerror(errno));
                return 0;
            }
            ClearPagemapEntry(tracer->files, page);
            ClearFrame(tracer->files, tracer->options->bufferAddress);
            tracer->remappedPage = 0;
            regs.rax = 0;
        }
    }
    regs.rbx = saved.rbx;
    regs.rcx = saved.rcx;
    regs.rdx = saved.rdx;
    regs.rsi = saved.rsi;
    regs.rdi = saved.rdi;
    regs.rbp = saved.rbp;
    tracer->pending = kPendingNone;
    return SetRegs(tracer, &regs);
}

int ServeSeccompStop(Tracer *tracer, int *request)
{
    struct __ptrace_syscall_info info;
    if (ptrace(PTRACE_GET_SYSCALL_INFO, tracer->pid, (void *)sizeof info, &info) <= 0 ||
        info.op != PTRACE_SYSCALL_INFO_SECCOMP) {
        Fail(tracer, "cannot read the program's system call: %s", strerror(errno));
        return 0;
    }
    if (info.arch != AUDIT_ARCH_I386) {
        // vpc's own child runs 64-bit code up to its exec.
        if (!tracer->result->started)
            return 1;
        Fail(tracer, "the program made a 64-bit system call (%llu); vpc serves only i386 ones",
             (unsigned long long)info.seccomp.nr);
        return 0;
    }
    struct user_regs_struct regs;
    if (!GetRegs(tracer, &regs))
        return 0;
    switch (regs.orig_rax) {
    case kI386Open:
    case kI386Openat:
        return ServeOpen(tracer, &regs, request);
    case kI386Mlock:
        return ServeMlock(tracer, &regs, request);
    case kI386Munlock:
        return ServeMunlock(tracer, &regs, request);
    case kI386Read:
    case kI386Readv:
    case kI386Pread64:
    case kI386Preadv:
    case kI386Preadv2:
        return ServeDevMemRead(tracer, &regs, request);
    case kI386Write:
    case kI386Writev:
    case kI386Pwrite64:
    case kI386Pwritev:
    case kI386Pwritev2:
        return ServeDevMemWrite(tracer, &regs);
    case kI386OldMmap:
    case kI386Mmap2:
        return ServeDevMemMapping(tracer, &regs);
    case kI386Iopl:
    case kI386Ioperm:
        // The privilege is emulated: every port write faults and is served.
        return SkipCall(tracer, &regs, (tracer->options->refusals & kRefuseIopl) ? -EPERM : 0);
    case kI386Sync:
        tracer->result->synced = true;
        return 1;
    default:
        return 1;
    }
}

// After an exec the new image must be a 32-bit program that still holds
// none of the dropped privileges, under the filter.
int CheckExec(Tracer *tracer)
{
    struct user_regs_struct regs;
    if (!GetRegs(tracer, &regs))
        return 0;
    if (regs.cs != kI386CodeSegment) {
        Fail(tracer, "%s", "the program runs 64-bit code; vpc runs only 32-bit x86 programs");
        return 0;
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", (int)tracer->pid);
    char text[4096];
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    ssize_t length = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
    if (fd >= 0)
        close(fd);
    if (length <= 0) {
        Fail(tracer, "cannot read the program's privileges: %s", strerror(errno));
        return 0;
    }
    text[length] = '\0';
    char reason[192];
    if (!CheckDroppedPrivileges(text, true, reason, sizeof reason)) {
        Fail(tracer, "%s; refusing to run it", reason);
        return 0;
    }
    snprintf(path, sizeof path, "/proc/%d/mem", (int)tracer->pid);
    if (tracer->memFd >= 0)
        close(tracer->memFd);
    tracer->memFd = open(path, O_RDWR | O_CLOEXEC);
    if (tracer->memFd < 0) {
        Fail(tracer, "cannot reach the program's memory: %s", strerror(errno));
        return 0;
    }
    tracer->remappedPage = 0;
    tracer->bufferPortWrites = 0;
    tracer->result->started = true;
    return 1;
}

// A port write without I/O privilege raises a general protection fault,
// which arrives as SIGSEGV from the kernel. 1 when it was served (the signal
// is then suppressed), 0 when the signal is the program's own, -1 when vpc
// failed.
int ServePortWrite(Tracer *tracer, const siginfo_t *info, bool *reset)
{
    if (info->si_signo != SIGSEGV || info->si_code != SI_KERNEL || !tracer->result->started)
        return 0;
    struct user_regs_struct regs;
    if (ptrace(PTRACE_GETREGS, tracer->pid, nullptr, &regs) != 0)
        return 0;
    uint8_t code[16];
    ssize_t got = pread(tracer->memFd, code, sizeof code, (off_t)(uint32_t)regs.rip);
    OutInstruction out;
    if (got <= 0 || !DecodeOut(code, (size_t)got, (uint32_t)regs.rax, (uint32_t)regs.rdx, &out))
        return 0;
    if (FwPortWrite(tracer->model, out.port, out.value) == kFwPortReset) {
        *reset = true;
        return 1;
    }
    // The bytes stay where they are; only the kernel's answer changes.
    if (tracer->remappedPage != 0 &&
        ++tracer->bufferPortWrites == tracer->options->pagemapChangeAfter &&
        !SetPagemapEntry(tracer->files, tracer->remappedPage,
                         PagemapAnswer(tracer->options) ^ kPageSize)) {
        Fail(tracer, "cannot write the page map: %s", strerror(errno));
        return -1;
    }
    regs.rip = (uint32_t)(regs.rip + out.length);
    return SetRegs(tracer, &regs) ? 1 : -1;
}

void EndProgram(Tracer *tracer)
{
    kill(tracer->pid, SIGKILL);
    while (waitpid(tracer->pid, nullptr, __WALL) < 0 && errno == EINTR) {
    }
}

}  // namespace

void TraceProgram(pid_t pid, const VpcOptions *options, PhysFiles *files, FwModel *model,
                  TraceResult *result)
{
    static Tracer tracer;
    memset(&tracer, 0, sizeof tracer);
    tracer.pid = pid;
    tracer.options = options;
    tracer.files = files;
    tracer.model = model;
    tracer.result = result;
    tracer.memFd = -1;
    memset(result, 0, sizeof *result);
    struct stat memFile;
    if (fstat(files->memFd, &memFile) == 0) {
        tracer.memDevice = memFile.st_dev;
        tracer.memInode = memFile.st_ino;
    }

    for (;;) {
        int status;
        if (waitpid(pid, &status, __WALL) < 0) {
            if (errno == EINTR)
                continue;
            Fail(&tracer, "lost the program: %s", strerror(errno));
            break;
        }
        if (WIFEXITED(status)) {
            result->end = kTraceExited;
            result->code = WEXITSTATUS(status);
            break;
        }
        if (WIFSIGNALED(status)) {
            result->end = kTraceSignaled;
            result->code = WTERMSIG(status);
            break;
        }
        if (!WIFSTOPPED(status))
            continue;

        int request = PTRACE_CONT;
        long deliver = 0;
        int ok = 1;
        int event = status >> 16;
        int sig = WSTOPSIG(status);
        if (sig == SIGTRAP && event == PTRACE_EVENT_SECCOMP) {
            ok = ServeSeccompStop(&tracer, &request);
        } else if (sig == SIGTRAP && event == PTRACE_EVENT_EXEC) {
            ok = CheckExec(&tracer);
        } else if (sig == (SIGTRAP | 0x80)) {
            ok = tracer.pending == kPendingNone || FinishRewrite(&tracer);
        } else {
            siginfo_t info;
            // A group stop has no signal information; resuming ends it.
            if (ptrace(PTRACE_GETSIGINFO, pid, nullptr, &info) == 0) {
                bool reset = false;
                int served = ServePortWrite(&tracer, &info, &reset);
                if (reset) {
                    EndProgram(&tracer);
                    result->end = kTraceReset;
                    break;
                }
                ok = served >= 0;
                if (served == 0)
                    deliver = sig;
            }
        }
        // Only a SIGKILL takes a stopped program from its tracer: its end
        // is that kill's, and the next wait reports it.
        if (!ok && tracer.killed)
            continue;
        if (!ok) {
            EndProgram(&tracer);
            break;
        }
        if (ptrace((enum __ptrace_request)request, pid, nullptr, (void *)deliver) != 0 &&
            errno != ESRCH) {
            Fail(&tracer, "cannot resume the program: %s", strerror(errno));
            EndProgram(&tracer);
            break;
        }
    }
    if (tracer.memFd >= 0)
        close(tracer.memFd);
}
