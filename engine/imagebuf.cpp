#include "engine/imagebuf.h"

#include "engine/engine.h"
#include "flash/biosinfo.h"
#include "frontend/exitcode.h"
#include "frontend/exitrun.h"
#include "hwaccess/hwaccess.h"

ImageBuffers imageBuffers;

void AllocImageBuffers(void)
{
    imageBuffers.romImage = (uint8_t *)MemAlloc(flashInfo.romSize);
    if (imageBuffers.romImage == nullptr)
        FailRun(kExitOutOfMemory, "Out of memory\n");

    uint32_t size = kFileChunkSize;
    for (uint16_t i = 0; i < BlockCount(); i++) {
        BlockEntry block = BlockAt(i);
        if (block.size > size)
            size = block.size;
    }
    imageBuffers.transferBuffer = (uint8_t *)MemAlloc(size);
    if (imageBuffers.transferBuffer == nullptr)
        FailRun(kExitOutOfMemory, "Out of memory\n");
}

// Each buffer counts as released once MemFree has been called for it, so the
// shutdown of the exit that a failed release starts does not free it again.
void FreeImageBuffers(void)
{
    bool failed = false;
    if (imageBuffers.transferBuffer != nullptr) {
        void *buffer = imageBuffers.transferBuffer;
        imageBuffers.transferBuffer = nullptr;
        if (!MemFree(buffer))
            failed = true;
    }
    if (!failed && imageBuffers.romImage != nullptr) {
        void *buffer = imageBuffers.romImage;
        imageBuffers.romImage = nullptr;
        if (!MemFree(buffer))
            failed = true;
    }
    if (failed)
        ExitProgram(kExitFreeMemory);
}

uint32_t FirstBlockAddress(void)
{
    return BlockCount() > 0 ? BlockAt(0).address : flashInfo.romBase;
}
