// Console output details a deliverable run cannot reach: the progress
// arithmetic at its limits, the message buffer bound and the checksum.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "flash/flashifc.h"
#include "frontend/console.h"
#include "frontend/runconfig.h"

namespace {

// Captures the output of a single call. The start address that ShowProgress keeps in progressStart
// outlives the capture, so a kProgressStart call sets the base for later calls even when its
// returned text is dropped.
std::string Progress(uint32_t position, uint32_t total)
{
    testing::internal::CaptureStdout();
    ShowProgress(position, total, " Reading flash ..... ");
    return testing::internal::GetCapturedStdout();
}

TEST(CoreConsole, ProgressLines)
{
    runConfig.quiet = false;
    // With kProgressStart the second argument is the start address; in the position calls below it
    // is the size that the percentage divides by.
    EXPECT_EQ(Progress(kProgressStart, 0x80000), " Reading flash ..... \r");
    EXPECT_EQ(progressStart, 0x80000u);
    EXPECT_EQ(Progress(0x80000, 0x80000),
              " Reading flash ..... 0x00080000 (0%)                     \r");
    // 0x7FC00 * 100 / 0x80000 is 99.8, and integer division cuts it to 99.
    EXPECT_EQ(Progress(0xFFC00, 0x80000),
              " Reading flash ..... 0x000FFC00 (99%)                     \r");
    // Earlier lines end in a carriage return, so the blanks after "done" wipe out the longer
    // address and percentage before the newline.
    EXPECT_EQ(Progress(kProgressEnd, 0x80000),
              " Reading flash ..... done                             \n");
}

TEST(CoreConsole, ProgressBelowStartWraps)
{
    runConfig.quiet = false;
    Progress(kProgressStart, 0x80000);
    // (0x7FC00 - 0x80000) * 100 wraps to 0xFFFE7000 in 32 bits; / 0x80000 = 8191.
    EXPECT_EQ(Progress(0x7FC00, 0x80000),
              " Reading flash ..... 0x0007FC00 (8191%)                     \r");
    // The product wraps as well: 0x3000000 * 100 mod 2^32 = 0x2C000000.
    Progress(kProgressStart, 0);
    // 0x2C000000 / 0x1000000 = 44, where unwrapped arithmetic would give 300.
    EXPECT_EQ(Progress(0x3000000, 0x1000000),
              " Reading flash ..... 0x03000000 (44%)                     \r");
}

TEST(CoreConsole, ProgressAndMessagesSilentWhenQuiet)
{
    runConfig.quiet = true;
    testing::internal::CaptureStdout();
    ShowProgress(kProgressStart, 0x1000, " Reading file ...... ");
    ShowProgress(0, 0x1000, " Reading file ...... ");
    ReportError("Unable to read from disk\n");
    PrintMessage("text");
    ShowBanner();
    ShowUsage();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The flag is global, so it is put back for tests that run later in the same process.
    runConfig.quiet = false;
}

TEST(CoreConsole, LongestMessagesFitAndLongerOnesAreCut)
{
    runConfig.quiet = false;
    // The message comes to 12 + 127 + 1 = 140 characters, so the buffer needs at least 141 bytes
    // with the terminator.
    std::string name(127, 'f');
    testing::internal::CaptureStdout();
    ReportError("Cannot open %s\n", name.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nERROR: Cannot open " + name + "\n\n\n");

    std::string huge(1000, 'h');
    testing::internal::CaptureStdout();
    ReportError("%s", huge.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(strlen(messageBuffer), (size_t)kMessageBufferSize - 1);
    // The last two newlines survive the cut, so they are not part of the bounded message text.
    EXPECT_EQ(out, "\nERROR: " + huge.substr(0, kMessageBufferSize - 1) + "\n\n");
}

TEST(CoreChecksum, KnownValues)
{
    uint8_t buffer[1024];
    memset(buffer, 0, sizeof buffer);
    // The checksum is the complement of the word sum, so a sum of 0 gives all ones.
    EXPECT_EQ(FlashChecksum(buffer, 1024), 0xFFFFFFFFu);
    memset(buffer, 0xFF, sizeof buffer);
    EXPECT_EQ(FlashChecksum(buffer, 1024), 0xFFu);  // 256 * 0xFFFFFFFF = -256

    // Words are little-endian; trailing bytes short of a word do not count.
    memset(buffer, 0, sizeof buffer);
    // These bytes fall in words 0, 1 and 255, at byte offsets 0, 1 and 2.
    buffer[0] = 0x01;
    buffer[5] = 0x02;
    buffer[1022] = 0x7F;
    EXPECT_EQ(FlashChecksum(buffer, 1024), ~(0x00000001u + 0x00000200u + 0x007F0000u));
    // Seven bytes hold one whole word, so the 0x02 at offset 5 is left out although it lies within
    // the length.
    EXPECT_EQ(FlashChecksum(buffer, 7), ~0x00000001u);
}

}  // namespace
