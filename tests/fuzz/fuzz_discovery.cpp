// Discovery on any "$ASF" header and any flash tables: a layout it accepts
// describes blocks inside the ROM, stays the same once the program has
// written its own FlashRequest fields, and the channel and windows it set up
// are all given back.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "flash/biosinfo.h"
#include "flash/flashifc.h"
#include "hwaccess/hwaccess.h"
#include "testbed/sim/simmachine.h"

namespace {

// Where the built-in machine's firmware puts its header, and how much of it
// the input replaces: everything behind the signature.
const uint32_t kHeaderFields = 0xF4000 + 4;
const uint32_t kHeaderFieldsSize = 10;
enum { kMaxBlocks = 0x10000 };

BlockEntry before[kMaxBlocks];

bool LayoutHolds(uint16_t count)
{
    if (BlockCount() != count || count == 0 || BootBlockCount() > count)
        return false;
    const uint64_t romEnd = (uint64_t)flashInfo.romBase + flashInfo.romSize;
    for (uint16_t i = 0; i < count; i++) {
        BlockEntry entry = BlockAt(i);
        if (entry.address < flashInfo.romBase || entry.address + (uint64_t)entry.size > romEnd ||
            entry.size % 1024 != 0 || entry.address != before[i].address ||
            entry.size != before[i].size)
            return false;
    }
    return true;
}

}  // namespace

// Input: the header's fields behind "$ASF", then the table window's first
// bytes (at the table segment the header names).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < kHeaderFieldsSize || size > 0x10000)
        return 0;
    char error[600];
    if (!OpenSimMachine(nullptr, error, sizeof error))
        abort();
    uint8_t *memory = SimPhysicalMemory();
    // The header last: tables in the F000 segment may lie across it.
    const uint32_t tableBase = (uint32_t)(data[6] | data[7] << 8) * 16u;
    const size_t tableSize = size - kHeaderFieldsSize;
    if (tableBase + tableSize <= kSimMemorySize)
        memcpy(memory + tableBase, data + kHeaderFieldsSize, tableSize);
    memcpy(memory + kHeaderFields, data, kHeaderFieldsSize);

    memset(&flashInfo, 0, sizeof flashInfo);
    memset(&commBuffer, 0, sizeof commBuffer);
    if (!InitMemoryManager())
        abort();
    if (DiscoverFlashInfo() == 0) {
        const uint16_t count = BlockCount();
        for (uint16_t i = 0; i < count; i++)
            before[i] = BlockAt(i);
        if (!LayoutHolds(count))
            __builtin_trap();
        // What every pass writes into the FlashRequest block must not change
        // the layout already checked.
        static uint8_t chunk[1024];
        BlockEntry last = BlockAt((uint16_t)(count - 1));
        ReadFlashBlock(last.address, 1024, chunk, nullptr);
        EraseFlashBlock(0xFFFFFFFFu, 0xFFFFFFFFu, nullptr);
        if (!LayoutHolds(count))
            __builtin_trap();
    }
    // A header that moves the FlashRequest block away from where the firmware
    // answers leaves the program reading stale status bytes, which may well
    // keep it from closing; the release is checked only where they meet.
    const bool answered =
        (const volatile uint8_t *)flashInfo.request == memory + SimModel()->requestAddress;
    const int closed = CloseFlashInterface();
    const int released = ReleaseFlashInfo();
    CloseMemoryManager();
    if (answered && closed == 0 && released == 0 && !SimCheckLeaks(error, sizeof error))
        __builtin_trap();
    CloseSimMachine();
    return 0;
}
