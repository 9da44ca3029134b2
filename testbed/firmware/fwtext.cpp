/*
 * Appends characters, strings and numbers to a caller's buffer, and supplies the string and byte
 * loops that would otherwise come from the C library. The appending functions all end in
 * FwTextChar, which checks the capacity and keeps the text terminated, so FwTextStart must run
 * first.
 */
#include "testbed/firmware/fwtext.h"

void FwTextStart(FwText *text, char *buffer, uint32_t size)
{
    text->buffer = buffer;
    text->size = size;
    text->length = 0;
    text->overflow = false;
    if (size > 0) {
        buffer[0] = '\0';
    }
}

void FwTextChar(FwText *text, char c)
{
    // Length stops at size - 1, so once a character fails, later ones fail too and the kept text
    // is a plain prefix: size 4 keeps "abc" of "abcde".
    if (text->length + 1 >= text->size) {
        text->overflow = true;
        return;
    }
    text->buffer[text->length++] = c;
    text->buffer[text->length] = '\0';
}

void FwTextString(FwText *text, const char *s)
{
    while (*s != '\0') {
        FwTextChar(text, *s++);
    }
}

void FwTextSpan(FwText *text, const char *s, uint32_t count)
{
    for (uint32_t i = 0; i < count && s[i] != '\0'; i++) {
        FwTextChar(text, s[i]);
    }
}

void FwTextDecimal(FwText *text, uint32_t value)
{
    // Ten digits hold the largest 32-bit value, 4294967295; the do-while gives zero its one digit.
    char digits[10];
    uint32_t n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) {
        FwTextChar(text, digits[--n]);
    }
}

void FwTextHex(FwText *text, uint32_t value, uint32_t digits, bool prefix)
{
    static const char kHexDigits[] = "0123456789ABCDEF";
    if (prefix) {
        FwTextString(text, "0x");
    }
    // 0x1A3 needs 3 digits. Stopping at 8 also keeps the shift below 32 bits.
    uint32_t needed = 1;
    while (needed < 8 && (value >> (needed * 4)) != 0) {
        needed++;
    }
    if (digits < needed) {
        digits = needed;
    }
    if (digits > 8) {
        digits = 8;
    }
    for (uint32_t i = digits; i > 0; i--) {
        FwTextChar(text, kHexDigits[(value >> ((i - 1) * 4)) & 0xF]);
    }
}

uint32_t FwStringLength(const char *s)
{
    uint32_t n = 0;
    while (s[n] != '\0') {
        n++;
    }
    return n;
}

bool FwStringsEqual(const char *a, const char *b)
{
    while (*a != '\0' && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

void FwCopyBytes(void *destination, const void *source, uint32_t length)
{
    uint8_t *d = (uint8_t *)destination;
    const uint8_t *s = (const uint8_t *)source;
    for (uint32_t i = 0; i < length; i++) {
        d[i] = s[i];
    }
}

void FwFillBytes(void *destination, uint8_t value, uint32_t length)
{
    uint8_t *d = (uint8_t *)destination;
    for (uint32_t i = 0; i < length; i++) {
        d[i] = value;
    }
}
