#include "engine/flashsave.h"

#include <stdio.h>
#include <string.h>

#include "engine/engine.h"
#include "engine/filewords.h"
#include "engine/imagebuf.h"
#include "flash/biosinfo.h"
#include "flash/flashifc.h"
#include "frontend/console.h"
#include "frontend/exitcode.h"
#include "frontend/exitrun.h"
#include "frontend/runconfig.h"
#include "hwaccess/hwaccess.h"

namespace {

// The /s output file; open only inside SaveFlashToFile.
FILE *saveFile;

bool CreateSaveFile(void)
{
    saveFile = fopen(runConfig.saveFileName, "w+b");
    return saveFile != nullptr;
}

// A failing close means a short write. A run that fails mid-save closes the
// file too, so that what was saved up to then is kept.
bool CloseSaveFile(void)
{
    if (saveFile == nullptr)
        return true;
    FILE *file = saveFile;
    saveFile = nullptr;
    return fclose(file) == 0;
}

void ReadBlock(const BlockEntry &block)
{
    if (!ReadFlashBlock(block.address, block.size, imageBuffers.transferBuffer,
                        ProgressReadingFlash)) {
        CloseSaveFile();
        FailRun(kExitReadBlock, "Unable to read block: 0x%08lX\n", (unsigned long)block.address);
    }
}

}  // namespace

void SaveFlashToFile(void)
{
    if (!CreateSaveFile())
        FailRun(kExitCreateFile, "Unable to create output file\n");

    ProgressReadingFlash(kProgressStart, FirstBlockAddress());
    for (uint16_t i = 0; i < BlockCount(); i++) {
        BlockEntry block = BlockAt(i);
        ReadBlock(block);
        uint32_t offset = block.address - flashInfo.romBase;
        for (uint32_t q = 0; q < block.size; q += kFileChunkSize) {
            uint32_t piece = ChunkLength(block.size, q);
            if (WriteFileWords(saveFile, offset + q, piece, imageBuffers.transferBuffer + q) !=
                piece) {
                CloseSaveFile();
                FailRun(kExitWriteFile, "Unable to write to disk\n");
            }
        }
    }
    ProgressReadingFlash(kProgressEnd, flashInfo.romSize);

    // The backup is on the disk before anything can erase the flash: after a
    // power cut during the update a copy still in a cache would be lost.
    if (!FlushFileToDisk(saveFile)) {
        CloseSaveFile();
        FailRun(kExitWriteFile, "Unable to write to disk\n");
    }
    if (!CloseSaveFile())
        FailRun(kExitWriteFile, "Unable to write to disk\n");
}

void ReadFlashIntoImage(void)
{
    ProgressReadingFlash(kProgressStart, FirstBlockAddress());
    for (uint16_t i = 0; i < BlockCount(); i++) {
        BlockEntry block = BlockAt(i);
        ReadBlock(block);
        uint8_t *destination = imageBuffers.romImage + (block.address - flashInfo.romBase);
        for (uint32_t q = 0; q < block.size; q += kFileChunkSize) {
            uint32_t piece = ChunkLength(block.size, q);
            memcpy(destination + q, imageBuffers.transferBuffer + q, piece);
        }
    }
    ProgressReadingFlash(kProgressEnd, flashInfo.romSize);
}
