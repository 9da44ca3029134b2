#include "engine/flashpass.h"

#include <string.h>

#include "engine/imagebuf.h"
#include "engine/noncrit.h"
#include "flash/biosinfo.h"
#include "flash/flashifc.h"
#include "frontend/buildinfo.h"
#include "frontend/console.h"
#include "frontend/exitcode.h"
#include "frontend/mainseq.h"
#include "frontend/runconfig.h"

// /k keeps only the blocks that start inside the selected non-critical
// blocks, /c only those that do not; both together keep none.
bool SkipBlock(uint32_t address)
{
    bool only = runConfig.nonCriticalOnly;
    bool skip = runConfig.skipNonCritical;
    if (!only && !skip)
        return false;
    if (only && skip)
        return true;
    bool inside = InNonCriticalBlock(address - flashInfo.romBase);
    return only ? !inside : inside;
}

static const uint8_t *StageBlock(const BlockEntry &block)
{
    memcpy(imageBuffers.transferBuffer, imageBuffers.romImage + (block.address - flashInfo.romBase),
           block.size);
    return imageBuffers.transferBuffer;
}

// The EFI build lets blocks of partial kilobytes through discovery and
// asserts on them where a pass moves their kilobytes; that must happen
// before the first erase, or the run would end with the flash erased.
static void AssertWholeKilobyteBlocks(void)
{
#if KTQI_EFI_ASSERTS
    for (uint16_t i = 0; i < BlockCount(); i++) {
        BlockEntry block = BlockAt(i);
        if (!SkipBlock(block.address))
            KTQI_ASSERT(block.size % kChunkSize == 0);
    }
#endif
}

void ErasePass(void)
{
    AssertWholeKilobyteBlocks();
    ProgressErasingFlash(kProgressStart, FirstBlockAddress());
    for (uint16_t i = 0; i < BlockCount(); i++) {
        BlockEntry block = BlockAt(i);
        if (SkipBlock(block.address))
            continue;
        if (!EraseFlashBlock(block.address, block.size, ProgressErasingFlash))
            FailRun(kExitEraseBlock, "Unable to erase block: 0x%08lX\n",
                    static_cast<unsigned long>(block.address));
    }
    ProgressErasingFlash(kProgressEnd, flashInfo.romSize);
}

void WritePass(void)
{
    ProgressWritingFlash(kProgressStart, FirstBlockAddress());
    for (uint16_t i = 0; i < BlockCount(); i++) {
        BlockEntry block = BlockAt(i);
        if (SkipBlock(block.address))
            continue;
        const uint8_t *data = StageBlock(block);
        if (!WriteFlashBlock(block.address, block.size, data, ProgressWritingFlash))
            FailRun(kExitWriteBlock, "Unable to write block: 0x%08lX\n",
                    static_cast<unsigned long>(block.address));
    }
    ProgressWritingFlash(kProgressEnd, flashInfo.romSize);
}

void VerifyPass(void)
{
    ProgressVerifyingFlash(kProgressStart, FirstBlockAddress());
    for (uint16_t i = 0; i < BlockCount(); i++) {
        BlockEntry block = BlockAt(i);
        if (SkipBlock(block.address))
            continue;
        const uint8_t *data = StageBlock(block);
        if (!VerifyFlashBlock(block.address, block.size, data, ProgressVerifyingFlash))
            FailRun(kExitVerifyBlock, "Block data does not match file: 0x%08lX\n",
                    static_cast<unsigned long>(block.address));
    }
    ProgressVerifyingFlash(kProgressEnd, flashInfo.romSize);
}
