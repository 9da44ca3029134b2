// The gnu-efi headers for the C++ parts of the test driver and its control
// application: they declare C functions and must not be name-mangled.
#ifndef KTQI_TESTBED_EFI_EFIHEADERS_H
#define KTQI_TESTBED_EFI_EFIHEADERS_H

extern "C" {
#include <efi.h>
#include <efilib.h>
}

// UCS-2 text for gnu-efi calls: with -fshort-wchar a wide literal has the
// layout of CHAR16, but C++ keeps the types apart.
inline CHAR16 *Ucs2(const wchar_t *text)
{
    return (CHAR16 *)text;
}

#endif
