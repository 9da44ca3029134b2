// The communication buffer: an ordinary heap block, locked, whose first
// whole page carries a marker and a random tag so that the page can be found
// in physical memory.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "hwaccess/hwaccess.h"
#include "platform/linux/physmem.h"

namespace {

const uint32_t kPageSize = 4096;
const char kMarker[8] = {'$', 'K', 'T', 'Q', 'L', 'N', 'X', '$'};
// The last page the scan reads; the page at 0xFFFFF000 is never read.
const uint64_t kLastScanOffset = 0xFFFFE000u;
// Frames from here on lie above 4 GB, out of reach of the firmware's 32-bit
// buffer address.
const uint64_t kFirstFrameAbove4G = 0x100000u;

enum { kSignatureSize = 12 };

struct CommBlock {
    void *allocBlock;
    uint32_t allocLength;
    uint8_t allocTag[4];
};

CommBlock commBlock;

void ReleaseBlock(void)
{
    free(commBlock.allocBlock);
    commBlock.allocBlock = nullptr;
}

uint8_t *CarvedBuffer(void)
{
    uintptr_t start = (uintptr_t)commBlock.allocBlock;
    return (uint8_t *)((start + kPageSize - 1) & ~(uintptr_t)(kPageSize - 1));
}

int IsSignature(const uint8_t *bytes)
{
    return memcmp(bytes, kMarker, sizeof kMarker) == 0 &&
           memcmp(bytes + sizeof kMarker, commBlock.allocTag, sizeof commBlock.allocTag) == 0;
}

// The physical address that the kernel reports for the carved page, or 0
// when it gives none (no privilege, page not present, above 4 GB).
uint32_t PagemapAddress(const uint8_t *carved)
{
    int fd = open("/proc/self/pagemap", O_RDONLY);
    if (fd < 0)
        return 0;
    uint64_t entry = 0;
    off_t where = (off_t)((uintptr_t)carved / kPageSize) * 8;
    ssize_t got = pread(fd, &entry, sizeof entry, where);
    close(fd);
    if (got != (ssize_t)sizeof entry || !(entry >> 63))
        return 0;
    uint64_t frame = entry & ((1ull << 55) - 1);
    if (frame == 0 || frame >= kFirstFrameAbove4G)
        return 0;
    return (uint32_t)(frame * kPageSize);
}

// Kernels that restrict /dev/mem refuse or zero-fill reads of RAM, so the
// scan could never see the signature there. The page the kernel names is
// trusted when /dev/mem shows the signature at it or refuses to show the
// page at all; anything else there means the address is not ours.
int PagemapAddressHolds(uint32_t address)
{
    uint8_t bytes[kSignatureSize];
    ssize_t got = pread(PhysMemDescriptor(), bytes, sizeof bytes, (off_t)address);
    if (got != (ssize_t)sizeof bytes)
        return 1;
    if (IsSignature(bytes))
        return 1;
    static const uint8_t zeros[kSignatureSize] = {0};
    return memcmp(bytes, zeros, sizeof bytes) == 0;
}

// Every page up to and including 0xFFFFE000, lowest first. 1 with the
// address, 0 when no page matched, -1 on a short read.
int ScanForSignature(uint32_t *address)
{
    uint8_t bytes[kSignatureSize];
    for (uint64_t offset = 0; offset <= kLastScanOffset; offset += kPageSize) {
        if (pread(PhysMemDescriptor(), bytes, sizeof bytes, (off_t)offset) != (ssize_t)sizeof bytes)
            return -1;
        if (IsSignature(bytes)) {
            *address = (uint32_t)offset;
            return 1;
        }
    }
    return 0;
}

int ReadTag(uint8_t *tag)
{
    FILE *random = fopen("/dev/urandom", "r");
    if (!random)
        return 0;
    size_t got = fread(tag, 1, 4, random);
    fclose(random);
    return got == 4;
}

} // namespace

int AllocPhysMem(uint32_t size, uint32_t *address, void **pointer)
{
    *address = 0;
    *pointer = nullptr;
    if (commBlock.allocBlock) {
        printf(" call AllocPhysMem only once!\n");
        return 0;
    }
    commBlock.allocBlock = calloc((size + kPageSize) / 4 + 1, 4);
    if (!commBlock.allocBlock) {
        printf(" error allocating AllocPhysMem!\n");
        return 0;
    }
    commBlock.allocLength = size + kPageSize;
    // An unlocked page may be moved or swapped out while the firmware writes
    // to its old physical address.
    if (mlock(commBlock.allocBlock, commBlock.allocLength) != 0) {
        printf(" error locking AllocPhysMem!\n");
        ReleaseBlock();
        return 0;
    }
    uint8_t *carved = CarvedBuffer();
    memcpy(carved, kMarker, sizeof kMarker);
    if (!ReadTag(commBlock.allocTag)) {
        printf(" error opening /dev/urandom!\n");
        munlock(commBlock.allocBlock, commBlock.allocLength);
        ReleaseBlock();
        return 0;
    }
    memcpy(carved + sizeof kMarker, commBlock.allocTag, sizeof commBlock.allocTag);

    uint32_t found = PagemapAddress(carved);
    if (found == 0 || !PagemapAddressHolds(found)) {
        int scanned = ScanForSignature(&found);
        if (scanned < 0)
            printf(" error reading /dev/mem!\n");
        if (scanned <= 0) {
            munlock(commBlock.allocBlock, commBlock.allocLength);
            ReleaseBlock();
            return 0;
        }
    }
    *address = found;
    *pointer = carved;
    return 1;
}

int FreePhysMem(uint32_t, uint32_t)
{
    munlock(commBlock.allocBlock, commBlock.allocLength);
    ReleaseBlock();
    return 1;
}
