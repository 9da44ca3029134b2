// The split-file reader on any set of pieces, sizes and key presses: a read
// that completes holds exactly the pieces' bytes in order, and one that does
// not ends with 49.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "engine/engine.h"
#include "engine/imagebuf.h"
#include "engine/romread.h"
#include "flash/biosinfo.h"
#include "frontend/exitcode.h"
#include "frontend/runconfig.h"
#include "tests/fuzz/fuzzexit.h"

namespace {

enum { kMaxRomKb = 16, kMaxPieces = 4, kMaxRom = kMaxRomKb * 1024 };

const RunConfig kDefaults = runConfig;
uint8_t romImage[kMaxRom];
uint8_t transferBuffer[kFileChunkSize];
uint8_t joined[kMaxPieces * (kMaxRom + 8)];

void ReadBody(void *)
{
    ReadInputFileIntoImage();
}

// Standard input with exactly keys bytes, then its end.
void SupplyKeys(unsigned keys)
{
    int ends[2];
    if (pipe(ends) != 0)
        abort();
    for (unsigned i = 0; i < keys; i++)
        if (write(ends[1], "k", 1) != 1)
            abort();
    close(ends[1]);
    dup2(ends[0], 0);
    close(ends[0]);
}

char directory[] = "/tmp/ktqi-fuzz-pieces-XXXXXX";

// The pieces live only as long as the fuzzer.
void RemoveDirectory(void)
{
    for (unsigned i = 0; i < kMaxPieces; i++) {
        char name[16];
        snprintf(name, sizeof name, "img.%03u", i + 1);
        unlink(name);
    }
    rmdir(directory);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (mkdtemp(directory) == nullptr || chdir(directory) != 0)
        abort();
    atexit(RemoveDirectory);
    return 0;
}

// Input: ROM kilobytes, piece count, key count, a 16-bit size per piece,
// then the content, repeated as needed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3 + 2 * kMaxPieces + 1)
        return 0;
    const uint32_t romSize = (1u + data[0] % kMaxRomKb) * 1024u;
    const unsigned pieces = 1u + data[1] % kMaxPieces;
    const unsigned keys = data[2] % (kMaxPieces + 2);
    const uint8_t *content = data + 3 + 2 * kMaxPieces;
    const size_t contentSize = size - (3 + 2 * kMaxPieces);

    size_t joinedSize = 0;
    for (unsigned i = 0; i < kMaxPieces; i++) {
        char name[16];
        snprintf(name, sizeof name, "img.%03u", i + 1);
        unlink(name);
        if (i >= pieces)
            continue;
        uint32_t pieceSize = (data[3 + 2 * i] | data[4 + 2 * i] << 8) % (romSize + 8);
        FILE *piece = fopen(name, "wb");
        if (piece == nullptr)
            abort();
        for (uint32_t k = 0; k < pieceSize; k++) {
            uint8_t byte = content[(joinedSize + k) % contentSize];
            joined[joinedSize + k] = byte;
            fputc(byte, piece);
        }
        fclose(piece);
        joinedSize += pieceSize;
    }
    SupplyKeys(keys);

    runConfig = kDefaults;
    strcpy(runConfig.romFileName, "img.001");
    memset(&fileReadState, 0, sizeof fileReadState);
    flashInfo.romSize = romSize;
    imageBuffers.romImage = romImage;
    imageBuffers.transferBuffer = transferBuffer;
    memset(romImage, 0, sizeof romImage);

    if (!OpenRomFile())
        abort();
    int code = RunGuarded(ReadBody, nullptr);
    if (code == -1) {
        if (joinedSize < romSize || memcmp(romImage, joined, romSize) != 0)
            __builtin_trap();
    } else if (code != kExitReadFile) {
        __builtin_trap();
    }
    CloseInputFile();
    return 0;
}
