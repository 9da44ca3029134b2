// vpc runs only 32-bit x86 programs: their system calls are the ones the
// filter knows and their port writes are the ones it decodes.
#ifndef KTQI_VPC_ELFCHECK_H
#define KTQI_VPC_ELFCHECK_H

#include <stddef.h>

// 1 when path is a 32-bit x86 ELF executable; else 0 with the reason.
int IsElf32X86(const char *path, char *error, size_t errorSize);

#endif
