// The flash command channel and the region and DMI services, called
// directly on the in-process test machine: the argument cases that the
// program's own callers never pass, and what each call sends.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "flash/biosinfo.h"
#include "flash/flashifc.h"
#include "flash/services.h"
#include "frontend/runconfig.h"
#include "hwaccess/hwaccess.h"
#include "testbed/sim/simmachine.h"

namespace {

std::vector<FwLogEntry> commands;
std::vector<std::pair<uint32_t, uint32_t>> progressCalls;

void RecordCommand(void *, const FwLogEntry *entry)
{
    commands.push_back(*entry);
}

void RecordProgress(uint32_t position, uint32_t total)
{
    progressCalls.push_back({position, total});
}

std::vector<uint8_t> Codes(void)
{
    std::vector<uint8_t> codes;
    for (const FwLogEntry &entry : commands)
        codes.push_back(entry.command);
    return codes;
}

// A machine directory from machine.conf lines, discovered and with the
// channel open; the log starts empty after discovery.
class Channel : public testing::Test {
  protected:
    void Start(const std::vector<std::string> &conf)
    {
        char pattern[] = "/tmp/ktqi-channel-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
        FILE *file = fopen((directory + "/machine.conf").c_str(), "w");
        ASSERT_NE(file, nullptr);
        for (const std::string &line : conf)
            fprintf(file, "%s\n", line.c_str());
        fclose(file);

        char error[600];
        ASSERT_EQ(OpenSimMachine(directory.c_str(), error, sizeof error), 1) << error;
        SimModel()->log = RecordCommand;
        runConfig.quiet = true;
        ASSERT_EQ(LoadDriver(), 1);
        ASSERT_EQ(InitMemoryManager(), 1);
        ASSERT_EQ(DiscoverFlashInfo(), 0);
        commands.clear();
        progressCalls.clear();
    }

    void TearDown() override
    {
        CloseFlashInterface();
        ReleaseFlashInfo();
        CloseMemoryManager();
        UnloadDriver();
        CloseSimMachine();
        flashInfo = FlashInfo();
        commBuffer = CommBuffer();
        runConfig.quiet = false;
        if (!directory.empty()) {
            remove((directory + "/machine.conf").c_str());
            rmdir(directory.c_str());
        }
    }

    std::string directory;
};

// The passes use the table that discovery checked, whatever the firmware
// (or a write into the same bytes) later leaves in the table window.
TEST_F(Channel, TheCheckedBlockTableIsWhatTheRunUses)
{
    Start({});
    uint8_t *table = SimPhysicalMemory() + 0xE0200;  // the default placement
    ASSERT_EQ(table[0], 8);
    memset(table, 0xFC, 12);
    EXPECT_EQ(BlockCount(), 8u);
    EXPECT_EQ(BootBlockCount(), 1u);
    BlockEntry first = BlockAt(0);
    EXPECT_EQ(first.address, 0x80000u);
    EXPECT_EQ(first.size, 0x10000u);
}

TEST_F(Channel, ReadHandlesWholeKilobytesOnly)
{
    Start({});
    std::vector<uint8_t> destination(4096, 0xA5);
    EXPECT_EQ(ReadFlashBlock(0x80000, 0, destination.data(), RecordProgress), 1);
    EXPECT_EQ(ReadFlashBlock(0x80000, 1000, destination.data(), RecordProgress), 1);
    EXPECT_TRUE(commands.empty());
    EXPECT_TRUE(progressCalls.empty());

    EXPECT_EQ(ReadFlashBlock(0x80000, 2560, destination.data(), RecordProgress), 1);
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[1].address, 0x80400u);
    EXPECT_EQ(commands[1].length, 1024u);
    EXPECT_EQ(destination[2047], 0xFF);  // the erased flash
    for (size_t i = 2048; i < 2560; i++)
        ASSERT_EQ(destination[i], 0xA5) << i;
    std::vector<std::pair<uint32_t, uint32_t>> expected = {{0x80000, 0x80000}, {0x80400, 0x80000}};
    EXPECT_EQ(progressCalls, expected);
}

TEST_F(Channel, ReadStopsAtAChunkWithAWrongChecksum)
{
    Start({"fault = read 3 checksum"});  // read 1 is discovery's
    std::vector<uint8_t> destination(3072, 0xA5);
    EXPECT_EQ(ReadFlashBlock(0x80000, 3072, destination.data(), nullptr), 0);
    EXPECT_EQ(commands.size(), 2u);
    EXPECT_EQ(destination[1023], 0xFF);  // the first chunk arrived
    EXPECT_EQ(destination[1024], 0xA5);  // the failing one did not
}

TEST_F(Channel, VerifyIgnoresTheFirmwareChecksum)
{
    Start({"fault = read 2 checksum"});
    std::vector<uint8_t> erased(1024, 0xFF);
    EXPECT_EQ(VerifyFlashBlock(0x80000, 1024, erased.data(), RecordProgress), 1);
    erased[17] = 0;
    EXPECT_EQ(VerifyFlashBlock(0x80000, 1024, erased.data(), RecordProgress), 0);
    EXPECT_EQ(progressCalls.size(), 2u);
}

TEST_F(Channel, WriteStopsAtTheFirstFailingChunk)
{
    Start({"fault = write 2 status=1"});
    std::vector<uint8_t> source(4096, 0x5A);
    EXPECT_EQ(WriteFlashBlock(0x90000, 4096, source.data(), RecordProgress), 0);
    EXPECT_EQ(Codes(), std::vector<uint8_t>({kCmdWrite, kCmdWrite}));
    std::vector<std::pair<uint32_t, uint32_t>> expected = {{0x90000, 0x80000}, {0x90400, 0x80000}};
    EXPECT_EQ(progressCalls, expected);
}

TEST_F(Channel, EraseIsOneCommandForTheWholeRange)
{
    Start({});
    EXPECT_EQ(EraseFlashBlock(0x80000, 65536, RecordProgress), 1);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].length, 65536u);
    EXPECT_EQ(progressCalls.size(), 1u);
}

TEST_F(Channel, CloseSendsOnlyWhileTheChannelIsOpen)
{
    Start({"fault = close 1 status=1"});
    EXPECT_EQ(CloseFlashInterface(), 65);
    EXPECT_NE(commBuffer.physAddress, 0u);
    EXPECT_EQ(CloseFlashInterface(), 0);  // sent again, and now done
    EXPECT_EQ(commBuffer.physAddress, 0u);
    EXPECT_EQ(CloseFlashInterface(), 0);  // closed: nothing is sent
    EXPECT_EQ(Codes(), std::vector<uint8_t>({kCmdClose, kCmdClose}));
}

TEST_F(Channel, ServiceArgumentsAndSubfunctions)
{
    Start({});
    char text[kDmiFieldSize] = "kept";
    EXPECT_EQ(GetDmiString(5, text), 0);
    EXPECT_EQ(GetDmiString(0, text), 0);
    EXPECT_EQ(SetDmiString(5, "x"), 0);
    EXPECT_STREQ(text, "kept");
    EXPECT_TRUE(commands.empty());

    // Anything but 1 selects the secondary region or switches the
    // diagnostic region in.
    struct Case {
        int (*call)(uint8_t);
        uint8_t argument;
        uint8_t command;
        uint8_t subfunction;
    };
    // One case a line, which clang-format would pack two to a line.
    // clang-format off
    const Case cases[] = {
        {SetFlashSelect, 1, kCmdFlashSelect, 0x01},
        {SetFlashSelect, 2, kCmdFlashSelect, 0x11},
        {SetFlashSelect, 0x11, kCmdFlashSelect, 0x11},
        {SetDiagSelect, 2, kCmdDiagSelect, 0x11},
        {SetDiagSelect, 1, kCmdDiagSelect, 0x01},
    };
    // clang-format on
    for (const Case &c : cases) {
        commands.clear();
        EXPECT_EQ(c.call(c.argument), 1);
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0].command, c.command);
        EXPECT_EQ(commands[0].subfunction, c.subfunction) << (int)c.argument;
    }

    commands.clear();
    for (uint8_t item = 1; item <= 4; item++) {
        EXPECT_EQ(SetDmiString(item, "v"), 1);
        EXPECT_EQ(GetDmiString(item, text), 1);
    }
    std::vector<uint8_t> subfunctions;
    for (const FwLogEntry &entry : commands)
        subfunctions.push_back(entry.subfunction);
    EXPECT_EQ(subfunctions, std::vector<uint8_t>({0x0A, 0x09, 0x1A, 0x19, 0x2A, 0x29, 0x3A, 0x39}));
}

TEST_F(Channel, BootStatusKeepsThePreviousStatus)
{
    Start({"fault = select 1 status=1", "fault = boot * nostatus"});
    uint8_t answer = 0;
    EXPECT_EQ(GetFlashSelect(&answer), 0);
    EXPECT_EQ(GetBootStatus(&answer), 0);  // status 1 left over
    EXPECT_EQ(SetFlashSelect(1), 1);       // the firmware answers with 0
    EXPECT_EQ(GetBootStatus(&answer), 1);  // and that 0 is what counts now
}

}  // namespace
