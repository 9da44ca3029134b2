/*
 * Keeps the two console streams and a fixed table of file streams, and sends output to whichever a
 * stream stands for. StreamWrite passes file data straight to the volume, while stdout gathers
 * text in its buffer until it is full or flushed. A file slot is taken by AllocateFileStream and
 * given back by ReleaseFileStream; inUse alone tells whether it is free.
 */
#include "platform/efi/runtime/stream.h"

#include <string.h>

#include "platform/efi/runtime/console.h"

namespace {

RuntimeStream consoleOut = {true, true, true, nullptr, 0, {}};
RuntimeStream consoleError = {true, true, false, nullptr, 0, {}};
RuntimeStream fileStreams[kMaxFileStreams];

void FlushConsole(RuntimeStream *stream)
{
    if (stream->used == 0)
        return;
    WriteConsole(stream->buffer, stream->used);
    stream->used = 0;
}

}  // namespace

FILE *stdout = &consoleOut;
FILE *stderr = &consoleError;

size_t StreamWrite(FILE *stream, const char *data, size_t length)
{
    if (!stream || !stream->inUse)
        return 0;
    if (!stream->console) {
        UINTN size = length;
        // Write replaces size with the number of bytes written.
        EFI_STATUS status = stream->file->Write(stream->file, &size, (void *)data);
        return EFI_ERROR(status) ? 0 : size;
    }
    if (!stream->buffered) {
        // What stdout holds was printed first and must appear first.
        FlushConsole(&consoleOut);
        WriteConsole(data, length);
        return length;
    }
    for (size_t done = 0; done < length;) {
        // Never 0, because a full buffer is flushed at once below. With 500 bytes held, a write of
        // 30 puts in 12, flushes, then stores 18.
        size_t room = kStreamBufferSize - stream->used;
        size_t part = length - done < room ? length - done : room;
        memcpy(stream->buffer + stream->used, data + done, part);
        stream->used += part;
        done += part;
        if (stream->used == kStreamBufferSize)
            FlushConsole(stream);
    }
    return length;
}

int fflush(FILE *stream)
{
    if (!stream) {
        FlushConsole(&consoleOut);
        for (RuntimeStream &file : fileStreams)
            if (file.inUse)
                file.file->Flush(file.file);
        return 0;
    }
    if (!stream->inUse)
        return EOF;
    if (stream->console) {
        FlushConsole(stream);
        return 0;
    }
    return EFI_ERROR(stream->file->Flush(stream->file)) ? EOF : 0;
}

FILE *AllocateFileStream(EFI_FILE_HANDLE file)
{
    for (RuntimeStream &stream : fileStreams) {
        if (!stream.inUse) {
            stream.inUse = true;
            stream.console = false;
            stream.buffered = false;
            stream.file = file;
            stream.used = 0;
            return &stream;
        }
    }
    return nullptr;
}

// Only frees the slot; the caller closes the file handle.
void ReleaseFileStream(FILE *stream)
{
    stream->inUse = false;
    stream->file = nullptr;
}

void CloseAllStreams(void)
{
    // stderr needs no flush, as it holds nothing back.
    FlushConsole(&consoleOut);
    for (RuntimeStream &stream : fileStreams)
        if (stream.inUse)
            fclose(&stream);
}
