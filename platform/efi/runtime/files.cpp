// File streams on EFI volumes: byte for byte, unbuffered, no conversion of
// line ends in any mode.
#include <stdio.h>

#include "platform/efi/runtime/stream.h"
#include "platform/efi/runtime/volume.h"

extern "C" {
#include <efilib.h>
}

namespace {

// Errs on the side of refusal: when the file's information cannot be read, it reports a directory
// and fopen gives the file up.
bool IsDirectory(EFI_FILE_HANDLE file)
{
    EFI_FILE_INFO *info = LibFileInfo(file);
    if (!info)
        return true;
    bool directory = (info->Attribute & EFI_FILE_DIRECTORY) != 0;
    FreePool(info);
    return directory;
}

// "w" modes start from an empty file whether or not it existed.
bool Truncate(EFI_FILE_HANDLE file)
{
    EFI_FILE_INFO *info = LibFileInfo(file);
    if (!info)
        return false;
    bool done = true;
    // A file that is already empty, such as one just created, is left alone and counts as done.
    if (info->FileSize != 0) {
        // Only the size changes; the other fields go back as they were read.
        info->FileSize = 0;
        done = !EFI_ERROR(file->SetInfo(file, &GenericFileInfo, info->Size, info));
    }
    FreePool(info);
    return done;
}

}  // namespace

// Only modes starting with r or w are served, and letters other than + after the first are
// ignored. The handle belongs to this function until a stream takes it, so each failure after the
// open closes it.
FILE *fopen(const char *name, const char *mode)
{
    bool update = false;
    for (const char *m = mode + 1; *m; m++)
        if (*m == '+')
            update = true;
    UINT64 fileMode;
    // Reading is asked for even in w modes, because EFI opens a file for writing only together
    // with reading.
    if (mode[0] == 'r')
        fileMode = EFI_FILE_MODE_READ | (update ? EFI_FILE_MODE_WRITE : 0);
    else if (mode[0] == 'w')
        fileMode = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE;
    else
        return nullptr;

    EFI_FILE_HANDLE file = OpenNamedFile(name, fileMode);
    if (!file)
        return nullptr;
    if (IsDirectory(file) || (mode[0] == 'w' && !Truncate(file))) {
        file->Close(file);
        return nullptr;
    }
    FILE *stream = AllocateFileStream(file);
    if (!stream)
        file->Close(file);
    return stream;
}

int fclose(FILE *stream)
{
    if (!stream || !stream->inUse || stream->console)
        return EOF;
    // Releasing the stream clears its file, so the handle is saved first. The slot is free again
    // even when Close fails.
    EFI_FILE_HANDLE file = stream->file;
    ReleaseFileStream(stream);
    return EFI_ERROR(file->Close(file)) ? EOF : 0;
}

int fseeko(FILE *stream, off_t offset, int origin)
{
    if (!stream || !stream->inUse || stream->console)
        return -1;
    EFI_FILE_HANDLE file = stream->file;
    UINT64 base = 0;
    if (origin == SEEK_CUR) {
        if (EFI_ERROR(file->GetPosition(file, &base)))
            return -1;
    } else if (origin == SEEK_END) {
        // Position all ones moves to the end of the file.
        if (EFI_ERROR(file->SetPosition(file, ~(UINT64)0)) ||
            EFI_ERROR(file->GetPosition(file, &base)))
            return -1;
    } else if (origin != SEEK_SET) {
        return -1;
    }
    // Refuses a target before the start of the file. The magnitude is formed unsigned because the
    // lowest off_t has no positive counterpart.
    if (offset < 0 && (UINT64)0 - (UINT64)offset > base)
        return -1;
    // A negative offset works by wrapping: base 10 and offset -4 give 10 + (2^64 - 4), which is 6.
    UINT64 target = base + (UINT64)offset;
    return EFI_ERROR(file->SetPosition(file, target)) ? -1 : 0;
}

off_t ftello(FILE *stream)
{
    if (!stream || !stream->inUse || stream->console)
        return -1;
    UINT64 position = 0;
    if (EFI_ERROR(stream->file->GetPosition(stream->file, &position)))
        return -1;
    // A larger position would turn negative as off_t and look like an error.
    if (position > (UINT64)(~0ull >> 1))
        return -1;
    return (off_t)position;
}

size_t fread(void *buffer, size_t size, size_t count, FILE *stream)
{
    if (!stream || !stream->inUse || stream->console || size == 0 || count == 0)
        return 0;
    // Keeps size * count from overflowing.
    if (count > (size_t)-1 / size)
        return 0;
    size_t wanted = size * count;
    size_t done = 0;
    while (done < wanted) {
        // Read takes the room left in part and replaces it with the bytes delivered; 0 means the
        // end of the file.
        UINTN part = wanted - done;
        EFI_STATUS status = stream->file->Read(stream->file, &part, (char *)buffer + done);
        if (EFI_ERROR(status) || part == 0)
            break;
        done += part;
    }
    // Only whole items count: 10 bytes read with size 4 return 2, though the file position has
    // moved by 10.
    return done / size;
}

size_t fwrite(const void *buffer, size_t size, size_t count, FILE *stream)
{
    if (!stream || size == 0 || count == 0)
        return 0;
    if (count > (size_t)-1 / size)
        return 0;
    return StreamWrite(stream, (const char *)buffer, size * count) / size;
}
