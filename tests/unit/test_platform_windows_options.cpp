// The core as the Windows build compiles it: option keys in either case,
// the banner's version and the usage text's program name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/console.h"
#include "frontend/runconfig.h"

namespace {

// Takes args by value because argv needs writable strings that stay in place until ParseOptions
// returns; output receives only what that call printed.
bool Parse(std::vector<std::string> args, std::string *output)
{
    args.insert(args.begin(), "ktqiwin.exe");
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(&arg[0]);
    // argv ends in a null pointer as in main, but the count leaves it out: one option gives 2, the
    // program name included.
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    bool accepted = ParseOptions((int)args.size(), argv.data());
    *output = testing::internal::GetCapturedStdout();
    return accepted;
}

TEST(WindowsOptions, EveryOptionInEitherCase)
{
    struct Case {
        const char *argument;
        bool RunConfig::*flag;
    };
    const Case cases[] = {
        {"/Q", &RunConfig::quiet},
        {"/H", &RunConfig::showHelp},
        {"/S:OLD.ROM", &RunConfig::saveRom},
        {"/I:NEW.ROM", &RunConfig::updateRom},
        {"/D:DIAG.ROM", &RunConfig::diagUpdate},
        {"/K", &RunConfig::nonCriticalOnly},
        {"/C", &RunConfig::skipNonCritical},
        {"/M:ABC", &RunConfig::machineTypeRequest},
        {"/B:ABC", &RunConfig::boxSerialRequest},
        {"/A:ABC", &RunConfig::assetTagRequest},
        {"/E:ABC", &RunConfig::uniqueIdRequest},
        {"/R", &RunConfig::reboot},
        {"/N", &RunConfig::cancelFlash},
        {"/q", &RunConfig::quiet},
        {"/h", &RunConfig::showHelp},
        {"/k", &RunConfig::nonCriticalOnly},
        {"/c", &RunConfig::skipNonCritical},
    };
    for (const Case &c : cases) {
        std::string output;
        EXPECT_TRUE(Parse({c.argument}, &output)) << c.argument;
        EXPECT_EQ(output, "") << c.argument;
        EXPECT_TRUE(runConfig.*c.flag) << c.argument;
    }
}

TEST(WindowsOptions, FoldingChangesOnlyTheKey)
{
    std::string output;
    // Each argument has a different tail: digits after /K become the index, the file name keeps
    // its mixed case, and the extra x after /Q does not keep it from being accepted.
    ASSERT_TRUE(Parse({"/K5", "/X", "/S:Old.Rom", "/Qx"}, &output));
    EXPECT_EQ(output, "");
    EXPECT_EQ(runConfig.nonCriticalIndex, 5);
    EXPECT_FALSE(runConfig.checkRomId);
    EXPECT_STREQ(runConfig.saveFileName, "Old.Rom");
    EXPECT_TRUE(runConfig.quiet);

    // Letters that no option has stay invalid in either case.
    ASSERT_TRUE(Parse({"/M", "/Z", "/A"}, &output));
    // The comparison is exact, so the three arguments together print the message once, and
    // ParseOptions still returns true.
    EXPECT_EQ(output, "\nERROR: Invalid argument\n\n");
    EXPECT_FALSE(runConfig.machineTypeRequest);
    EXPECT_FALSE(runConfig.assetTagRequest);
}

TEST(WindowsOptions, BannerAndUsageNameTheWindowsProgram)
{
    // runConfig outlasts a single test, so quiet is set here and not taken over from an earlier
    // parse.
    runConfig.quiet = false;
    testing::internal::CaptureStdout();
    ShowBanner();
    ShowUsage();
    std::string output = testing::internal::GetCapturedStdout();
    // rfind from position 0 can match only at the very start, so nothing may be printed ahead of
    // the banner; the usage line may stand anywhere.
    EXPECT_EQ(output.rfind("VRX Firmware Update Utility - Version 1.26\n", 0), 0u) << output;
    EXPECT_NE(output.find("\n\n Usage: ktqiwin [/i:<ROM filename>] [/s:<save ROM filename>]"),
              std::string::npos)
        << output;
}

}  // namespace
