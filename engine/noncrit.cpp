#include "engine/noncrit.h"

#include <string.h>

#include "flash/littleendian.h"
#include "frontend/exitcode.h"
#include "frontend/exitrun.h"
#include "frontend/runconfig.h"

NonCriticalList nonCriticalList;

namespace {

const char kHeaderSignature[8] = {'V', 'R', 'X', 'N', 'C', 'B', 'L', 'K'};
enum { kHeaderSizeField = 12, kHeaderAlign = 8 };

// In 32-bit arithmetic: an entry whose end wraps past 4 GB holds nothing.
bool EntryHolds(const NonCriticalEntry *entry, uint32_t offset)
{
    return entry->start <= offset && offset < entry->start + entry->size;
}

}  // namespace

void ScanNonCriticalBlocks(const uint8_t *chunk, uint32_t length, uint32_t position)
{
    // Chunks arrive in file order, so a size field that the previous chunk
    // cut off continues at the start of this one.
    if (nonCriticalList.pendingSize) {
        nonCriticalList.pendingSize = false;
        if (nonCriticalList.pendingOffset + 4 <= length)
            nonCriticalList.entries[nonCriticalList.count - 1].size =
                ReadLe32(chunk + nonCriticalList.pendingOffset);
    }

    uint32_t o = 0;
    while (o + sizeof kHeaderSignature <= length &&
           memcmp(chunk + o, kHeaderSignature, sizeof kHeaderSignature) != 0)
        o += kHeaderAlign;
    if (o + sizeof kHeaderSignature > length)
        return;

    if (nonCriticalList.count >= kMaxNonCritical)
        FailRun(kExitTooManyNonCritical,
                "Error! This BIOS version has more Not-Critical blocks then normally supported");
    NonCriticalEntry *entry = &nonCriticalList.entries[nonCriticalList.count++];
    entry->start = position + o;
    entry->size = 0;
    if (o + kHeaderSizeField + 4 <= length) {
        entry->size = ReadLe32(chunk + o + kHeaderSizeField);
    } else if (o + kHeaderSizeField >= length) {
        nonCriticalList.pendingSize = true;
        nonCriticalList.pendingOffset = o + kHeaderSizeField - length;
    }
}

void FinishNonCriticalScan(void)
{
    nonCriticalList.pendingSize = false;
}

// An index above the last entry names a record that no header can fill, like
// an entry whose header was never found: it holds no offset.
bool InNonCriticalBlock(uint32_t offset)
{
    uint8_t index = runConfig.nonCriticalIndex;
    if (index == kNonCriticalAll) {
        for (uint8_t i = 0; i < nonCriticalList.count; i++)
            if (EntryHolds(&nonCriticalList.entries[i], offset))
                return true;
        return false;
    }
    if (index >= kMaxNonCritical)
        return false;
    return EntryHolds(&nonCriticalList.entries[index], offset);
}
