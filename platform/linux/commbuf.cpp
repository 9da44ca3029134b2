// The communication buffer: an ordinary heap block, locked and pinned
// (bufpage.cpp), whose first whole page carries a marker and a random tag so
// that the page can be found in physical memory.
#include "platform/linux/commbuf.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "hwaccess/hwaccess.h"
#include "platform/linux/bufpage.h"
#include "platform/linux/physmem.h"

namespace {

const char kMarker[8] = {'$', 'K', 'T', 'Q', 'L', 'N', 'X', '$'};
// The last page the scan reads; the page at 0xFFFFF000 is never read.
const uint64_t kLastScanOffset = 0xFFFFE000u;

enum { kSignatureSize = 12 };

struct CommBlock {
    BufferPage held;
    uint8_t allocTag[4];
    // The page map's answer when the buffer was found, 0 when it gave none;
    // every later answer must be the same.
    uint32_t pagemapAnswer;
    bool moved;
};

CommBlock commBlock;

int IsSignature(const uint8_t *bytes)
{
    return memcmp(bytes, kMarker, sizeof kMarker) == 0 &&
           memcmp(bytes + sizeof kMarker, commBlock.allocTag, sizeof commBlock.allocTag) == 0;
}

// The firmware will write to whatever page the address names, so the page
// map's word is taken only when /dev/mem shows this run's signature there.
// Kernels built with STRICT_DEVMEM refuse to read RAM above 1 MB (EPERM),
// and 32-bit kernels do not serve high memory through /dev/mem at all
// (EFAULT: the buffer's page lies there on a machine with more than about
// 900 MB); there the kernel's own page flags must vouch for the frame
// instead. A short read, zeros (kernels that hide RAM from /dev/mem) or any
// other bytes leave the address to the scan.
int PagemapAddressHolds(uint32_t address)
{
    uint8_t bytes[kSignatureSize];
    ssize_t got = pread(PhysMemDescriptor(), bytes, sizeof bytes, (off_t)address);
    if (got == (ssize_t)sizeof bytes)
        return IsSignature(bytes);
    return got < 0 && (errno == EPERM || errno == EFAULT) &&
           KernelVouchesForFrame(&commBlock.held, address / kBufferPageSize);
}

// Every page up to and including 0xFFFFE000, lowest first. 1 with the
// address, 0 when no page matched, -1 on a short read.
int ScanForSignature(uint32_t *address)
{
    uint8_t bytes[kSignatureSize];
    for (uint64_t offset = 0; offset <= kLastScanOffset; offset += kBufferPageSize) {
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

void ReleaseBlock(void)
{
    ReleaseBufferPage(&commBlock.held);
    commBlock.pagemapAnswer = 0;
    commBlock.moved = false;
}

}  // namespace

int AllocPhysMem(uint32_t size, uint32_t *address, void **pointer)
{
    *address = 0;
    *pointer = nullptr;
    if (commBlock.held.block) {
        printf(" call AllocPhysMem only once!\n");
        return 0;
    }
    switch (HoldBufferPage(size, &commBlock.held)) {
    case kHoldOk:
        break;
    case kHoldNoMemory:
        printf(" error allocating AllocPhysMem!\n");
        return 0;
    case kHoldNotLocked:
        // An unlocked page may be swapped out while the firmware writes to
        // its old physical address.
        printf(" error locking AllocPhysMem!\n");
        return 0;
    }
    uint8_t *carved = commBlock.held.page;
    memcpy(carved, kMarker, sizeof kMarker);
    if (!ReadTag(commBlock.allocTag)) {
        printf(" error opening /dev/urandom!\n");
        ReleaseBlock();
        return 0;
    }
    memcpy(carved + sizeof kMarker, commBlock.allocTag, sizeof commBlock.allocTag);

    commBlock.pagemapAnswer = PagemapAddress(&commBlock.held);
    uint32_t found = commBlock.pagemapAnswer;
    if (found == 0 || !PagemapAddressHolds(found)) {
        int scanned = ScanForSignature(&found);
        if (scanned < 0)
            printf(" error reading /dev/mem!\n");
        if (scanned <= 0) {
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
    ReleaseBlock();
    return 1;
}

int CommBufferInPlace(void)
{
    if (!commBlock.held.block || commBlock.pagemapAnswer == 0)
        return 1;
    if (!commBlock.moved && PagemapAddress(&commBlock.held) == commBlock.pagemapAnswer)
        return 1;
    if (!commBlock.moved)
        printf(" error: communication buffer moved in memory!\n");
    commBlock.moved = true;
    return 0;
}
