// What the EFI console receives for the program's bytes.
#include <gtest/gtest.h>

#include <string>

#include "platform/efi/runtime/confilter.h"

namespace {

// Passes text byte by byte through FilterConsoleChar and joins the UTF-16 units it yields into
// what the console would receive. The caller owns the column, which the filter updates and needs
// for tabs; the second overload starts a fresh line at 0.
std::u16string Filter(unsigned *column, const std::string &text)
{
    std::u16string out;
    for (char c : text) {
        uint16_t units[kMaxConsoleExpansion];
        size_t count = FilterConsoleChar(column, c, units);
        EXPECT_LE(count, (size_t)kMaxConsoleExpansion);
        out.append((const char16_t *)units, count);
    }
    return out;
}

std::u16string Filter(const std::string &text)
{
    unsigned column = 0;
    return Filter(&column, text);
}

TEST(ConsoleFilter, LineFeedsCarriageReturnsAndTabs)
{
    // Tab stops are 8 columns apart: after "abc" a tab gives 5 blanks, after "12345678" it gives
    // 8. A line feed gains a carriage return behind it, even if one came before.
    struct Case {
        const char *text;
        const char16_t *console;
    } cases[] = {
        {"plain", u"plain"},
        {"ab\ncd\n", u"ab\n\rcd\n\r"},
        {"\n\n", u"\n\r\n\r"},
        {" Reading flash ..... 0x000F0000 (0%)   \r", u" Reading flash ..... 0x000F0000 (0%)   \r"},
        {"\r\n", u"\r\n\r"},
        {"\t|", u"        |"},
        {"abc\t|", u"abc     |"},
        {"1234567\t|", u"1234567 |"},
        {"12345678\t|", u"12345678        |"},
        {"\t\t|", u"                |"},
        {"abc\nx\t|", u"abc\n\rx       |"},
        {"abcdefghij\rx\t|", u"abcdefghij\rx       |"},
        {"\xe9", u"\u00e9"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(std::u16string(c.console), Filter(c.text));
    }
}

TEST(ConsoleFilter, TheColumnCarriesAcrossWrites)
{
    unsigned column = 0;
    EXPECT_EQ(u"abc", Filter(&column, "abc"));
    EXPECT_EQ(3u, column);
    // From column 3 the tab adds 5 blanks and x takes one more place, hence 9.
    EXPECT_EQ(u"     x", Filter(&column, "\tx"));
    EXPECT_EQ(9u, column);
    EXPECT_EQ(u"\r", Filter(&column, "\r"));
    EXPECT_EQ(0u, column);
}

}  // namespace
