// The firmware's flash tables as two memory windows show them: the "$ASF"
// header in the F000 segment, the flash layout table and the block table in
// the table segment. Pure: it reads the bytes it is given, sends no command
// and prints nothing, so discovery, ktqiprobe and the fuzz target all accept
// and refuse the same tables with the same message.
#ifndef KTQI_FLASHTABLES_H
#define KTQI_FLASHTABLES_H

#include <stdint.h>

// Firmware structures: little-endian, packed.
#pragma pack(push, 1)
struct AsfHeader {
    char signature[4];      // "$ASF"
    uint8_t requestOffset;  // FlashRequest lies this far behind the header
    uint8_t reserved[3];
    uint16_t layoutPointerOffset;
    uint16_t tableSegment;
    uint16_t smiPort;
};

struct FlashLayoutTable {
    uint8_t reserved0[6];
    uint16_t romSizeKb;
    uint8_t reserved1[2];
    uint16_t blockTableOffset;
    uint8_t reserved2[2];
};
#pragma pack(pop)

const uint32_t kSegmentWindowBase = 0xF0000u;
const uint32_t kWindowLength = 0xFFFFu;
const uint32_t kBlockTableHeadSize = 4;
const uint32_t kBlockEntrySize = 8;
const uint32_t kMaxBlockEntries = (kWindowLength - kBlockTableHeadSize) / kBlockEntrySize;
// Room for the checked copy of the largest block table a window can hold.
const uint32_t kBlockTableCapacity = kBlockTableHeadSize + kMaxBlockEntries * kBlockEntrySize;
// Room for every message, a block address included.
const uint32_t kTableMessageSize = 80;

// The header found in the F000 window, copied out of it.
struct AsfLocation {
    uint32_t offset;  // in the F000 window
    AsfHeader header;
    uint32_t requestAddress;  // physical address of the FlashRequest block
};

// The layout found in the table window.
struct FlashLayout {
    uint32_t layoutOffset;  // of the FlashLayoutTable in the table window
    uint16_t romSizeKb;
    uint16_t blockTableOffset;
    uint32_t romSize;
    uint32_t romBase;
};

// Finds the first "$ASF" header in a kWindowLength-byte F000 window and
// checks that it and its FlashRequest block lie inside it, apart. Returns 1,
// or 0 with the message in message[kTableMessageSize].
int FindAsfHeader(const uint8_t *segmentWindow, AsfLocation *found, char *message);

// Reads the layout through the kWindowLength-byte table window of found's
// table segment and refuses tables that point outside the window, share
// bytes with the FlashRequest block or describe blocks outside the ROM.
// On success the block table (u16 count, u16 bootCount, entries) is copied
// into blockTable[kBlockTableCapacity]; returns 1, or 0 with the message.
int ReadFlashTables(const uint8_t *tableWindow, const AsfLocation *found, FlashLayout *layout,
                    uint8_t *blockTable, char *message);

#endif
