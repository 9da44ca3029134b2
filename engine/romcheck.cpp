#include "engine/romcheck.h"

#include <string.h>

#include "engine/imagebuf.h"
#include "flash/biosinfo.h"
#include "flash/flashifc.h"
#include "frontend/console.h"
#include "frontend/exitcode.h"
#include "frontend/runconfig.h"
#include "hwaccess/hwaccess.h"

enum {
    kRomIdDistance = 32,  // the ROM ID lies this far before the end of the image
    kRomIdCompared = 5    // bytes 6 to 8 may differ between compatible images
};

int CheckRomFile(void)
{
    if (runConfig.checkRomId) {
        int r = CompareRomId();
        if (r != 0) {
            ReportError("ROM file ROMID is not compatible with existing BIOS ROMID.");
            return r;
        }
    }
    int r = CheckBootBlock();
    if (r != 0) {
        ReportError("Rom file boot block is not valid.");
        return r;
    }
    return 0;
}

int CompareRomId(void)
{
    uint8_t romId[kRomIdLength + 1];
    memcpy(romId, imageBuffers.romImage + flashInfo.romSize - kRomIdDistance, kRomIdLength);
    romId[kRomIdLength] = 0;
    return memcmp(romId, flashInfo.romId, kRomIdCompared) == 0 ? 0 : kExitRomIdMismatch;
}

// The area is one that CheckBootBlockArea found inside the image, so its
// size fits in 32 bits.
int CheckBootBlock(void)
{
    if (BootBlockCount() == 0)
        return 0;

    BootBlockArea area = GetBootBlockArea();
    uint32_t total = (uint32_t)area.size;

    uint8_t *scratch = (uint8_t *)MemAlloc(total);
    if (scratch == nullptr) {
        ReportError("Out of memory\n");
        return kExitOutOfMemory;
    }
    const uint8_t *source = imageBuffers.romImage + (area.address - flashInfo.romBase);
    for (uint32_t q = 0; q < total; q += kFileChunkSize) {
        uint32_t piece = ChunkLength(total, q);
        memcpy(scratch + q, source + q, piece);
    }

    uint32_t sum = SumWords(scratch, total);

    if (!MemFree(scratch))
        return kExitFreeMemory;
    return sum != 0 ? kExitBadBootBlock : 0;
}
