// The table parser on any two windows: what it accepts lies inside its
// windows, shares no byte with the FlashRequest block, describes whole
// kilobyte blocks inside the ROM, and is what the windows hold; what it
// refuses comes with a message.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "flash/flashifc.h"
#include "flash/flashtables.h"
#include "flash/littleendian.h"

namespace {

uint8_t segment[kWindowLength];
uint8_t tables[kWindowLength];
uint8_t blockTable[kBlockTableCapacity];

bool Apart(uint64_t address, uint64_t size, uint32_t request)
{
    return address + size <= request || request + sizeof(FlashRequest) <= address;
}

}  // namespace

// Input: the header's offset (u16), its fields behind "$ASF" (10 bytes),
// then the table window's first bytes. A table segment of F000 makes the
// table window the F000 window itself, as the firmware may.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 12 || size - 12 > kWindowLength)
        return 0;
    memset(segment, 0, sizeof segment);
    memset(tables, 0, sizeof tables);
    const uint32_t headerOffset = ReadLe16(data) % (kWindowLength - 13);
    const uint16_t tableSegment = ReadLe16(data + 8);
    uint8_t *tableWindow = tableSegment == 0xF000 ? segment : tables;
    memcpy(tableWindow, data + 12, size - 12);
    memcpy(segment + headerOffset, "$ASF", 4);
    memcpy(segment + headerOffset + 4, data + 2, 10);

    AsfLocation found;
    char message[kTableMessageSize];
    message[0] = '\0';
    if (!FindAsfHeader(segment, &found, message)) {
        if (message[0] == '\0')
            __builtin_trap();
        return 0;
    }
    if (found.offset > headerOffset || found.offset + sizeof(AsfHeader) > kWindowLength ||
        found.requestAddress - kSegmentWindowBase + sizeof(FlashRequest) > kWindowLength ||
        !Apart(kSegmentWindowBase + found.offset, sizeof(AsfHeader), found.requestAddress))
        __builtin_trap();
    FlashLayout layout;
    if (!ReadFlashTables(tableWindow, &found, &layout, blockTable, message)) {
        if (message[0] == '\0' || strlen(message) >= kTableMessageSize)
            __builtin_trap();
        return 0;
    }
    const uint64_t base = (uint64_t)found.header.tableSegment * 16u;
    const uint16_t count = ReadLe16(blockTable);
    const uint32_t tableSize = kBlockTableHeadSize + (uint32_t)count * kBlockEntrySize;
    const uint64_t romEnd = (uint64_t)layout.romBase + layout.romSize;
    if (count == 0 || ReadLe16(blockTable + 2) > count || layout.romSize == 0 ||
        layout.layoutOffset + sizeof(FlashLayoutTable) > kWindowLength ||
        layout.blockTableOffset + tableSize > kWindowLength ||
        memcmp(blockTable, tableWindow + layout.blockTableOffset, tableSize) != 0 ||
        !Apart(base + found.header.layoutPointerOffset, 4, found.requestAddress) ||
        !Apart(base + layout.layoutOffset, sizeof(FlashLayoutTable), found.requestAddress) ||
        !Apart(base + layout.blockTableOffset, tableSize, found.requestAddress))
        __builtin_trap();
    for (uint16_t i = 0; i < count; i++) {
        const uint8_t *entry = blockTable + kBlockTableHeadSize + (uint32_t)i * kBlockEntrySize;
        const uint64_t address = ReadLe32(entry);
        const uint64_t length = ReadLe32(entry + 4);
        if (address < layout.romBase || address + length > romEnd || length % kChunkSize != 0)
            __builtin_trap();
    }
    return 0;
}
