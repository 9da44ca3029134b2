/*
 * Translates one byte for the console and keeps the caller's column in step, which later tabs
 * depend on.
 */
#include "platform/efi/runtime/confilter.h"

size_t FilterConsoleChar(unsigned *column, char c, uint16_t *out)
{
    switch (c) {
    case '\n':
        out[0] = '\n';
        out[1] = '\r';
        *column = 0;
        return 2;
    case '\r':
        out[0] = '\r';
        *column = 0;
        return 1;
    case '\t': {
        // Column 5 gives 3 blanks, column 8 a full 8.
        size_t blanks = kTabWidth - *column % kTabWidth;
        for (size_t i = 0; i < blanks; i++)
            out[i] = ' ';
        *column += blanks;
        return blanks;
    }
    default:
        out[0] = (uint16_t)(unsigned char)c;
        *column += 1;
        return 1;
    }
}
