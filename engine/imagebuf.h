// The engine's two working buffers: the RomImage (offset k stands for flash
// address romBase + k) and the TransferBuffer (one flash block or one file
// chunk at a time).
#ifndef KTQI_ENGINE_IMAGEBUF_H
#define KTQI_ENGINE_IMAGEBUF_H

#include <stdint.h>

// File data, and every copy between the buffers, moves in chunks of this
// size; the last chunk of a range is shorter.
const uint32_t kFileChunkSize = 4096;

// The length of the chunk at position of a range of total bytes.
inline uint32_t ChunkLength(uint32_t total, uint32_t position)
{
    return total - position < kFileChunkSize ? total - position : kFileChunkSize;
}

struct ImageBuffers {
    uint8_t *romImage;        // romSize bytes
    uint8_t *transferBuffer;  // the largest block size, at least one file chunk
};

extern ImageBuffers imageBuffers;

// The base of every pass's progress percentage: the first block's address.
uint32_t FirstBlockAddress(void);

#endif
