#include "engine/flashpass.h"

#include <string.h>

#include "engine/imagebuf.h"
#include "engine/noncrit.h"
#include "flash/biosinfo.h"
#include "flash/flashifc.h"
#include "frontend/buildinfo.h"
#include "frontend/console.h"
#include "frontend/exitcode.h"
#include "frontend/exitrun.h"
#include "frontend/runconfig.h"

namespace {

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

// In pieces of the one constant size, which the compiler copies with word
// moves inline (also in the EFI build, where memcpy goes byte by byte).
const uint8_t *StageBlock(const BlockEntry &block)
{
    const uint8_t *source = imageBuffers.romImage + (block.address - flashInfo.romBase);
    uint32_t whole = block.size - block.size % kFileChunkSize;
    for (uint32_t q = 0; q < whole; q += kFileChunkSize)
        __builtin_memcpy(imageBuffers.transferBuffer + q, source + q, kFileChunkSize);
    memcpy(imageBuffers.transferBuffer + whole, source + whole, block.size - whole);
    return imageBuffers.transferBuffer;
}

// The EFI build lets blocks of partial kilobytes through discovery and
// asserts on them where a pass moves their kilobytes; that must happen
// before the first erase, or the run would end with the flash erased.
void AssertWholeKilobyteBlocks(void)
{
#if KTQI_EFI_ASSERTS
    for (uint16_t i = 0; i < BlockCount(); i++) {
        BlockEntry block = BlockAt(i);
        if (!SkipBlock(block.address))
            KTQI_ASSERT(block.size % kChunkSize == 0);
    }
#endif
}

// What tells the three passes apart; they visit the blocks alike.
struct FlashPass {
    ProgressFn progress;
    int (*handleBlock)(const BlockEntry &block, ProgressFn progress);
    int failureCode;
    const char *failureFormat;  // takes the block address
};

int EraseBlock(const BlockEntry &block, ProgressFn progress)
{
    return EraseFlashBlock(block.address, block.size, progress);
}

int WriteBlock(const BlockEntry &block, ProgressFn progress)
{
    return WriteFlashBlock(block.address, block.size, StageBlock(block), progress);
}

int VerifyBlock(const BlockEntry &block, ProgressFn progress)
{
    return VerifyFlashBlock(block.address, block.size, StageBlock(block), progress);
}

void RunPass(const FlashPass &pass)
{
    pass.progress(kProgressStart, FirstBlockAddress());
    for (uint16_t i = 0; i < BlockCount(); i++) {
        BlockEntry block = BlockAt(i);
        if (SkipBlock(block.address))
            continue;
        if (!pass.handleBlock(block, pass.progress))
            FailRun(pass.failureCode, pass.failureFormat, (unsigned long)block.address);
    }
    pass.progress(kProgressEnd, flashInfo.romSize);
}

}  // namespace

void ErasePass(void)
{
    AssertWholeKilobyteBlocks();
    RunPass({ProgressErasingFlash, EraseBlock, kExitEraseBlock,
             "Unable to erase block: 0x%08lX\n"});
}

void WritePass(void)
{
    RunPass({ProgressWritingFlash, WriteBlock, kExitWriteBlock,
             "Unable to write block: 0x%08lX\n"});
}

void VerifyPass(void)
{
    RunPass({ProgressVerifyingFlash, VerifyBlock, kExitVerifyBlock,
             "Block data does not match file: 0x%08lX\n"});
}
