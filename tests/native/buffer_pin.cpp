// Whether the communication buffer keeps its physical page through memory
// compaction. Buffers are held as the Linux backend holds its one buffer
// (bufpage.cpp: locked, and pinned where the kernel allows it), among pages
// that are only locked, as the buffer is on kernels without the pin; memory
// around them is left full of holes, and the kernel is asked to compact
// it. The page map must give every buffer's page the same frame afterwards;
// how many of the other pages moved shows what the pin prevented.
//
// Nothing here writes a port or opens /dev/mem, so the program runs
// natively as root. Exit 0 when every buffer stayed, 1 when one moved, 77
// when this kernel cannot show it (no root, no compaction, no page frames,
// no pin).
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/linux/bufpage.h"

namespace {

const int kSkip = 77;
// Each buffer takes two descriptors (its ring and its page map).
const uint32_t kBuffers = 256;
const uint32_t kLockedPerBuffer = 16;
const uint32_t kLockedPages = kBuffers * kLockedPerBuffer;
const size_t kHoleSpan = 128u << 20;

BufferPage buffers[kBuffers];
uint64_t bufferFrames[kBuffers];
uint64_t lockedFrames[kLockedPages];

int Compact(void)
{
    int fd = open("/proc/sys/vm/compact_memory", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    int written = write(fd, "1", 1) == 1;
    close(fd);
    return written;
}

// Raw frames: on a machine with more than 4 GB a page may lie above what
// the backend could hand the firmware, and still shows the pin.
uint64_t Frame(int pagemap, const void *page)
{
    uint64_t entry = 0;
    off_t where = (off_t)((uintptr_t)page / kBufferPageSize) * 8;
    if (pread(pagemap, &entry, sizeof entry, where) != (ssize_t)sizeof entry || !(entry >> 63))
        return 0;
    return entry & ((1ull << 55) - 1);
}

// Memory in which every other page is free, so that the pages taken next
// land between pages that are freed before the compaction.
uint8_t *MakeHoles(void)
{
    uint8_t *span = (uint8_t *)mmap(nullptr, kHoleSpan, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (span == MAP_FAILED)
        return nullptr;
    for (size_t offset = 0; offset < kHoleSpan; offset += kBufferPageSize)
        span[offset] = 1;
    for (size_t offset = 0; offset < kHoleSpan; offset += 2 * kBufferPageSize)
        madvise(span + offset, kBufferPageSize, MADV_DONTNEED);
    return span;
}

int Check(int pagemap, uint8_t *locked)
{
    uint8_t *holes = MakeHoles();
    if (!holes) {
        printf("cannot map memory to compact\n");
        return kSkip;
    }
    for (uint32_t i = 0; i < kBuffers; i++) {
        if (HoldBufferPage(1024, &buffers[i]) != kHoldOk) {
            printf("cannot hold buffer %u\n", i);
            return 1;
        }
        if (buffers[i].pinRing < 0) {
            printf("this kernel does not pin the buffer (no io_uring fixed buffers)\n");
            return kSkip;
        }
        memcpy(buffers[i].page, "$KTQLNX$", 8);
        bufferFrames[i] = Frame(pagemap, buffers[i].page);
        uint8_t *group = locked + i * kLockedPerBuffer * kBufferPageSize;
        if (mlock(group, kLockedPerBuffer * kBufferPageSize) != 0) {
            printf("cannot lock pages\n");
            return kSkip;
        }
        for (uint32_t k = 0; k < kLockedPerBuffer; k++)
            lockedFrames[i * kLockedPerBuffer + k] = Frame(pagemap, group + k * kBufferPageSize);
    }
    munmap(holes, kHoleSpan);
    if (bufferFrames[0] == 0 || lockedFrames[0] == 0) {
        printf("the page map gives no frames\n");
        return kSkip;
    }
    if (!Compact()) {
        printf("this kernel cannot be asked to compact memory\n");
        return kSkip;
    }
    uint32_t moved = 0;
    for (uint32_t i = 0; i < kBuffers; i++) {
        if (Frame(pagemap, buffers[i].page) != bufferFrames[i] ||
            memcmp(buffers[i].page, "$KTQLNX$", 8) != 0)
            moved++;
    }
    uint32_t lockedMoved = 0;
    for (uint32_t i = 0; i < kLockedPages; i++)
        lockedMoved += Frame(pagemap, locked + i * kBufferPageSize) != lockedFrames[i];
    printf("compaction moved %u of %u pinned buffers and %u of %u pages that were only locked\n",
           moved, kBuffers, lockedMoved, kLockedPages);
    return moved == 0 ? 0 : 1;
}

}  // namespace

int main(void)
{
    if (geteuid() != 0) {
        printf("needs root to read page frames and to compact memory\n");
        return kSkip;
    }
    uint8_t *locked = (uint8_t *)mmap(nullptr, kLockedPages * kBufferPageSize,
                                      PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    int pagemap = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (locked == MAP_FAILED || pagemap < 0) {
        printf("cannot map pages or read the page map\n");
        return kSkip;
    }
    int result = Check(pagemap, locked);
    for (uint32_t i = 0; i < kBuffers; i++)
        ReleaseBufferPage(&buffers[i]);
    close(pagemap);
    return result;
}
