// The printf family of the runtime.
#include <stdio.h>

#include "platform/efi/runtime/formatter.h"
#include "platform/efi/runtime/stream.h"

namespace {

// Collects formatted text in pieces so that a stream sees few writes.
struct StreamSink {
    FILE *stream;
    size_t used;
    // Stays set once any piece was written short, and makes vfprintf return -1.
    bool failed;
    char piece[128];
};

// Empties the piece even after a failed write, so that formatting can run on to the end.
void FlushPiece(StreamSink *sink)
{
    if (sink->used && StreamWrite(sink->stream, sink->piece, sink->used) != sink->used)
        sink->failed = true;
    sink->used = 0;
}

void PutToStream(void *context, char c)
{
    StreamSink *sink = (StreamSink *)context;
    sink->piece[sink->used++] = c;
    // Flushing as soon as the piece is full keeps room for the next character.
    if (sink->used == sizeof sink->piece)
        FlushPiece(sink);
}

struct BufferSink {
    char *buffer;
    size_t size;
    // Counts all characters produced, including those that did not fit.
    size_t used;
};

void PutToBuffer(void *context, char c)
{
    BufferSink *sink = (BufferSink *)context;
    // The last byte is kept for the terminating zero: with size 4, only the first 3 characters are
    // stored. With size 0 nothing is.
    if (sink->used + 1 < sink->size)
        sink->buffer[sink->used] = c;
    sink->used++;
}

}  // namespace

int vfprintf(FILE *stream, const char *format, va_list args)
{
    StreamSink sink;
    sink.stream = stream;
    sink.used = 0;
    sink.failed = false;
    int count = FormatText(PutToStream, &sink, format, args);
    // Writes the rest, which the sink holds back until a piece is full; it must come before failed
    // is read.
    FlushPiece(&sink);
    return sink.failed ? -1 : count;
}

int fprintf(FILE *stream, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int count = vfprintf(stream, format, args);
    va_end(args);
    return count;
}

int vprintf(const char *format, va_list args)
{
    return vfprintf(stdout, format, args);
}

int printf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int count = vfprintf(stdout, format, args);
    va_end(args);
    return count;
}

int vsnprintf(char *buffer, size_t size, const char *format, va_list args)
{
    BufferSink sink = {buffer, size, 0};
    int count = FormatText(PutToBuffer, &sink, format, args);
    // The zero goes behind the text or, when that was cut, into the last byte. The return value is
    // still the full length, so a result of size or more tells the caller of the cut.
    if (size > 0)
        buffer[sink.used < size ? sink.used : size - 1] = 0;
    return count;
}

int snprintf(char *buffer, size_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int count = vsnprintf(buffer, size, format, args);
    va_end(args);
    return count;
}

int fputs(const char *text, FILE *stream)
{
    size_t length = 0;
    while (text[length])
        length++;
    return StreamWrite(stream, text, length) == length ? 0 : EOF;
}
