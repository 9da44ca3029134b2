// What the EFI console needs in place of the program's bytes: its text
// output moves down on a line feed without returning to the first column,
// and it knows no tab stops.
#ifndef KTQI_EFI_CONFILTER_H
#define KTQI_EFI_CONFILTER_H

#include <stddef.h>
#include <stdint.h>

enum { kTabWidth = 8, kMaxConsoleExpansion = kTabWidth };

// Writes the console characters for c into out (room for
// kMaxConsoleExpansion) and returns how many: a line feed becomes line feed
// and carriage return, a tab blanks up to the next multiple of 8 columns, a
// carriage return stays as it is. column is the cursor column, kept by the
// caller across calls.
size_t FilterConsoleChar(unsigned *column, char c, uint16_t *out);

#endif
