// Flash information discovery: finds the firmware's "$ASF" header in the
// F000 segment, opens the command channel, learns the ROM geometry and the
// block table from the table segment and reads the current ROM ID.
#include "flash/biosinfo.h"

#include <string.h>

#include "flash/flashifc.h"
#include "flash/littleendian.h"
#include "frontend/buildinfo.h"
#include "frontend/console.h"
#include "frontend/exitcode.h"
#include "hwaccess/hwaccess.h"

FlashInfo flashInfo;

namespace {

const uint32_t kLastHeaderOffset = 65530;
const uint32_t kHeaderSize = sizeof(AsfHeader);
const uint32_t kRequestSize = sizeof(FlashRequest);
const uint32_t kLayoutSize = sizeof(FlashLayoutTable);
const uint32_t kBlockTableHeadSize = 4;
const uint32_t kBlockEntrySize = 8;
const uint32_t kMaxBlockEntries = (kWindowLength - kBlockTableHeadSize) / kBlockEntrySize;
const uint32_t kRomIdOffset = 992;  // inside the ROM's last kilobyte
const uint32_t kOneMegabyte = 0x100000u;

// What discovery checked is what the run uses: the header and the block
// table are copied out of the windows before they are checked, so neither
// the program's writes to the FlashRequest block nor the firmware can change
// them afterwards.
AsfHeader header;
uint8_t blockTable[kBlockTableHeadSize + kMaxBlockEntries * kBlockEntrySize];
uint32_t requestAddress;  // physical

// Firmware offsets are trusted no further than the window they point into.
bool InWindow(uint64_t offset, uint64_t size)
{
    return offset + size <= kWindowLength;
}

// The program writes the FlashRequest block for every command: firmware
// data that share its bytes would change under those writes. Compared as
// physical addresses, since the table window may map the F000 segment too.
bool OverlapsRequest(uint64_t address, uint64_t size)
{
    return address < (uint64_t)requestAddress + kRequestSize && requestAddress < address + size;
}

int FindHeader(void)
{
    const uint8_t *window = flashInfo.segmentWindow;
    for (uint32_t i = 0; i <= kLastHeaderOffset; i++) {
        if (memcmp(window + i, "$ASF", 4) != 0)
            continue;
        if (!InWindow(i, kHeaderSize)) {
            ReportError("ASF header does not fit in the F000 segment");
            return kExitNoFlashInterface;
        }
        memcpy(&header, window + i, kHeaderSize);
        uint32_t requestAt = i + header.requestOffset;
        if (!InWindow(requestAt, kRequestSize)) {
            ReportError("Flash request block does not fit in the F000 segment");
            return kExitNoFlashInterface;
        }
        // The request lies behind the header, so it overlaps the header
        // exactly when it starts inside it.
        if (header.requestOffset < kHeaderSize) {
            ReportError("ASF header overlaps the flash request block");
            return kExitNoFlashInterface;
        }
        flashInfo.asfHeader = (const AsfHeader *)(window + i);
        flashInfo.request = (volatile FlashRequest *)(window + requestAt);
        requestAddress = kSegmentWindowBase + requestAt;
        return 0;
    }
    ReportError("ASF Signature not found");
    return kExitNoFlashInterface;
}

// Reads the layout through the table window and refuses tables that point
// outside the window, share bytes with the FlashRequest block or describe
// blocks outside the ROM, before any of it is used.
int ReadLayout(void)
{
    const uint8_t *window = flashInfo.tableWindow;
    uint32_t tableBase = (uint32_t)header.tableSegment * 16u;
    uint16_t pointerOffset = header.layoutPointerOffset;
    if (!InWindow(pointerOffset, 4)) {
        ReportError("Flash layout pointer does not fit in the table segment");
        return kExitNoFlashInterface;
    }
    if (OverlapsRequest((uint64_t)tableBase + pointerOffset, 4)) {
        ReportError("Flash layout pointer overlaps the flash request block");
        return kExitNoFlashInterface;
    }
    uint32_t layoutOffset = ReadLe32(window + pointerOffset);
    if (!InWindow(layoutOffset, kLayoutSize)) {
        ReportError("Flash layout table does not fit in the table segment");
        return kExitNoFlashInterface;
    }
    if (OverlapsRequest((uint64_t)tableBase + layoutOffset, kLayoutSize)) {
        ReportError("Flash layout table overlaps the flash request block");
        return kExitNoFlashInterface;
    }
    FlashLayoutTable layout;
    memcpy(&layout, window + layoutOffset, kLayoutSize);

    flashInfo.romSize = (uint32_t)layout.romSizeKb * 1024u;
    flashInfo.romBase = flashInfo.romSize <= kOneMegabyte ? kOneMegabyte - flashInfo.romSize : 0;
    if (flashInfo.romSize == 0) {
        ReportError("Flash layout table gives a ROM size of 0");
        return kExitNoFlashInterface;
    }

    // The head first: where it overlaps, the count in it is no count at all.
    uint16_t tableOffset = layout.blockTableOffset;
    if (!InWindow(tableOffset, kBlockTableHeadSize)) {
        ReportError("Block table does not fit in the table segment");
        return kExitNoFlashInterface;
    }
    if (OverlapsRequest((uint64_t)tableBase + tableOffset, kBlockTableHeadSize)) {
        ReportError("Block table overlaps the flash request block");
        return kExitNoFlashInterface;
    }
    memcpy(blockTable, window + tableOffset, kBlockTableHeadSize);
    flashInfo.blockTable = blockTable;
    uint16_t count = BlockCount();
    uint64_t tableSize = kBlockTableHeadSize + (uint64_t)count * kBlockEntrySize;
    if (!InWindow(tableOffset, tableSize)) {
        ReportError("Block table does not fit in the table segment");
        return kExitNoFlashInterface;
    }
    if (OverlapsRequest((uint64_t)tableBase + tableOffset, tableSize)) {
        ReportError("Block table overlaps the flash request block");
        return kExitNoFlashInterface;
    }
    memcpy(blockTable + kBlockTableHeadSize, window + tableOffset + kBlockTableHeadSize,
           (uint32_t)count * kBlockEntrySize);
    if (count == 0) {
        ReportError("Block table is empty");
        return kExitNoFlashInterface;
    }
    if (BootBlockCount() > count) {
        ReportError("Block table has more boot blocks than blocks");
        return kExitNoFlashInterface;
    }
    uint64_t romEnd = (uint64_t)flashInfo.romBase + flashInfo.romSize;
    for (uint16_t i = 0; i < count; i++) {
        BlockEntry entry = BlockAt(i);
        if (entry.address < flashInfo.romBase || entry.address + (uint64_t)entry.size > romEnd) {
            ReportError("Flash block 0x%08lX does not lie inside the ROM",
                        (unsigned long)entry.address);
            return kExitNoFlashInterface;
        }
#if !KTQI_EFI_ASSERTS
        // The channel moves whole kilobytes only: the rest of such a block
        // could be neither saved nor programmed, and the run would still
        // report success. The EFI build asserts on it in the block operations.
        if (entry.size % kChunkSize != 0) {
            ReportError("Flash block 0x%08lX is not a whole number of kilobytes",
                        (unsigned long)entry.address);
            return kExitNoFlashInterface;
        }
#endif
    }
    return 0;
}

int ReadRomId(void)
{
    uint8_t *scratch = (uint8_t *)MemAlloc(kChunkSize);
    if (scratch == nullptr)
        return kExitOutOfMemory;
    uint32_t lastKilobyte = flashInfo.romBase + flashInfo.romSize - kChunkSize;
    if (!ReadFlashBlock(lastKilobyte, kChunkSize, scratch, nullptr)) {
        // Nothing else would ever free the scratch buffer.
        MemFree(scratch);
        return kExitReadBlock;
    }
    memcpy(flashInfo.romId, scratch + kRomIdOffset, kRomIdLength);
    flashInfo.romId[kRomIdLength] = 0;
    if (!MemFree(scratch))
        return kExitFreeMemory;
    return 0;
}

}  // namespace

int DiscoverFlashInfo(void)
{
    flashInfo.segmentWindow = (uint8_t *)MapPhysMem(kSegmentWindowBase, kWindowLength);
    if (flashInfo.segmentWindow == nullptr) {
        // Printed directly, so that even a silent run says why it failed.
        PrintAlways(" error mapping physical memory!\n");
        return kExitMapSegment;
    }
    int result = FindHeader();
    if (result != 0)
        return result;

    // Opening the channel already sends a command.
    flashInfo.smiPort = header.smiPort;
    result = OpenFlashInterface();
    if (result != 0)
        return result;

    uint16_t tableSegment = header.tableSegment;
    KTQI_ASSERT((tableSegment & 0x0FFFu) == 0);
    flashInfo.tableWindow = (uint8_t *)MapPhysMem((uint32_t)tableSegment * 16u, kWindowLength);
    if (flashInfo.tableWindow == nullptr) {
        PrintAlways(" error mapping physical memory, %X!\n", (unsigned)tableSegment);
        return kExitMapTable;
    }
    result = ReadLayout();
    if (result != 0)
        return result;
    return ReadRomId();
}

int ReleaseFlashInfo(void)
{
    if (flashInfo.segmentWindow != nullptr && !UnmapPhysMem(flashInfo.segmentWindow, kWindowLength))
        return kExitUnmapSegment;
    if (flashInfo.tableWindow != nullptr && !UnmapPhysMem(flashInfo.tableWindow, kWindowLength))
        return kExitUnmapTable;
    flashInfo.segmentWindow = nullptr;
    flashInfo.tableWindow = nullptr;
    return 0;
}

uint16_t BlockCount(void)
{
    return ReadLe16(flashInfo.blockTable);
}

uint16_t BootBlockCount(void)
{
    return ReadLe16(flashInfo.blockTable + 2);
}

BlockEntry BlockAt(uint16_t index)
{
    const uint8_t *entry =
        flashInfo.blockTable + kBlockTableHeadSize + (uint32_t)index * kBlockEntrySize;
    BlockEntry result = {ReadLe32(entry), ReadLe32(entry + 4)};
    return result;
}

BootBlockArea GetBootBlockArea(void)
{
    uint16_t firstIndex = (uint16_t)(BlockCount() - BootBlockCount());
    BootBlockArea area = {BlockAt(firstIndex).address, 0};
    for (uint16_t i = firstIndex; i < BlockCount(); i++)
        area.size += BlockAt(i).size;
    return area;
}
