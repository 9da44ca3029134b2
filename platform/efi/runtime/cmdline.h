// Turns the shell's command line (the image's load options, UCS-2) into the
// argument vector of the main routine.
#ifndef KTQI_EFI_CMDLINE_H
#define KTQI_EFI_CMDLINE_H

#include <stddef.h>
#include <stdint.h>

// Room SplitCommandLine needs for a command line of length characters.
inline size_t CommandLineStorageSize(size_t length)
{
    return length + 1;
}
inline size_t CommandLineVectorSize(size_t length)
{
    return length / 2 + 2;
}

// Arguments are separated by blanks and tabs; one that begins with a double
// quote runs to the next double quote, without the quotes. A null character
// ends the command line early (the shell may put more data behind it).
// Characters beyond 8 bits become '?'. Fills storage and argv (ended by a
// null entry) and returns the argument count.
int SplitCommandLine(const uint16_t *text, size_t length, char *storage, char **argv);

#endif
