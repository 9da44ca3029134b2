// File access in whole 32-bit words: every read and write moves items of 4
// bytes, so a length that is not a multiple of 4 loses its last 1 to 3 bytes.
#ifndef KTQI_ENGINE_FILEWORDS_H
#define KTQI_ENGINE_FILEWORDS_H

#include <stdint.h>
#include <stdio.h>

// The size of the file, or 0xFFFFFFFF when it cannot be learnt or does not
// fit in 32 bits; the file position is left where it was.
uint32_t GetFileSize(FILE *file);

// Both return the number of bytes moved: items moved x 4.
uint32_t ReadFileWords(FILE *file, uint32_t offset, uint32_t length, void *buffer);
uint32_t WriteFileWords(FILE *file, uint32_t offset, uint32_t length, const void *buffer);

#endif
