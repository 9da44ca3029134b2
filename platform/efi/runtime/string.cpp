// String and memory functions of the runtime. memcpy and memset come with
// gnu-efi's library, which defines them for its own use.
#include <stdlib.h>
#include <string.h>

void *memmove(void *target, const void *source, size_t length)
{
    unsigned char *to = (unsigned char *)target;
    const unsigned char *from = (const unsigned char *)source;
    // Copies forwards when the target lies lower and backwards otherwise, so that overlapping
    // source bytes are read before they are overwritten. Moving abcd up by one must start with d,
    // or a would be repeated.
    if (to < from) {
        for (size_t i = 0; i < length; i++)
            to[i] = from[i];
    } else {
        for (size_t i = length; i > 0; i--)
            to[i - 1] = from[i - 1];
    }
    return target;
}

int memcmp(const void *left, const void *right, size_t length)
{
    // Bytes compare as unsigned, so 0x80 ranks above 0x7f.
    const unsigned char *a = (const unsigned char *)left;
    const unsigned char *b = (const unsigned char *)right;
    for (size_t i = 0; i < length; i++)
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    return 0;
}

size_t strlen(const char *text)
{
    size_t length = 0;
    while (text[length])
        length++;
    return length;
}

int strcmp(const char *left, const char *right)
{
    // The largest length never cuts in; the comparison ends at a difference or a shared zero.
    return strncmp(left, right, (size_t)-1);
}

int strncmp(const char *left, const char *right, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        unsigned char a = (unsigned char)left[i];
        unsigned char b = (unsigned char)right[i];
        if (a != b)
            return a < b ? -1 : 1;
        // Both strings end here, as a equals b; bytes behind the zero are not looked at.
        if (a == 0)
            return 0;
    }
    return 0;
}

char *strncpy(char *target, const char *source, size_t length)
{
    size_t i = 0;
    for (; i < length && source[i]; i++)
        target[i] = source[i];
    for (; i < length; i++)
        target[i] = 0;
    return target;
}

char *strchr(const char *text, int character)
{
    for (;; text++) {
        // Tested before the end of the text, so that searching for 0 finds the terminating zero.
        if (*text == (char)character)
            return (char *)text;
        if (*text == 0)
            return nullptr;
    }
}

int atoi(const char *text)
{
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        text++;
    // Noted before the sign is skipped. For -42 the digits give 42, and 0u - 42 converts to -42.
    bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        text++;
    // Accumulate unsigned so that an over-long number wraps instead of
    // overflowing a signed value.
    unsigned value = 0;
    while (*text >= '0' && *text <= '9')
        value = value * 10 + (unsigned)(*text++ - '0');
    return (int)(negative ? 0u - value : value);
}
