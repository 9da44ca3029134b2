// Option parser: the fields a command line leaves in the run configuration,
// which a run of the program only shows indirectly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/runconfig.h"

namespace {

// Each test hands an argument list to ParseOptions, then reads the global runConfig and whatever
// was printed. Parse builds the argument vector and captures stdout, ErrorLine frames an expected
// message, and Repeat makes values at the length limits. runConfig is shared and shows the latest
// parse, so it has to be checked before Parse is called again. Acceptance, stored fields and
// printed errors are separate results: a command line can print an error and still be accepted.
struct Parsed {
    bool accepted;
    std::string output;
};

// Takes the list by value because it adds the program name in front; callers pass only the
// options.
Parsed Parse(std::vector<std::string> args)
{
    args.insert(args.begin(), "ktqisim");
    // The pointers lead into args itself, so args must not grow or shrink once they are taken.
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(&arg[0]);
    // The closing null is not counted: {"/k"} gives an argc of 2 and a null argv[2].
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    bool accepted = ParseOptions((int)args.size(), argv.data());
    return {accepted, testing::internal::GetCapturedStdout()};
}

std::string ErrorLine(const std::string &message)
{
    return "\nERROR: " + message + "\n\n";
}

std::string Repeat(char c, size_t n)
{
    return std::string(n, c);
}

TEST(CoreParser, NoArgumentIsRefusedSilently)
{
    Parsed p = Parse({});
    EXPECT_FALSE(p.accepted);
    EXPECT_EQ(p.output, "");
}

TEST(CoreParser, NonCriticalIndex)
{
    // The order of the rows matters. The index outlives a parse, so the 3 given in the /k3 row is
    // what /c and /K still show, and the 7 of the first row holds only while no earlier parse has
    // given a number.
    struct Case {
        std::vector<std::string> args;
        bool only;
        bool skip;
        unsigned index;
    };
    // One case a line, which clang-format would pack two to a line.
    // clang-format off
    const Case cases[] = {
        {{"/k"}, true, false, 7},
        {{"/k2"}, true, false, 2},
        {{"/k:2"}, true, false, 0},       // the conversion stops at the colon
        {{"/k300"}, true, false, 44},     // truncated to 8 bits
        {{"/k3", "/k"}, true, false, 3},  // a bare /k keeps an earlier number
        {{"/c"}, false, true, 3},         // left as the last number given
        {{"/K"}, false, false, 3},        // an invalid argument in this build
    };
    // clang-format on
    for (const Case &c : cases) {
        Parsed p = Parse(c.args);
        EXPECT_TRUE(p.accepted) << c.args[0];
        EXPECT_EQ(runConfig.nonCriticalOnly, c.only) << c.args[0];
        EXPECT_EQ(runConfig.skipNonCritical, c.skip) << c.args[0];
        // Eight bits are kept, so 300 becomes 300 - 256 = 44.
        EXPECT_EQ(runConfig.nonCriticalIndex, c.index) << c.args[0];
    }
}

TEST(CoreParser, FileNames)
{
    // Neither an empty name after the colon nor a missing colon disturbs the name a previous /s
    // stored.
    Parse({"/s:first.rom", "/s:", "/sfile", "/i:new.rom", "/d:diag.img"});
    EXPECT_TRUE(runConfig.saveRom);
    EXPECT_STREQ(runConfig.saveFileName, "first.rom");
    EXPECT_TRUE(runConfig.updateRom);
    EXPECT_STREQ(runConfig.romFileName, "new.rom");
    EXPECT_TRUE(runConfig.diagUpdate);
    EXPECT_STREQ(runConfig.diagFileName, "diag.img");

    // A bare /d is a valid request without a name, so it replaces x.img with an empty string and
    // prints nothing.
    Parsed p = Parse({"/d:x.img", "/d"});
    EXPECT_TRUE(runConfig.diagUpdate);
    EXPECT_STREQ(runConfig.diagFileName, "");
    EXPECT_EQ(p.output, "");

    p = Parse({"/dfile"});
    // The previous parse left this flag set; the new one resets it and the malformed /d does not
    // set it again.
    EXPECT_FALSE(runConfig.diagUpdate);
    EXPECT_EQ(p.output, ErrorLine("Filename information is incorrect"));

    // The key may be upper case here, and the name keeps the case it was typed in.
    Parse({"/S:upper.rom", "/I:UP.ROM"});
    EXPECT_STREQ(runConfig.saveFileName, "upper.rom");
    EXPECT_STREQ(runConfig.romFileName, "UP.ROM");
}

TEST(CoreParser, TextFieldLimits)
{
    const std::string name127 = Repeat('n', 127);
    Parsed p = Parse({"/s:" + name127, "/i:" + name127, "/d:" + name127, "/e:" + Repeat('u', 127)});
    EXPECT_EQ(p.output, "");
    EXPECT_EQ(std::string(runConfig.saveFileName), name127);
    EXPECT_EQ(std::string(runConfig.romFileName), name127);
    EXPECT_EQ(std::string(runConfig.diagFileName), name127);
    EXPECT_EQ(std::string(runConfig.uniqueIdValue), Repeat('u', 127));

    // One character more is refused rather than cut, and the run goes on.
    const std::string name128 = Repeat('n', 128);
    // The leading valid /s shows that a refused name leaves the stored one alone, and the closing
    // /m shows that parsing reaches the end.
    p = Parse({"/s:ok.rom", "/s:" + name128, "/i:" + name128, "/d:" + name128,
               "/e:" + Repeat('u', 128), "/m"});
    EXPECT_TRUE(p.accepted);
    EXPECT_EQ(p.output, ErrorLine("Filename information is too long") +
                            ErrorLine("Filename information is too long") +
                            ErrorLine("Filename information is too long") +
                            ErrorLine("Invalid Unique ID."));
    EXPECT_TRUE(runConfig.saveRom);
    EXPECT_STREQ(runConfig.saveFileName, "ok.rom");
    // A refused value does not raise its request flag either.
    EXPECT_FALSE(runConfig.updateRom);
    EXPECT_FALSE(runConfig.diagUpdate);
    EXPECT_FALSE(runConfig.uniqueIdRequest);
    EXPECT_TRUE(runConfig.machineTypeRequest);
}

TEST(CoreParser, UniqueIdValueStartsAtFourthCharacter)
{
    struct Case {
        std::string arg;
        const char *value;
    };
    // Whatever stands third is skipped unchecked: in /eXABC the value starts after the X. With
    // nothing behind it the value is empty.
    const Case cases[] = {{"/e:ABC", "ABC"}, {"/eXABC", "ABC"}, {"/e:", ""}, {"/eX", ""}};
    for (const Case &c : cases) {
        // The first /e stores a value, so an empty result proves an overwrite and not an untouched
        // field.
        Parse({"/e:old", c.arg});
        EXPECT_TRUE(runConfig.uniqueIdRequest) << c.arg;
        EXPECT_STREQ(runConfig.uniqueIdValue, c.value) << c.arg;
    }
    // With no third character there is no value to take, and the earlier one stays.
    Parse({"/e:old", "/e"});
    EXPECT_STREQ(runConfig.uniqueIdValue, "old");
}

TEST(CoreParser, DmiValues)
{
    // Forty characters is the longest value accepted for all three fields.
    const std::string v40 = Repeat('v', 40);
    Parsed p = Parse({"/m:" + v40, "/b:" + v40, "/a:" + v40});
    EXPECT_TRUE(p.accepted);
    EXPECT_EQ(p.output, "");
    EXPECT_EQ(std::string(runConfig.machineTypeValue), v40);
    EXPECT_EQ(std::string(runConfig.boxSerialValue), v40);
    EXPECT_EQ(std::string(runConfig.assetTagValue), v40);

    // Three of the five are refused: the 41-character /m, the /m without a colon and the
    // 41-character /a. Each prints its own line, and parsing still gets to /b:B.
    p = Parse({"/m:A", "/m:" + v40 + "x", "/mX", "/a:" + v40 + "x", "/b:B"});
    EXPECT_TRUE(p.accepted);
    EXPECT_EQ(p.output, ErrorLine("Invalid Machine Type/Model.") +
                            ErrorLine("Invalid Machine Type/Model.") +
                            ErrorLine("Invalid Asset Tag."));
    EXPECT_TRUE(runConfig.machineTypeRequest);  // from the first, valid /m
    EXPECT_STREQ(runConfig.machineTypeValue, "A");
    EXPECT_FALSE(runConfig.assetTagRequest);
    EXPECT_STREQ(runConfig.boxSerialValue, "B");

    // A bad box serial number is stricter than a bad /m or /a: it ends the parse and refuses the
    // whole command line.
    p = Parse({"/b:" + v40 + "x", "/m"});
    EXPECT_FALSE(p.accepted);
    EXPECT_EQ(p.output, ErrorLine("Invalid Box Serial number."));
    EXPECT_FALSE(runConfig.machineTypeRequest);  // never reached

    // /q removes the message but not the refusal.
    p = Parse({"/q", "/b:" + v40 + "x"});
    EXPECT_FALSE(p.accepted);
    EXPECT_EQ(p.output, "");
}

TEST(CoreParser, CancelAndOverrides)
{
    // /n comes first, so the file and backup options after it must not take effect, while /r and
    // /m are untouched by it.
    Parse({"/n", "/i:new.rom", "/s:a", "/d:b", "/2", "/1", "/r", "/m"});
    EXPECT_TRUE(runConfig.cancelFlash);
    EXPECT_FALSE(runConfig.updateRom || runConfig.saveRom || runConfig.diagUpdate ||
                 runConfig.backupPrimary);
    EXPECT_TRUE(runConfig.reboot);
    EXPECT_TRUE(runConfig.machineTypeRequest);

    // After /n even a malformed /s is ignored without a message.
    Parsed p = Parse({"/i:new.rom", "/2", "/N", "/s", "/dfile"});
    // Here /N follows /i and /2, so it has to clear requests already made, not just block later
    // ones.
    EXPECT_FALSE(runConfig.updateRom || runConfig.backupPrimary);
    EXPECT_EQ(p.output, "");

    Parse({"/x"});
    EXPECT_FALSE(runConfig.checkRomId);
    Parse({"/r"});
    EXPECT_TRUE(runConfig.checkRomId);  // every parse starts from the defaults
}

TEST(CoreParser, OnlyTheKeyIsCompared)
{
    Parse({"/qx", "/2abc", "/rfoo", "/hx", "/Rx"});
    EXPECT_TRUE(runConfig.quiet);
    EXPECT_TRUE(runConfig.backupPrimary);
    EXPECT_TRUE(runConfig.reboot);
    EXPECT_TRUE(runConfig.showHelp);
}

TEST(CoreParser, InvalidArgumentStopsAndDropsDmiRequests)
{
    // /q and /c are valid in lower case only. The list also covers a slash without a key, an empty
    // argument and a word without a slash.
    for (const char *bad : {"/z", "/", "", "/Q", "/H", "/C", "x"}) {
        // The bad argument sits in the middle: the earlier /i survives, the four requests for /m,
        // /b, /a and /e are dropped, and /s behind it is not read.
        Parsed p = Parse({"/i:new.rom", "/m:ABC", "/b", "/a", "/e", bad, "/s:later.rom"});
        EXPECT_TRUE(p.accepted) << bad;
        EXPECT_EQ(p.output, ErrorLine("Invalid argument")) << bad;
        EXPECT_TRUE(runConfig.updateRom) << bad;
        EXPECT_FALSE(runConfig.saveRom) << bad;
        EXPECT_FALSE(runConfig.machineTypeRequest || runConfig.boxSerialRequest ||
                     runConfig.assetTagRequest || runConfig.uniqueIdRequest)
            << bad;
    }
}

TEST(CoreParser, QuietSilencesOnlyLaterErrors)
{
    // Errors are printed as they are met, so /sfile is reported before /q takes effect and /ifile
    // is not.
    Parsed p = Parse({"/sfile", "/q", "/ifile"});
    EXPECT_EQ(p.output, ErrorLine("Filename information is incorrect"));
}

}  // namespace
