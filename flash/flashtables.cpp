// The firmware's flash tables, checked before anything of them is used.
#include "flash/flashtables.h"

#include <stdio.h>
#include <string.h>

#include "flash/flashifc.h"
#include "flash/littleendian.h"
#include "frontend/buildinfo.h"

namespace {

const uint32_t kLastHeaderOffset = 65530;
const uint32_t kHeaderSize = sizeof(AsfHeader);
const uint32_t kRequestSize = sizeof(FlashRequest);
const uint32_t kLayoutSize = sizeof(FlashLayoutTable);
const uint32_t kOneMegabyte = 0x100000u;

// Firmware offsets are trusted no further than the window they point into.
bool InWindow(uint64_t offset, uint64_t size)
{
    return offset + size <= kWindowLength;
}

// The program writes the FlashRequest block for every command: firmware
// data that share its bytes would change under those writes. Compared as
// physical addresses, since the table window may map the F000 segment too.
bool OverlapsRequest(const AsfLocation *found, uint64_t address, uint64_t size)
{
    return address < (uint64_t)found->requestAddress + kRequestSize &&
           found->requestAddress < address + size;
}

int Refuse(char *message, const char *text)
{
    snprintf(message, kTableMessageSize, "%s", text);
    return 0;
}

}  // namespace

int FindAsfHeader(const uint8_t *segmentWindow, AsfLocation *found, char *message)
{
    for (uint32_t i = 0; i <= kLastHeaderOffset; i++) {
        if (memcmp(segmentWindow + i, "$ASF", 4) != 0)
            continue;
        if (!InWindow(i, kHeaderSize))
            return Refuse(message, "ASF header does not fit in the F000 segment");
        found->offset = i;
        memcpy(&found->header, segmentWindow + i, kHeaderSize);
        uint32_t requestAt = i + found->header.requestOffset;
        if (!InWindow(requestAt, kRequestSize))
            return Refuse(message, "Flash request block does not fit in the F000 segment");
        // The request lies behind the header, so it overlaps the header
        // exactly when it starts inside it.
        if (found->header.requestOffset < kHeaderSize)
            return Refuse(message, "ASF header overlaps the flash request block");
        found->requestAddress = kSegmentWindowBase + requestAt;
        return 1;
    }
    return Refuse(message, "ASF Signature not found");
}

int ReadFlashTables(const uint8_t *tableWindow, const AsfLocation *found, FlashLayout *layout,
                    uint8_t *blockTable, char *message)
{
    uint32_t tableBase = (uint32_t)found->header.tableSegment * 16u;
    uint16_t pointerOffset = found->header.layoutPointerOffset;
    if (!InWindow(pointerOffset, 4))
        return Refuse(message, "Flash layout pointer does not fit in the table segment");
    if (OverlapsRequest(found, (uint64_t)tableBase + pointerOffset, 4))
        return Refuse(message, "Flash layout pointer overlaps the flash request block");
    uint32_t layoutOffset = ReadLe32(tableWindow + pointerOffset);
    if (!InWindow(layoutOffset, kLayoutSize))
        return Refuse(message, "Flash layout table does not fit in the table segment");
    if (OverlapsRequest(found, (uint64_t)tableBase + layoutOffset, kLayoutSize))
        return Refuse(message, "Flash layout table overlaps the flash request block");
    FlashLayoutTable table;
    memcpy(&table, tableWindow + layoutOffset, kLayoutSize);

    layout->layoutOffset = layoutOffset;
    layout->romSizeKb = table.romSizeKb;
    layout->blockTableOffset = table.blockTableOffset;
    layout->romSize = (uint32_t)table.romSizeKb * 1024u;
    layout->romBase = layout->romSize <= kOneMegabyte ? kOneMegabyte - layout->romSize : 0;
    if (layout->romSize == 0)
        return Refuse(message, "Flash layout table gives a ROM size of 0");

    // The head first: where it overlaps, the count in it is no count at all.
    uint16_t tableOffset = table.blockTableOffset;
    if (!InWindow(tableOffset, kBlockTableHeadSize))
        return Refuse(message, "Block table does not fit in the table segment");
    if (OverlapsRequest(found, (uint64_t)tableBase + tableOffset, kBlockTableHeadSize))
        return Refuse(message, "Block table overlaps the flash request block");
    memcpy(blockTable, tableWindow + tableOffset, kBlockTableHeadSize);
    uint16_t count = ReadLe16(blockTable);
    uint64_t tableSize = kBlockTableHeadSize + (uint64_t)count * kBlockEntrySize;
    if (!InWindow(tableOffset, tableSize))
        return Refuse(message, "Block table does not fit in the table segment");
    if (OverlapsRequest(found, (uint64_t)tableBase + tableOffset, tableSize))
        return Refuse(message, "Block table overlaps the flash request block");
    memcpy(blockTable + kBlockTableHeadSize, tableWindow + tableOffset + kBlockTableHeadSize,
           (uint32_t)count * kBlockEntrySize);
    if (count == 0)
        return Refuse(message, "Block table is empty");
    if (ReadLe16(blockTable + 2) > count)
        return Refuse(message, "Block table has more boot blocks than blocks");
    uint64_t romEnd = (uint64_t)layout->romBase + layout->romSize;
    for (uint16_t i = 0; i < count; i++) {
        const uint8_t *entry = blockTable + kBlockTableHeadSize + (uint32_t)i * kBlockEntrySize;
        uint32_t address = ReadLe32(entry);
        uint32_t size = ReadLe32(entry + 4);
        if (address < layout->romBase || address + (uint64_t)size > romEnd) {
            snprintf(message, kTableMessageSize, "Flash block 0x%08lX does not lie inside the ROM",
                     (unsigned long)address);
            return 0;
        }
#if !KTQI_EFI_ASSERTS
        // The channel moves whole kilobytes only: the rest of such a block
        // could be neither saved nor programmed, and the run would still
        // report success. The EFI build asserts on it in the block operations.
        if (size % kChunkSize != 0) {
            snprintf(message, kTableMessageSize,
                     "Flash block 0x%08lX is not a whole number of kilobytes",
                     (unsigned long)address);
            return 0;
        }
#endif
    }
    return 1;
}
