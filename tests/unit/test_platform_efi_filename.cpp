// File names of the EFI build read as the shell reads them: the volume and
// the path on it.
#include <gtest/gtest.h>

#include <string>

#include "platform/efi/runtime/filename.h"

namespace {

// Resolves file names against a current directory with ResolveFileName and compares the volume
// mapping and the path that come out. Resolve packs the outcome into a Resolved, whose comparison
// and stream operators let the test macros check and print it. One test covers how names are read,
// the other the length limits.
struct Resolved {
    bool fits;
    std::u16string mapping;
    std::u16string path;

    bool operator==(const Resolved &other) const
    {
        // Two results that do not fit are equal whatever their strings hold, since those mean
        // nothing after a refusal.
        return fits == other.fits && (!fits || (mapping == other.mapping && path == other.path));
    }
};

std::ostream &operator<<(std::ostream &out, const Resolved &r)
{
    // Cuts each unit to a char, which is enough for the ASCII names used here.
    auto narrow = [](const std::u16string &text) { return std::string(text.begin(), text.end()); };
    return out << (r.fits ? "" : "(does not fit) ") << '"' << narrow(r.mapping) << "\" \""
               << narrow(r.path) << '"';
}

Resolved Resolve(const std::string &name, const char16_t *current)
{
    VolumePath out;
    bool fits = ResolveFileName(name.c_str(), (const uint16_t *)current, &out);
    return {fits, (const char16_t *)out.mapping, (const char16_t *)out.path};
}

TEST(FileName, RelativeRootedAndMappedNames)
{
    // Slashes become backslashes and ".." is kept as written. A colon marks a mapping only before
    // the first separator, so sub/odd:name is a plain path. A mapped name ignores the current
    // directory: fs1:a.rom is taken from the root.
    struct Case {
        const char *name;
        const char16_t *current;
        Resolved resolved;
    } cases[] = {
        {"new.rom", u"FS0:\\runs\\3", {true, u"FS0:", u"\\runs\\3\\new.rom"}},
        {"new.rom", u"FS0:\\", {true, u"FS0:", u"\\new.rom"}},
        {"new.rom", u"FS1:", {true, u"FS1:", u"\\new.rom"}},
        {"sub/a.rom", u"FS0:\\runs", {true, u"FS0:", u"\\runs\\sub\\a.rom"}},
        {"sub\\a.rom", u"FS0:\\runs", {true, u"FS0:", u"\\runs\\sub\\a.rom"}},
        {"..\\a.rom", u"FS0:\\runs", {true, u"FS0:", u"\\runs\\..\\a.rom"}},
        {"/top/a.rom", u"FS0:\\runs", {true, u"FS0:", u"\\top\\a.rom"}},
        {"\\a.rom", u"FS2:\\x\\y", {true, u"FS2:", u"\\a.rom"}},
        {"fs1:\\dir\\a.rom", u"FS0:\\runs", {true, u"fs1:", u"\\dir\\a.rom"}},
        {"fs1:/a.rom", nullptr, {true, u"fs1:", u"\\a.rom"}},
        {"fs1:a.rom", u"FS0:\\runs", {true, u"fs1:", u"\\a.rom"}},
        {"sub/odd:name", u"FS0:\\", {true, u"FS0:", u"\\sub\\odd:name"}},
        // Without a current directory: the root of the program's volume.
        {"new.rom", nullptr, {true, u"", u"\\new.rom"}},
        {"sub/new.rom", nullptr, {true, u"", u"\\sub\\new.rom"}},
        {"/new.rom", nullptr, {true, u"", u"\\new.rom"}},
        {"new.rom", u"no mapping here", {true, u"", u"\\new.rom"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.resolved, Resolve(c.name, c.current));
    }
}

TEST(FileName, WhatDoesNotFitIsRefused)
{
    std::string longName(kMaxPathLength, 'a');
    EXPECT_FALSE(Resolve(longName, u"FS0:\\").fits);
    EXPECT_FALSE(Resolve("fs0:" + longName, nullptr).fits);
    std::string longMapping(kMaxMappingLength, 'f');
    EXPECT_FALSE(Resolve(longMapping + ":\\a", nullptr).fits);
    // The directory fits by itself, but with "\a.rom" added the path comes to kMaxPathLength + 3
    // units.
    std::u16string deepDirectory = u"FS0:\\" + std::u16string(kMaxPathLength - 4, u'd');
    EXPECT_FALSE(Resolve("a.rom", deepDirectory.c_str()).fits);

    // The resolver puts a backslash in front, giving kMaxPathLength - 1 units and leaving one for
    // the terminating null.
    std::string longest(kMaxPathLength - 2, 'a');
    Resolved fitting = Resolve(longest, nullptr);
    EXPECT_TRUE(fitting.fits);
    EXPECT_EQ(kMaxPathLength - 1u, fitting.path.size());
}

}  // namespace
