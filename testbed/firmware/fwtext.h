// Bounded text building and small string helpers for the firmware model,
// which may call no library functions: it also runs inside an EFI driver.
#ifndef KTQI_TESTBED_FWTEXT_H
#define KTQI_TESTBED_FWTEXT_H

#include <stdint.h>

struct FwText {
    char *buffer;
    uint32_t size;  // capacity including the terminator
    uint32_t length;
    bool overflow;  // something did not fit; the text is cut
};

// Starts an empty text in buffer (size may be 0: everything then overflows).
void FwTextStart(FwText *text, char *buffer, uint32_t size);
void FwTextChar(FwText *text, char c);
void FwTextString(FwText *text, const char *s);
// At most count characters of s (stops early at a terminator).
void FwTextSpan(FwText *text, const char *s, uint32_t count);
void FwTextDecimal(FwText *text, uint32_t value);
// Upper-case hex, at least digits digits, with a "0x" prefix when prefix.
void FwTextHex(FwText *text, uint32_t value, uint32_t digits, bool prefix);

uint32_t FwStringLength(const char *s);
bool FwStringsEqual(const char *a, const char *b);
void FwCopyBytes(void *destination, const void *source, uint32_t length);
void FwFillBytes(void *destination, uint8_t value, uint32_t length);

#endif
