// The EFI runtime's printf engine against the host C library's, for the
// conversions the program prints with.
#include <stdarg.h>
#include <stdio.h>

#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "platform/efi/runtime/formatter.h"

namespace {

// Formats the same arguments with FormatText and with the host's vsnprintf, then compares both the
// text and the returned count. Append is the output callback and collects the engine's characters
// in a std::string passed as its context. Expected strings are not written out, so each case must
// have a result the C standard defines.
void Append(void *context, char c)
{
    ((std::string *)context)->push_back(c);
}

// Formats with both engines; the host's is the reference.
void ExpectSameAsHost(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    va_list hostArgs;
    // Each engine consumes the list it is given, so the second needs its own copy, made before the
    // first one runs.
    va_copy(hostArgs, args);
    std::string ours;
    int count = FormatText(Append, &ours, format, args);
    // vsnprintf cuts its text at 255 characters while FormatText's is not cut, so cases must stay
    // shorter.
    char host[256];
    int hostCount = vsnprintf(host, sizeof host, format, hostArgs);
    va_end(hostArgs);
    va_end(args);
    EXPECT_EQ(std::string(host), ours) << "format \"" << format << "\"";
    EXPECT_EQ(hostCount, count) << "format \"" << format << "\"";
}

TEST(Formatter, NumbersAsTheProgramPrintsThem)
{
    ExpectSameAsHost("0x%08lX (%lu%%)                     \r", 0xF0000ul, 37ul);
    ExpectSameAsHost("%08lX", 0xFFFFFFFFul);
    ExpectSameAsHost("%08lX", 0ul);
    // The width is a minimum: 0x1234 still prints all four digits.
    ExpectSameAsHost("%02X %02X %02X", 7u, 0xABu, 0x1234u);
    ExpectSameAsHost("%X %x %lX %lx", 0u, 0xDEADu, 0xBEEFul, 0xC0FFEEul);
    ExpectSameAsHost("%d %d %d %d", 0, -1, INT_MAX, INT_MIN);
    ExpectSameAsHost("%u %u", 0u, 4000000000u);
    ExpectSameAsHost("%ld %lu", LONG_MIN, ULONG_MAX);
    ExpectSameAsHost("%lld %llu %llX", LLONG_MIN, ULLONG_MAX, 0x123456789ABCull);
    ExpectSameAsHost("[%5d] [%-5d] [%05d] [%05d] [%-05d]", 42, 42, 42, -42, 42);
    ExpectSameAsHost("[%+d] [% d] [%+d] [% d]", 5, 5, -5, -5);
    // Zero with precision 0 prints no digits, and a precision switches off the 0 flag, so the last
    // one is padded with blanks.
    ExpectSameAsHost("[%.3d] [%.0d] [%8.3d] [%08.3d]", 7, 0, -7, 7);
    // A negative width argument means left-justified: -6 acts like %-6d.
    ExpectSameAsHost("[%*d] [%-*d] [%*d]", 6, 1, 6, 1, -6, 1);
    // The short lengths wrap: 300 prints as 44 and 70000 as 4464.
    ExpectSameAsHost("%hhu %hd %zu %o", 300, 70000, (size_t)12345, 8u);
}

TEST(Formatter, TextAndCharacters)
{
    ExpectSameAsHost("%s|%s", "abc", "");
    ExpectSameAsHost("[%-5s] [%5s] [%.3s] [%-8.2s] [%.0s]", "ab", "cd", "abcdef", "xyz", "gone");
    ExpectSameAsHost("[%.*s] [%*s]", 2, "abcdef", 4, "a");
    ExpectSameAsHost("%c%c [%3c] [%-3c]", 'o', 'k', 'x', 'y');
    ExpectSameAsHost("100%% %s", "done");
    ExpectSameAsHost("Cannot open %s\n", "a-name-of-some-length.rom");
    ExpectSameAsHost("plain text, no conversions\n");
}

}  // namespace
