// Flash information discovery: the "$ASF" header in the F000 segment, the
// flash layout table and the block table in the table segment.
#ifndef KTQI_BIOSINFO_H
#define KTQI_BIOSINFO_H

#include <stdint.h>

#include "flash/flashifc.h"
#include "flash/flashtables.h"

// One BlockTable entry, copied out of the table window.
struct BlockEntry {
    uint32_t address;
    uint32_t size;
};

// The boot blocks are the table's last BootBlockCount entries, taken to be
// contiguous: the area runs from the first of them for the summed size of
// all, whatever addresses the later ones carry. The size is 64-bit, so that
// no sum of sizes wraps.
struct BootBlockArea {
    uint32_t address;
    uint64_t size;
};

const uint32_t kRomIdLength = 8;  // in the flash and in a ROM file alike

struct FlashInfo {
    const volatile AsfHeader *asfHeader;
    volatile FlashRequest *request;
    uint16_t smiPort;
    uint32_t romSize;
    uint32_t romBase;
    uint8_t romId[kRomIdLength + 1];
    // Discovery's checked copy of the BlockTable (u16 count, u16 bootCount,
    // entries), not the table in the window.
    const uint8_t *blockTable;
    uint8_t *segmentWindow;
    uint8_t *tableWindow;
};

extern FlashInfo flashInfo;

int DiscoverFlashInfo(void);
int ReleaseFlashInfo(void);

// The BlockTable as discovery checked it; entries are visited in table order.
uint16_t BlockCount(void);
uint16_t BootBlockCount(void);
BlockEntry BlockAt(uint16_t index);
// Only for a table that has boot blocks, and no more of them than blocks.
BootBlockArea GetBootBlockArea(void);

#endif
