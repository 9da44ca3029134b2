#include "engine/romread.h"

#include <string.h>

#include "engine/engine.h"
#include "engine/filewords.h"
#include "engine/imagebuf.h"
#include "engine/noncrit.h"
#include "flash/biosinfo.h"
#include "frontend/console.h"
#include "frontend/exitcode.h"
#include "frontend/exitrun.h"
#include "frontend/runconfig.h"
#include "hwaccess/hwaccess.h"

FILE *inputFile;
FileReadState fileReadState;

namespace {

const char *const kContinuationExtensions[kPieceMaxCount] = {".001", ".002", ".003", ".004", ".005",
                                                             ".006", ".007", ".008", ".009"};
enum { kExtensionLength = 4 };

// The name opened is the one the read starts from, and the pieces that may
// follow are named after it.
bool OpenInputFile(const char *name)
{
    CloseInputFile();
    FileReadState *state = &fileReadState;
    strncpy(state->currentName, name, sizeof state->currentName - 1);
    state->currentName[sizeof state->currentName - 1] = '\0';
    inputFile = fopen(name, "rb");
    return inputFile != nullptr;
}

[[noreturn]] void FailDiskRead(void)
{
    FailRun(kExitReadFile, "Unable to read from disk\n");
}

// Index of the continuation ending that name carries, or -1.
int ContinuationIndex(const char *name)
{
    size_t length = strlen(name);
    if (length < kExtensionLength)
        return -1;
    for (int i = 0; i < kPieceMaxCount; i++)
        if (strcmp(name + length - kExtensionLength, kContinuationExtensions[i]) == 0)
            return i;
    return -1;
}

bool OpenNextDisk(void)
{
    FileReadState *state = &fileReadState;
    CloseInputFile();

    // ".009" has no successor, and a name that does not fit the piece-name
    // buffer cannot be continued: both end the read instead of guessing.
    int index = ContinuationIndex(state->currentName);
    size_t length = strlen(state->currentName);
    if (index < 0 || index + 1 >= kPieceMaxCount || length + 1 > kPieceNameSize)
        return false;

    char nextName[kPieceNameSize];
    memcpy(nextName, state->currentName, length - kExtensionLength);
    memcpy(nextName + length - kExtensionLength, kContinuationExtensions[index + 1],
           kExtensionLength + 1);

    char prompt[40];
    snprintf(prompt, sizeof prompt, "Insert BIOS Flash disk %d \r", state->diskNumber);
    for (;;) {
        PrintMessage(prompt);
        // The key only paces the disk change: the piece may be there without
        // one. Once input has ended and the piece is not there, no disk can
        // be changed any more: give up rather than prompt for ever.
        bool inputEnded = WaitKey() < 0;
        memcpy(state->currentName, nextName, length + 1);
        inputFile = fopen(state->currentName, "rb");
        if (inputFile != nullptr)
            break;
        if (inputEnded)
            return false;
    }

    state->pieceStart = state->fileBytesTotal;
    state->diskNumber++;
    state->latestPieceSize = GetFileSize(inputFile);
    state->fileBytesTotal += state->latestPieceSize;
    return state->fileBytesTotal <= flashInfo.romSize &&
           state->fileBytesTotal >= state->latestPieceSize;
}

}  // namespace

bool OpenRomFile(void)
{
    return OpenInputFile(runConfig.romFileName);
}

bool OpenDiagFile(void)
{
    return OpenInputFile(runConfig.diagFileName);
}

bool CloseInputFile(void)
{
    if (inputFile != nullptr) {
        fclose(inputFile);
        inputFile = nullptr;
    }
    return true;
}

void ReadInputFileIntoImage(void)
{
    FileReadState *state = &fileReadState;
    const uint32_t romSize = flashInfo.romSize;
    uint8_t *const buffer = imageBuffers.transferBuffer;

    state->fileBytesTotal = GetFileSize(inputFile);
    state->latestPieceSize = 0;
    state->pieceStart = 0;
    state->diskNumber = 2;

    ProgressReadingFile(kProgressStart, 0);
    uint32_t len = kFileChunkSize;
    for (uint32_t p = 0; p < romSize; p += len) {
        ProgressReadingFile(p, romSize);
        if (len > romSize - p)
            len = romSize - p;

        // Positioned by the real sizes of the pieces opened so far, so that
        // pieces of unequal size still join up byte for byte.
        uint32_t f = p - state->pieceStart;
        uint32_t got = ReadFileWords(inputFile, f, len, buffer);
        if (got != len) {
            // The missing bytes start the next piece only when this piece
            // ended right behind the bytes read; a piece that ends inside a
            // word would otherwise shift everything after it. It is refused
            // once the next disk has been asked for, as any other piece
            // that cannot go on.
            uint32_t pieceSize = state->fileBytesTotal - state->pieceStart;
            bool bytesLeftBehind = f + got != pieceSize;
            if (!OpenNextDisk() || bytesLeftBehind)
                FailDiskRead();
            if (ReadFileWords(inputFile, 0, len - got, buffer + got) != len - got)
                FailDiskRead();
        }

        if (runConfig.nonCriticalOnly || runConfig.skipNonCritical)
            ScanNonCriticalBlocks(buffer, len, p);
        memcpy(imageBuffers.romImage + p, buffer, len);
    }
    FinishNonCriticalScan();
    ProgressReadingFile(kProgressEnd, romSize);
    CloseInputFile();
}
