// File names of the program on the EFI volumes.
#ifndef KTQI_EFI_VOLUME_H
#define KTQI_EFI_VOLUME_H

#include "platform/efi/runtime/efienv.h"

// Opens the named file with the EFI file mode. A slash counts as a
// backslash. "fs0:\dir\name" names a file on a mapped volume; other names
// are taken relative to the shell's current directory, or to the root of the
// volume the program was loaded from when the shell gives none. Null when the
// file cannot be opened.
EFI_FILE_HANDLE OpenNamedFile(const char *name, UINT64 mode);

#endif
