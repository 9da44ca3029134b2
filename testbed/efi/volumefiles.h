// Whole-file reads and writes on the driver's own FAT volume.
#ifndef KTQI_TESTBED_EFI_VOLUMEFILES_H
#define KTQI_TESTBED_EFI_VOLUMEFILES_H

#include <stdint.h>

#include "testbed/efi/efiheaders.h"

// The root directory of the volume the image was loaded from, or null.
EFI_FILE_HANDLE OpenImageVolume(EFI_HANDLE image);

// path: directory + "\" + name, cut to the buffer.
void JoinPath(CHAR16 *path, UINTN size, const CHAR16 *directory, const char *name);

// Whether path names a directory on the volume.
bool DirectoryExists(EFI_FILE_HANDLE root, const CHAR16 *path);

enum FileReadResult { kFileMissing, kFileRead, kFileFailed };

// Reads the whole file into pool memory (one spare byte for a terminator);
// the caller frees *data with FreePool.
FileReadResult ReadWholeFile(EFI_FILE_HANDLE root, const CHAR16 *path, uint8_t **data,
                             uint32_t *length);

// Reads the file straight into buffer when it holds exactly capacity bytes
// (a copy in between costs a run more than the read); *length is the file's
// size either way, so a file of another size is kFileRead, unread.
FileReadResult ReadFileInto(EFI_FILE_HANDLE root, const CHAR16 *path, uint8_t *buffer,
                            uint32_t capacity, uint32_t *length);

// Replaces the file's contents; 1 on success.
int WriteWholeFile(EFI_FILE_HANDLE root, const CHAR16 *path, const void *data, uint32_t length);

#endif
