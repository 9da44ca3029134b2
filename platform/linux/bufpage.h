// The communication buffer's page as the process holds it: a locked heap
// block whose first whole page is pinned where the kernel allows it, and
// the page map's word on the page's physical address, and the kernel's
// page flags for that frame. Nothing here touches a port or /dev/mem, so a
// test may run it natively.
#ifndef KTQI_LINUX_BUFPAGE_H
#define KTQI_LINUX_BUFPAGE_H

#include <stdint.h>

const uint32_t kBufferPageSize = 4096;

// Valid from HoldBufferPage to ReleaseBufferPage; block is null otherwise.
// page is the first 4096-byte boundary at or after block.
struct BufferPage {
    void *block;
    uint32_t length;  // locked from block on: the requested size + 4096
    uint8_t *page;
    int pinRing;    // io_uring whose fixed buffer pins page, or -1
    int pagemapFd;  // /proc/self/pagemap, or -1 when it cannot be read
};

enum HoldResult { kHoldOk, kHoldNoMemory, kHoldNotLocked };

// A zero-filled block of (size + 4096)/4 + 1 words, locked over size + 4096
// bytes, its page pinned if the kernel lets it be. On failure nothing is
// held.
HoldResult HoldBufferPage(uint32_t size, BufferPage *held);

// Unpins, unlocks and frees; nothing when no block is held.
void ReleaseBufferPage(BufferPage *held);

// The physical address the page map gives for the page, or 0 when it gives
// none (no page map, no privilege, page not present, above 4 GB).
uint32_t PagemapAddress(const BufferPage *held);

// The page frame number the page map gives for the page, above 4 GB too,
// or 0 when it gives none.
uint64_t PagemapFrame(const BufferPage *held);

// 1 when /proc/kpageflags and /proc/kpagecount show frame as the kind of
// page this buffer's is: anonymous, mapped, locked or unevictable, mapped
// once; and the page map names the same frame after both were read.
// 0 otherwise, also when either file cannot be read.
int KernelVouchesForFrame(const BufferPage *held, uint64_t frame);

#endif
