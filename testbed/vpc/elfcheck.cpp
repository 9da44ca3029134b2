/*
 * Reads one ELF header from the start of the file and refuses at the first mismatch, with a
 * message of its own for each kind.
 */
#include "testbed/vpc/elfcheck.h"

#include <elf.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

int IsElf32X86(const char *path, char *error, size_t errorSize)
{
    FILE *file = fopen(path, "rb");
    if (!file) {
        snprintf(error, errorSize, "cannot open %s: %s", path, strerror(errno));
        return 0;
    }
    Elf32_Ehdr header;
    size_t got = fread(&header, 1, sizeof header, file);
    fclose(file);
    // A short file may fill only part of header, so each test looks only at bytes that got covers;
    // e_machine has to wait for the full size.
    if (got < EI_NIDENT || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
        snprintf(error, errorSize, "%s is not an ELF program", path);
        return 0;
    }
    if (header.e_ident[EI_CLASS] != ELFCLASS32) {
        snprintf(error, errorSize, "%s is not a 32-bit program; vpc runs only 32-bit x86 programs",
                 path);
        return 0;
    }
    if (got < sizeof header || header.e_machine != EM_386 ||
        header.e_ident[EI_DATA] != ELFDATA2LSB) {
        snprintf(error, errorSize, "%s is not an x86 program", path);
        return 0;
    }
    return 1;
}
