// The non-critical blocks that a ROM or diagnostic image marks with
// "VRXNCBLK" headers, and the test that /k and /c apply to each block.
#ifndef KTQI_ENGINE_NONCRIT_H
#define KTQI_ENGINE_NONCRIT_H

#include <stdint.h>

enum { kMaxNonCritical = 7 };

struct NonCriticalEntry {
    uint32_t start;  // RomImage offset of the header
    uint32_t size;
};

// Lives for the whole run and is never cleared: a second file read of the
// same run appends to it.
struct NonCriticalList {
    NonCriticalEntry entries[kMaxNonCritical];
    uint8_t count;
    // A header in the last 8 bytes of a chunk has its size in the chunk that
    // follows; pendingSize marks the last entry as waiting for it, at
    // pendingOffset of that chunk. A size split across two chunks cannot
    // happen with whole-kilobyte chunks and is left at 0.
    bool pendingSize;
    uint32_t pendingOffset;
};

extern NonCriticalList nonCriticalList;

// chunk: the file bytes of RomImage offsets position to position + length.
void ScanNonCriticalBlocks(const uint8_t *chunk, uint32_t length, uint32_t position);
// Ends a file's scan: a size that would lie beyond the image stays 0.
void FinishNonCriticalScan(void);
bool InNonCriticalBlock(uint32_t offset);

#endif
