// The runtime's streams: stdout and stderr on the EFI console, and a few
// file streams on EFI volumes.
#ifndef KTQI_EFI_STREAM_H
#define KTQI_EFI_STREAM_H

#include <stdio.h>

#include "platform/efi/runtime/efienv.h"

enum { kStreamBufferSize = 512, kMaxFileStreams = 8 };

struct RuntimeStream {
    bool inUse;
    bool console;
    // stdout holds its output until it is flushed or full; stderr and the
    // file streams write at once.
    bool buffered;
    EFI_FILE_HANDLE file;
    size_t used;
    char buffer[kStreamBufferSize];
};

// Writes length bytes; returns how many reached the stream.
size_t StreamWrite(FILE *stream, const char *data, size_t length);

// A free file stream, marked in use, or null when all are taken.
FILE *AllocateFileStream(EFI_FILE_HANDLE file);
void ReleaseFileStream(FILE *stream);

// Flushes the console streams and closes every open file stream.
void CloseAllStreams(void);

#endif
