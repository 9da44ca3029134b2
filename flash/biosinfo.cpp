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

const uint32_t kRomIdOffset = 992;  // inside the ROM's last kilobyte

// What discovery checked is what the run uses: the header and the block
// table are copied out of the windows before they are checked, so neither
// the program's writes to the FlashRequest block nor the firmware can change
// them afterwards.
AsfLocation asf;
uint8_t blockTable[kBlockTableCapacity];

int FindHeader(void)
{
    char message[kTableMessageSize];
    if (!FindAsfHeader(flashInfo.segmentWindow, &asf, message)) {
        ReportError("%s", message);
        return kExitNoFlashInterface;
    }
    flashInfo.asfHeader = (const AsfHeader *)(flashInfo.segmentWindow + asf.offset);
    flashInfo.request =
        (volatile FlashRequest *)(flashInfo.segmentWindow + asf.offset + asf.header.requestOffset);
    return 0;
}

int ReadLayout(void)
{
    char message[kTableMessageSize];
    FlashLayout layout;
    if (!ReadFlashTables(flashInfo.tableWindow, &asf, &layout, blockTable, message)) {
        ReportError("%s", message);
        return kExitNoFlashInterface;
    }
    flashInfo.romSize = layout.romSize;
    flashInfo.romBase = layout.romBase;
    flashInfo.blockTable = blockTable;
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
    flashInfo.smiPort = asf.header.smiPort;
    result = OpenFlashInterface();
    if (result != 0)
        return result;

    uint16_t tableSegment = asf.header.tableSegment;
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
