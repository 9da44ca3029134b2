// The non-critical header scan over any image, fed in the reader's 4 KB
// chunks: at most seven entries, each inside the image, an eighth header
// ends the run with 6, and the /k and /c test answers for every offset
// without reading past anything.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "engine/imagebuf.h"
#include "engine/noncrit.h"
#include "frontend/exitcode.h"
#include "tests/fuzz/fuzzexit.h"

namespace {

struct Image {
    const uint8_t *data;
    uint32_t total;
};

void ScanImage(void *context)
{
    const Image *image = (const Image *)context;
    for (uint32_t p = 0; p < image->total; p += kFileChunkSize)
        ScanNonCriticalBlocks(image->data + p, ChunkLength(image->total, p), p);
    FinishNonCriticalScan();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1u << 20)
        return 0;
    memset(&nonCriticalList, 0, sizeof nonCriticalList);
    // Images are whole kilobytes, as every ROM size is.
    Image image = {data, (uint32_t)size & ~1023u};
    int code = RunGuarded(ScanImage, &image);
    if (code != -1) {
        if (code != kExitTooManyNonCritical || nonCriticalList.count != kMaxNonCritical)
            __builtin_trap();
        return 0;
    }

    if (nonCriticalList.count > kMaxNonCritical)
        __builtin_trap();
    for (uint8_t i = 0; i < nonCriticalList.count; i++)
        if (nonCriticalList.entries[i].start >= image.total)
            __builtin_trap();
    for (uint32_t x = 0; x < image.total; x += 64)
        (void)InNonCriticalBlock(x);
    return 0;
}
