/*
 * Splits the command line in one pass, packing the arguments one after another into storage, each
 * with its terminator, while argv collects their starts.
 */
#include "platform/efi/runtime/cmdline.h"

namespace {

bool IsSeparator(uint16_t c)
{
    return c == ' ' || c == '\t';
}

char Narrow(uint16_t c)
{
    return c < 0x100 ? (char)c : '?';
}

}  // namespace

int SplitCommandLine(const uint16_t *text, size_t length, char *storage, char **argv)
{
    size_t end = 0;
    while (end < length && text[end] != 0)
        end++;

    int count = 0;
    size_t at = 0;
    while (at < end) {
        if (IsSeparator(text[at])) {
            at++;
            continue;
        }
        argv[count++] = storage;
        // A closing quote ends the argument even with no blank behind it: "a"b gives the two
        // arguments a and b.
        if (text[at] == '"') {
            at++;
            while (at < end && text[at] != '"')
                *storage++ = Narrow(text[at++]);
            if (at < end)
                at++;
        } else {
            while (at < end && !IsSeparator(text[at]))
                *storage++ = Narrow(text[at++]);
        }
        *storage++ = 0;
    }
    argv[count] = nullptr;
    return count;
}
