#include "engine/filewords.h"

// A piece of 2 GB or more must count with its real size, so every file
// position is taken in 64 bits, whatever the width of long.
static_assert(sizeof(off_t) >= 8, "file positions must be 64-bit");

uint32_t GetFileSize(FILE *file)
{
    // A size that cannot be learnt counts as too large: a piece that cannot
    // be counted is refused rather than read on trust.
    off_t here = ftello(file);
    if (here < 0 || fseeko(file, 0, SEEK_END) != 0)
        return 0xFFFFFFFFu;
    off_t end = ftello(file);
    fseeko(file, here, SEEK_SET);
    // A file too large for 32 bits can never be a ROM image; keep it too large.
    if (end < 0 || (unsigned long long)end > 0xFFFFFFFFull)
        return 0xFFFFFFFFu;
    return (uint32_t)end;
}

uint32_t ReadFileWords(FILE *file, uint32_t offset, uint32_t length, void *buffer)
{
    if (fseeko(file, (off_t)offset, SEEK_SET) != 0)
        return 0;
    return (uint32_t)fread(buffer, 4, length / 4, file) * 4;
}

uint32_t WriteFileWords(FILE *file, uint32_t offset, uint32_t length, const void *buffer)
{
    if (fseeko(file, (off_t)offset, SEEK_SET) != 0)
        return 0;
    return (uint32_t)fwrite(buffer, 4, length / 4, file) * 4;
}
