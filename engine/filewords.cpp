#include "engine/filewords.h"

uint32_t GetFileSize(FILE *file)
{
    long here = ftell(file);
    if (here < 0 || fseek(file, 0, SEEK_END) != 0)
        return 0;
    long end = ftell(file);
    fseek(file, here, SEEK_SET);
    if (end < 0)
        return 0;
    // A file too large for 32 bits can never be a ROM image; keep it too large.
    if (static_cast<unsigned long>(end) > 0xFFFFFFFFul)
        return 0xFFFFFFFFu;
    return static_cast<uint32_t>(end);
}

uint32_t ReadFileWords(FILE *file, uint32_t offset, uint32_t length, void *buffer)
{
    if (fseek(file, static_cast<long>(offset), SEEK_SET) != 0)
        return 0;
    return static_cast<uint32_t>(fread(buffer, 4, length / 4, file)) * 4;
}

uint32_t WriteFileWords(FILE *file, uint32_t offset, uint32_t length, const void *buffer)
{
    if (fseek(file, static_cast<long>(offset), SEEK_SET) != 0)
        return 0;
    return static_cast<uint32_t>(fwrite(buffer, 4, length / 4, file)) * 4;
}
