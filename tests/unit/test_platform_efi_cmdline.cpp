// The EFI shell's command line (UCS-2 load options) split into arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/efi/runtime/cmdline.h"

namespace {

// Splits UTF-16 command lines with SplitCommandLine and compares the arguments with a table of
// expected lists. Split sizes both buffers with the splitter's own size functions, copies the
// arguments out before the storage goes away, and checks the null that closes the vector.
std::vector<std::string> Split(const std::u16string &text)
{
    // Exactly the room the splitter asks for, so that an overrun shows.
    std::vector<char> storage(CommandLineStorageSize(text.size()));
    // Filled with a non-null pointer, so a closing null the splitter failed to write is noticed.
    std::vector<char *> argv(CommandLineVectorSize(text.size()), (char *)"unset");
    int argc =
        SplitCommandLine((const uint16_t *)text.data(), text.size(), storage.data(), argv.data());
    std::vector<std::string> result;
    for (int i = 0; i < argc; i++)
        result.push_back(argv[i]);
    EXPECT_EQ(nullptr, argv[argc]);
    return result;
}

struct Case {
    const char *name;
    // Held as a counted string because some rows contain a null inside the counted length.
    std::u16string text;
    std::vector<std::string> arguments;
};

TEST(CommandLine, SplitsAtBlanksAndTabsAndHonoursQuotes)
{
    // A quote opens only at the start of an argument, and the closing one ends it even without a
    // blank. U+00E9 fits one byte and U+4E2D turns into a question mark. Nine units hold at most
    // five arguments, as in "a b c d e".
    const Case cases[] = {
        {"empty", u"", {}},
        {"only blanks", u" \t  ", {}},
        {"program alone", u"ktqiefi.efi", {"ktqiefi.efi"}},
        {"program name as typed", u"fs0:\\tools\\KTQIEFI /q", {"fs0:\\tools\\KTQIEFI", "/q"}},
        {"runs of blanks", u"  a   b  ", {"a", "b"}},
        {"tabs", u"a\tb\t\tc", {"a", "b", "c"}},
        {"quoted blank", u"ktqiefi \"/s:my file.rom\" /q", {"ktqiefi", "/s:my file.rom", "/q"}},
        {"quoted tab", u"\"a\tb\"", {"a\tb"}},
        {"empty quotes", u"x \"\" y", {"x", "", "y"}},
        {"unterminated quote", u"x \"a b", {"x", "a b"}},
        {"quote ends the argument", u"\"a b\"c", {"a b", "c"}},
        {"quote inside an argument", u"/s:\"a", {"/s:\"a"}},
        {"null ends the line", std::u16string(u"a b\0c d", 7), {"a", "b"}},
        {"terminator counted in the size", std::u16string(u"a\0", 2), {"a"}},
        {"wide character", u"/m:\u00e9\u4e2d", {"/m:\xe9?"}},
        {"most arguments", u"a b c d e", {"a", "b", "c", "d", "e"}},
        {"most storage", u"a b ", {"a", "b"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.arguments, Split(c.text));
    }
}

}  // namespace
