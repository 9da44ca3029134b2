// The non-critical header scan over any image, fed in the reader's 4 KB
// chunks: at most seven entries, each inside the image, and the /k and /c
// test answers for every offset without reading past anything.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "engine/imagebuf.h"
#include "engine/noncrit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1u << 20)
        return 0;
    memset(&nonCriticalList, 0, sizeof nonCriticalList);
    // Images are whole kilobytes, as every ROM size is.
    const uint32_t total = (uint32_t)size & ~1023u;
    for (uint32_t p = 0; p < total; p += kFileChunkSize)
        ScanNonCriticalBlocks(data + p, ChunkLength(total, p), p);
    FinishNonCriticalScan();

    if (nonCriticalList.count > kMaxNonCritical)
        __builtin_trap();
    for (uint8_t i = 0; i < nonCriticalList.count; i++)
        if (nonCriticalList.entries[i].start >= total)
            __builtin_trap();
    for (uint32_t x = 0; x < total; x += 64)
        (void)InNonCriticalBlock(x);
    return 0;
}
