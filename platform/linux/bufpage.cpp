// Holding the communication buffer's page in place. mlock keeps the page
// resident, but the kernel may still migrate a locked page (compaction,
// NUMA balancing) and the firmware would then write into a page that
// belongs to someone else. A long-term pin stops that: registering the page
// as an io_uring fixed buffer moves it out of migratable memory first and
// keeps it where it is until it is unregistered. Kernels without io_uring,
// or with it disabled, get the lock alone; the page map check before every
// command (commbuf.cpp) then still catches a move.
#include "platform/linux/bufpage.h"

#include <fcntl.h>
#include <linux/io_uring.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// Frames from here on lie above 4 GB, out of reach of the firmware's 32-bit
// buffer address.
const uint64_t kFirstFrameAbove4G = 0x100000u;

// Bits of /proc/kpageflags.
const uint64_t kPageMmap = 1ull << 11;
const uint64_t kPageAnon = 1ull << 12;
const uint64_t kPageUnevictable = 1ull << 18;
const uint64_t kPageMlocked = 1ull << 33;

// The 64-bit word for frame in one of the kernel's per-frame files.
int ReadFrameWord(const char *path, uint64_t frame, uint64_t *word)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    int got = pread(fd, word, sizeof *word, (off_t)(frame * 8)) == (ssize_t)sizeof *word;
    close(fd);
    return got;
}

// An io_uring with the page as its one fixed buffer, or -1.
int PinPage(uint8_t *page)
{
    struct io_uring_params params;
    memset(&params, 0, sizeof params);
    int ring = (int)syscall(__NR_io_uring_setup, 1, &params);
    if (ring < 0)
        return -1;
    struct iovec buffer = {page, kBufferPageSize};
    if (syscall(__NR_io_uring_register, ring, IORING_REGISTER_BUFFERS, &buffer, 1) != 0) {
        close(ring);
        return -1;
    }
    return ring;
}

void UnpinPage(int ring)
{
    // Unregistering drops the pin at once; closing the ring alone would
    // leave it to the kernel's deferred teardown.
    syscall(__NR_io_uring_register, ring, IORING_UNREGISTER_BUFFERS, nullptr, 0);
    close(ring);
}

}  // namespace

HoldResult HoldBufferPage(uint32_t size, BufferPage *held)
{
    memset(held, 0, sizeof *held);
    held->pinRing = held->pagemapFd = -1;
    held->block = calloc((size + kBufferPageSize) / 4 + 1, 4);
    if (!held->block)
        return kHoldNoMemory;
    held->length = size + kBufferPageSize;
    if (mlock(held->block, held->length) != 0) {
        free(held->block);
        held->block = nullptr;
        return kHoldNotLocked;
    }
    uintptr_t start = (uintptr_t)held->block;
    held->page = (uint8_t *)((start + kBufferPageSize - 1) & ~(uintptr_t)(kBufferPageSize - 1));
    // The pin comes after the lock, which may remap the page, and before
    // the page map is asked, because pinning may move the page once.
    held->pinRing = PinPage(held->page);
    held->pagemapFd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    return kHoldOk;
}

void ReleaseBufferPage(BufferPage *held)
{
    if (!held->block)
        return;
    if (held->pagemapFd >= 0)
        close(held->pagemapFd);
    if (held->pinRing >= 0)
        UnpinPage(held->pinRing);
    munlock(held->block, held->length);
    free(held->block);
    memset(held, 0, sizeof *held);
    held->pinRing = held->pagemapFd = -1;
}

uint64_t PagemapFrame(const BufferPage *held)
{
    if (held->pagemapFd < 0)
        return 0;
    uint64_t entry = 0;
    off_t where = (off_t)((uintptr_t)held->page / kBufferPageSize) * 8;
    if (pread(held->pagemapFd, &entry, sizeof entry, where) != (ssize_t)sizeof entry ||
        !(entry >> 63))
        return 0;
    return entry & ((1ull << 55) - 1);
}

uint32_t PagemapAddress(const BufferPage *held)
{
    uint64_t frame = PagemapFrame(held);
    if (frame == 0 || frame >= kFirstFrameAbove4G)
        return 0;
    return (uint32_t)(frame * kBufferPageSize);
}

int KernelVouchesForFrame(const BufferPage *held, uint64_t frame)
{
    uint64_t flags = 0, mapCount = 0;
    if (!ReadFrameWord("/proc/kpageflags", frame, &flags) ||
        !ReadFrameWord("/proc/kpagecount", frame, &mapCount))
        return 0;
    // A page shared with another mapping, a file's page or an unlocked one
    // may be someone else's or move; the buffer's page is none of these.
    // The flags cannot tell it from another process's locked page: the
    // page map's word is trusted for that.
    if (!(flags & kPageAnon) || !(flags & kPageMmap) ||
        !(flags & (kPageMlocked | kPageUnevictable)) || mapCount != 1)
        return 0;
    // The flags are those of the frame the page map named before; the page
    // may have left it meanwhile.
    return frame != 0 && PagemapFrame(held) == frame;
}
