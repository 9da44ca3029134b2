// /dev/mem as the kernels that distributions ship serve it (built with
// STRICT_DEVMEM): a page is read as it is, read as zeros, or refused, by
// what the machine's memory map says of it.
#ifndef KTQI_VPC_DEVMEM_H
#define KTQI_VPC_DEVMEM_H

#include <stddef.h>
#include <stdint.h>

// The answers of the kernel's devmem_is_allowed, in its own numbers.
enum DevMemPage {
    kDevMemRefused = 0,  // RAM above 1 MB: reads and mappings fail (EPERM)
    kDevMemOpen = 1,     // no RAM (firmware areas), or the low page the kernel reserves
    kDevMemZeros = 2     // RAM below 1 MB: reads show zeros, mappings reach it
};

DevMemPage DevMemPageAt(uint64_t address);

// What a read (or a mapping) of length bytes from address meets: refused
// when any page is, zeros when any page reads as zeros, open otherwise.
DevMemPage DevMemRange(uint64_t address, uint64_t length);

// vpc's own filter, inherited by the program: every i386 read and mapping
// of a file stops for the tracer (which lets through all but those of
// /dev/mem); vpc's own 64-bit calls run as before. 0 with error on failure.
int TrapDevMemReads(char *error, size_t errorSize);

#endif
