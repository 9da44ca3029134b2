// How the runtime reads a file name: the volume it lies on and its path
// there, the way the EFI shell would read it.
#ifndef KTQI_EFI_FILENAME_H
#define KTQI_EFI_FILENAME_H

#include <stddef.h>
#include <stdint.h>

enum { kMaxMappingLength = 32, kMaxPathLength = 512 };

struct VolumePath {
    // "FS0:" and the like; empty for the volume the program was loaded from.
    uint16_t mapping[kMaxMappingLength];
    // From the volume's root, with backslashes only.
    uint16_t path[kMaxPathLength];
};

// name: "fs0:\dir\file" names a mapped volume; "\dir\file" the root of the
// current directory's volume; anything else is relative to the current
// directory. A slash counts as a backslash. currentDirectory is the shell's
// ("FS0:\dir"), or null when it gives none: then names are taken from the
// root of the program's own volume. False when the result does not fit.
bool ResolveFileName(const char *name, const uint16_t *currentDirectory, VolumePath *out);

#endif
