// Machine descriptions, machine directories and the in-process backend's
// bookkeeping: what a test author writes into machine.conf, what a run
// leaves behind, and how injected host faults and leaks show.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "hwaccess/hwaccess.h"
#include "testbed/firmware/machine.h"
#include "testbed/host/machinedir.h"
#include "testbed/sim/simmachine.h"

namespace {

// Feeds text to the configuration parser, loads and saves scratch machine directories, and drives
// the simulated hardware access calls on top of them. Parser tests get the return flag and message
// back as one Parsed value. Directory tests write files with Put, run load, save and free, then
// read with Get what is left on disk. A loaded directory stays in use until FreeMachineDir, so a
// test must free it before loading it again. The backend tests add one open simulated machine,
// closed before the directory goes away, and the last tests run theirs in child processes because
// the way the process ends is the result.
struct Parsed {
    int ok;
    std::string error;
};

class MachineConfigTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        config = new MachineConfig;
        MachineDefaults(config);
    }
    void TearDown() override
    {
        delete config;
    }

    // Lines are applied on top of what config already holds, so a test that parses several texts
    // resets it with MachineDefaults in between. The name m/machine.conf is just a label for
    // messages; no file is opened.
    Parsed Parse(const std::string &text, bool isState = false)
    {
        char error[300] = "";
        int ok = ParseMachineText(config, "m/machine.conf", text.data(), (uint32_t)text.size(),
                                  isState, error, sizeof error);
        return Parsed{ok, error};
    }

    // Kept apart from Parse because it judges the description as a whole and fills in values that
    // depend on others, such as the default blocks.
    Parsed Finish()
    {
        char error[300] = "";
        int ok = FinishMachineConfig(config, error, sizeof error);
        return Parsed{ok, error};
    }

    MachineConfig *config = nullptr;
};

TEST_F(MachineConfigTest, DefaultsDescribeTheStandardMachine)
{
    ASSERT_EQ(1, Finish().ok);
    EXPECT_EQ(512u, config->romKb);
    EXPECT_EQ(1u, config->bootBlocks);
    EXPECT_EQ(0x4000u, config->headerOffset);
    EXPECT_EQ(16u, config->requestOffset);
    EXPECT_EQ(0xE000u, config->tableSegment);
    EXPECT_EQ(0xB2u, config->smiPort);
    EXPECT_EQ(kFwPrimary, config->booted);
    EXPECT_EQ(kFwPrimary, config->selected);
    EXPECT_EQ(0, config->diagIn);
    EXPECT_FALSE(config->noHeader);
    EXPECT_EQ(512u, config->tableRomKb);
    ASSERT_EQ(8u, config->blockCount);
    // The ROM ends at 1 MB, so 512 KB begins at 0x80000 and splits into eight 64 KB blocks, the
    // last at 0xF0000.
    for (uint32_t i = 0; i < 8; i++) {
        EXPECT_EQ(0x80000u + i * 0x10000, config->blocks[i].address);
        EXPECT_EQ(0x10000u, config->blocks[i].size);
    }
    EXPECT_STREQ("", config->dmi[0]);
}

TEST_F(MachineConfigTest, DefaultBlocksFollowTheRomSize)
{
    // ROMs up to 1 MB end at 0x100000: 100 KB starts at 0xE7000 and splits into one block of 64 KB
    // and one of 36 KB. A 2 MB ROM cannot start below zero, so its blocks begin at 0 and run on
    // past 1 MB.
    struct Case {
        const char *conf;
        uint32_t count;
        uint32_t firstAddress;
        uint32_t lastSize;
    } cases[] = {
        {"rom_kb = 128", 2, 0xE0000, 0x10000},
        {"rom_kb = 1024", 16, 0, 0x10000},
        {"rom_kb = 2048", 32, 0, 0x10000},
        {"rom_kb = 100", 2, 0x100000 - 100 * 1024, 36 * 1024},
        {"rom_kb = 4", 1, 0xFF000, 4096},
    };
    for (const Case &c : cases) {
        // Clears the block list and ROM size of the previous case, which would otherwise carry
        // over.
        MachineDefaults(config);
        ASSERT_EQ(1, Parse(c.conf).ok) << c.conf;
        ASSERT_EQ(1, Finish().ok) << c.conf;
        EXPECT_EQ(c.count, config->blockCount) << c.conf;
        EXPECT_EQ(c.firstAddress, config->blocks[0].address) << c.conf;
        EXPECT_EQ(c.lastSize, config->blocks[c.count - 1].size) << c.conf;
    }
}

TEST_F(MachineConfigTest, AcceptsTheDocumentedSyntax)
{
    // Collects the lenient parts of the syntax in one text: no blanks around '=', a CRLF line end,
    // blanks inside a block list, and comments after numbers. In a text value '#' is an ordinary
    // character, and leading blanks are dropped.
    Parsed parsed = Parse("# a comment\n"
                          "\n"
                          "  rom_kb=0x80   # inline comment after a number\r\n"
                          "blocks = 0xE0000:0x8000, 0xE8000:0x18000\n"
                          "boot_blocks = 2\n"
                          "header_offset = 65530\n"
                          "smi_port = 0x2E\n"
                          "booted = secondary\n"
                          "selected = secondary\n"
                          "diag_in = 1\n"
                          "dmi_asset_tag =   tag # with hash\n"
                          "dmi_unique_id = a\\x5Cb\\x0Ac\\q\n"
                          "table_rom_kb = 0\n"
                          "no_header = 1\n"
                          "layout_offset = 0xFFFFFFF0\n"
                          "poke = 0xF0000 24415346\n"
                          "host_fault = MapPhysMem 2\n"
                          "host_fault = MemFree *\n");
    ASSERT_EQ(1, parsed.ok) << parsed.error;
    ASSERT_EQ(1, Finish().ok);
    EXPECT_EQ(128u, config->romKb);
    ASSERT_EQ(2u, config->blockCount);
    EXPECT_EQ(0xE8000u, config->blocks[1].address);
    EXPECT_EQ(0x18000u, config->blocks[1].size);
    EXPECT_EQ(2u, config->bootBlocks);
    EXPECT_EQ(65530u, config->headerOffset);
    EXPECT_EQ(0x2Eu, config->smiPort);
    EXPECT_EQ(kFwSecondary, config->booted);
    EXPECT_EQ(kFwSecondary, config->selected);
    EXPECT_EQ(1, config->diagIn);
    EXPECT_STREQ("tag # with hash", config->dmi[2]);
    // An escape takes exactly two hex digits: in \x5Cb and \x0Ac the following b and c are hex
    // digits too, yet stay text. A backslash not followed by a valid escape, as in \q, is kept as
    // it is.
    EXPECT_STREQ("a\\b\nc\\q", config->dmi[3]);
    EXPECT_EQ(0u, config->tableRomKb);
    EXPECT_TRUE(config->noHeader);
    EXPECT_EQ(0xFFFFFFF0u, config->layoutOffset);
    ASSERT_EQ(1u, config->pokeCount);
    EXPECT_EQ(4u, config->pokes[0].length);
    // The hex pairs 24 41 53 46 are stored in reading order and spell the signature.
    EXPECT_EQ(0, memcmp(config->pokes[0].bytes, "$ASF", 4));
    ASSERT_EQ(2u, config->hostFaultCount);
    EXPECT_EQ(kHostMapPhysMem, config->hostFaults[0].operation);
    EXPECT_EQ(2u, config->hostFaults[0].nth);
    // '*' is stored as 0, which cannot clash with a real count because counts start at 1.
    EXPECT_EQ(0u, config->hostFaults[1].nth);
}

TEST_F(MachineConfigTest, FaultLinesNameKindCountAndEffect)
{
    // A kind may be given by name or by command number, as the last row shows. Effects that take
    // no argument leave value at 0, and '*' is stored as count 0.
    struct Case {
        const char *line;
        uint8_t command;
        uint32_t nth;
        uint8_t effect;
        uint32_t value;
    } cases[] = {
        {"fault = open 1 status=1", 0x20, 1, kFwFaultStatus, 1},
        {"fault = read 2 checksum", 0x21, 2, kFwFaultChecksum, 0},
        {"fault = erase * status=0x80", 0x22, 0, kFwFaultStatus, 0x80},
        {"fault = write 3 flip", 0x23, 3, kFwFaultFlip, 0},
        {"fault = close 1 nostatus", 0x24, 1, kFwFaultNoStatus, 0},
        {"fault = select 1 status=1", 0x25, 1, kFwFaultStatus, 1},
        {"fault = boot 1 nostatus", 0x26, 1, kFwFaultNoStatus, 0},
        {"fault = diag 2 status=1", 0x27, 2, kFwFaultStatus, 1},
        {"fault = dmi 1 short=5", 0x28, 1, kFwFaultShort, 5},
        {"fault = dmi 1 noterm", 0x28, 1, kFwFaultNoTerm, 0},
        {"fault = 0x23 4 status=2", 0x23, 4, kFwFaultStatus, 2},
    };
    for (const Case &c : cases) {
        MachineDefaults(config);
        Parsed parsed = Parse(c.line);
        ASSERT_EQ(1, parsed.ok) << c.line << ": " << parsed.error;
        // One fault per case, since MachineDefaults also empties the fault list.
        ASSERT_EQ(1u, config->faultCount);
        EXPECT_EQ(c.command, config->faults[0].command) << c.line;
        EXPECT_EQ(c.nth, config->faults[0].nth) << c.line;
        EXPECT_EQ(c.effect, config->faults[0].effect) << c.line;
        EXPECT_EQ(c.value, config->faults[0].value) << c.line;
    }
}

TEST_F(MachineConfigTest, RefusesMalformedLinesNamingFileAndLine)
{
    struct Case {
        std::string text;
        const char *message;
    } cases[] = {
        {"rom_size = 512\n", "m/machine.conf:1: unknown key 'rom_size'"},
        {"# ok\nrom_kb 512\n", "m/machine.conf:2: expected 'key = value', not 'rom_kb 512'"},
        {"= 5\n", "m/machine.conf:1: expected 'key = value', not '= 5'"},
        {"rom_kb =\n", "m/machine.conf:1: missing value for 'rom_kb'"},
        {"rom_kb = 12x\n", "m/machine.conf:1: not a number: '12x'"},
        {"rom_kb = 0x\n", "m/machine.conf:1: not a number: '0x'"},
        {"rom_kb = 70000\n", "m/machine.conf:1: number out of range: '70000'"},
        {"smi_port = 0x10000\n", "m/machine.conf:1: number out of range: '0x10000'"},
        {"request_offset = 256\n", "m/machine.conf:1: number out of range: '256'"},
        {"layout_offset = 0x100000000\n", "m/machine.conf:1: not a number: '0x100000000'"},
        {"booted = tertiary\n", "m/machine.conf:1: expected primary or secondary, not 'tertiary'"},
        {"diag_in = 2\n", "m/machine.conf:1: number out of range: '2'"},
        {"blocks = 0x80000\n", "m/machine.conf:1: block entry is not ADDRESS:SIZE: '0x80000'"},
        {"blocks = 0x80000:0x10000,\n", "m/machine.conf:1: block entry is not ADDRESS:SIZE:"},
        {"poke = 0xE0000 ABC\n",
         "m/machine.conf:1: poke needs 1 to 64 bytes as hex pairs, not 'ABC'"},
        {"poke = zz 00\n", "m/machine.conf:1: poke needs ADDRESS HEXBYTES, not 'zz 00'"},
        {"fault = read 1\n", "m/machine.conf:1: fault needs KIND N EFFECT, not 'read 1'"},
        {"fault = reed 1 checksum\n", "m/machine.conf:1: unknown fault kind 'reed'"},
        {"fault = 0x29 1 status=1\n", "m/machine.conf:1: unknown fault kind '0x29'"},
        {"fault = read 0 checksum\n",
         "m/machine.conf:1: fault count must be a number from 1 or '*', not '0'"},
        {"fault = read 1 explode\n", "m/machine.conf:1: unknown fault effect 'explode'"},
        {"fault = erase 1 checksum\n",
         "m/machine.conf:1: fault effect does not apply to this kind of command: 'erase 1 "
         "checksum'"},
        {"fault = read 1 flip\n",
         "m/machine.conf:1: fault effect does not apply to this kind of command: 'read 1 flip'"},
        {"fault = write 1 short=2\n",
         "m/machine.conf:1: fault effect does not apply to this kind of command: 'write 1 "
         "short=2'"},
        {"fault = read 1 status=256\n",
         "m/machine.conf:1: status=V needs a byte value, not 'status=256'"},
        {"host_fault = MapPhysMem\n",
         "m/machine.conf:1: host_fault needs OPERATION N, not 'MapPhysMem'"},
        {"host_fault = mapphysmem 1\n",
         "m/machine.conf:1: unknown hardware access operation 'mapphysmem'"},
        {"dmi_asset_tag = " + std::string(128, 'x') + "\n",
         "m/machine.conf:1: text longer than 127 bytes"},
    };
    for (const Case &c : cases) {
        // Starts each case from a clean description, so that nothing an earlier text set can
        // influence the next message.
        MachineDefaults(config);
        Parsed parsed = Parse(c.text);
        EXPECT_EQ(0, parsed.ok) << c.text;
        EXPECT_EQ(c.message, parsed.error) << c.text;
    }
}

TEST_F(MachineConfigTest, StateFilesHoldOnlyStateKeys)
{
    // The state keys are the ones the machine itself can change while it runs: the selected
    // region, the diagnostic switch and the dmi strings.
    EXPECT_EQ(1, Parse("selected = secondary\ndiag_in = 1\ndmi_box_serial = x\n", true).ok);
    Parsed parsed = Parse("selected = primary\nrom_kb = 128\n", true);
    EXPECT_EQ(0, parsed.ok);
    EXPECT_EQ("m/machine.conf:2: key not allowed in a state file: 'rom_kb'", parsed.error);
}

TEST_F(MachineConfigTest, RefusesMachinesThatCannotBeLaidOut)
{
    // Set directly instead of through the parser, so the message comes from the final check and
    // carries no file name or line number.
    config->romKb = 0;
    Parsed parsed = Finish();
    EXPECT_EQ(0, parsed.ok);
    EXPECT_EQ("machine description: rom_kb must be at least 1", parsed.error);
}

TEST_F(MachineConfigTest, StateRoundTripsEveryString)
{
    config->selected = kFwSecondary;
    config->diagIn = 1;
    strcpy(config->dmi[0], "plain text");
    strcpy(config->dmi[1], "  leading blanks, trailing  ");
    // The parser drops blanks around a value, so the outer ones are written as \x20 while the
    // inner ones stay plain. The next string covers the other escapes: backslash, newline and
    // bytes outside printable ASCII.
    strcpy(config->dmi[2], "back\\slash\nnew line\x7F\xE9");
    strcpy(config->dmi[3], std::string(127, '#').c_str());
    // Takes the longest allowed string, 127 characters, made of the character that would start a
    // comment after a number.
    char text[4096];
    uint32_t length = FormatMachineState(config, text, sizeof text);
    ASSERT_GT(length, 0u);
    EXPECT_EQ("selected = secondary\ndiag_in = 1\ndmi_machine_type = plain text\n"
              "dmi_box_serial = \\x20\\x20leading blanks, trailing\\x20\\x20\n"
              "dmi_asset_tag = back\\x5Cslash\\x0Anew line\\x7F\\xE9\n"
              "dmi_unique_id = " +
                  std::string(127, '#') + "\n",
              std::string(text, length));
    // Parsed into a second object, so that the values compared below can only come from the text
    // and not from config.
    MachineConfig *copy = new MachineConfig;
    MachineDefaults(copy);
    char error[200] = "";
    ASSERT_EQ(1, ParseMachineText(copy, "state", text, length, true, error, sizeof error)) << error;
    EXPECT_EQ(kFwSecondary, copy->selected);
    EXPECT_EQ(1, copy->diagIn);
    for (int i = 0; i < 4; i++) {
        EXPECT_STREQ(config->dmi[i], copy->dmi[i]) << i;
    }
    // Text that does not fit gives length 0 instead of a cut state, which could otherwise be read
    // back as a complete one.
    EXPECT_EQ(0u, FormatMachineState(config, text, 40)) << "too small";
    delete copy;
}

// A scratch machine directory, removed afterwards.
class MachineDirTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // A writable array rather than a pointer to a literal, because mkdtemp replaces the X
        // characters in place.
        char pattern[] = "/tmp/ktqi-machine-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir = pattern;
    }
    void TearDown() override
    {
        std::string command = "rm -rf '" + dir + "'";
        ASSERT_EQ(0, system(command.c_str()));
    }

    // Writes in binary mode with an explicit size, so images full of zero bytes arrive intact. An
    // existing file of that name is replaced.
    void Put(const char *name, const std::string &contents)
    {
        FILE *file = fopen((dir + "/" + name).c_str(), "wb");
        ASSERT_NE(nullptr, file);
        fwrite(contents.data(), 1, contents.size(), file);
        fclose(file);
    }

    // A missing file gives a marker text instead of an empty string, because several tests depend
    // on telling "absent" from "empty".
    std::string Get(const char *name)
    {
        std::string contents;
        FILE *file = fopen((dir + "/" + name).c_str(), "rb");
        if (file == nullptr) {
            return "<missing>";
        }
        char chunk[4096];
        size_t got = 0;
        while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) {
            contents.append(chunk, got);
        }
        fclose(file);
        return contents;
    }

    std::string dir;
};

TEST_F(MachineDirTest, LoadsRegionsAndStateAndSavesThemBack)
{
    Put("machine.conf", "rom_kb = 4\ndmi_asset_tag = from conf\nselected = primary\n");
    // Both files set the same keys to different values; the state file has to win.
    Put("state", "selected = secondary\ndmi_asset_tag = from state\n");
    // The length must match rom_kb = 4 exactly. The two regions without a file are expected to
    // load as erased flash, all 0xFF.
    Put("secondary.rom", std::string(4096, '\x42'));
    MachineDir machine;
    char error[600] = "";
    ASSERT_EQ(1, LoadMachineDir(&machine, dir.c_str(), false, error, sizeof error)) << error;
    EXPECT_EQ(4096u, machine.romSize);
    EXPECT_EQ(kFwSecondary, machine.config->selected);
    EXPECT_STREQ("from state", machine.config->dmi[2]);
    EXPECT_EQ(0xFF, machine.regions[kFwPrimary][0]);
    EXPECT_EQ(0x42, machine.regions[kFwSecondary][4095]);
    EXPECT_EQ(0xFF, machine.regions[kFwDiagnostic][100]);

    FwLogEntry entry{};
    entry.command = 0x24;
    LogMachineCommand(&machine, &entry);
    entry = FwLogEntry{};
    entry.command = 0xFE;
    // For a reset the line has a shorter form with just the port; region, address and status are
    // left out.
    entry.reset = true;
    LogMachineCommand(&machine, &entry);
    machine.regions[kFwDiagnostic][0] = 0;
    machine.config->diagIn = 1;
    ASSERT_EQ(1, SaveMachineDir(&machine, error, sizeof error)) << error;
    FreeMachineDir(&machine);

    EXPECT_EQ("cmd=0x24 name=close sub=0x00 addr=0x00000000 len=0x00000000 status=0x00 "
              "region=primary\ncmd=0xFE name=reset port=0x64\n",
              Get("commands.log"));
    // A region is saved whole even when one byte changed: one zero and 4095 bytes of 0xFF make
    // 4096.
    EXPECT_EQ(std::string(1, '\0') + std::string(4095, '\xFF'), Get("diag.rom"));
    // Still erased, and its absence says so.
    EXPECT_EQ("<missing>", Get("primary.rom"));
    // Once a state file is written it lists every state key, including the empty strings, and so
    // no longer depends on the defaults in machine.conf.
    EXPECT_EQ("selected = secondary\ndiag_in = 1\ndmi_machine_type = \ndmi_box_serial = \n"
              "dmi_asset_tag = from state\ndmi_unique_id = \n",
              Get("state"));
    // The configuration belongs to whoever wrote it; a save leaves it byte for byte as it was,
    // even where the state now differs.
    EXPECT_EQ("rom_kb = 4\ndmi_asset_tag = from conf\nselected = primary\n", Get("machine.conf"));
}

TEST_F(MachineDirTest, ASaveCreatesOnlyFilesThatSayMoreThanTheirAbsence)
{
    Put("machine.conf", "rom_kb = 4\nselected = secondary\n");
    MachineDir machine;
    char error[600] = "";
    ASSERT_EQ(1, LoadMachineDir(&machine, dir.c_str(), false, error, sizeof error)) << error;
    ASSERT_EQ(1, SaveMachineDir(&machine, error, sizeof error)) << error;
    FreeMachineDir(&machine);
    // Nothing was changed after loading, so the regions are still erased, the state equals what
    // machine.conf gives, and no command was logged.
    for (const char *name : {"primary.rom", "secondary.rom", "diag.rom", "state", "commands.log"}) {
        EXPECT_EQ("<missing>", Get(name)) << name;
    }

    ASSERT_EQ(1, LoadMachineDir(&machine, dir.c_str(), false, error, sizeof error)) << error;
    // The configuration says secondary, so primary is a difference worth a state file, although it
    // is the built-in default.
    machine.config->selected = kFwPrimary;
    machine.regions[kFwSecondary][7] = 0;
    ASSERT_EQ(1, SaveMachineDir(&machine, error, sizeof error)) << error;
    FreeMachineDir(&machine);
    EXPECT_EQ("<missing>", Get("primary.rom"));
    // Byte 7 was cleared, so the file holds 7 bytes of 0xFF, one zero and 4088 more of 0xFF, 4096
    // in all.
    EXPECT_EQ(std::string(7, '\xFF') + std::string(1, '\0') + std::string(4088, '\xFF'),
              Get("secondary.rom"));
    EXPECT_EQ(0u, Get("state").find("selected = primary\n"));
    EXPECT_EQ("<missing>", Get("commands.log"));
}

TEST_F(MachineDirTest, RefusesBadDirectories)
{
    // Images one byte too short and twice too long are both refused; there is no padding or
    // cutting. In the bogus key case the file x is a mere filler, as the error lies in
    // machine.conf.
    struct Case {
        const char *conf;
        const char *file;
        std::string contents;
        std::string message;
    } cases[] = {
        {"rom_kb = 4\n", "primary.rom", std::string(4095, '\0'),
         "/primary.rom: holds 4095 bytes, the ROM has 4096"},
        {"rom_kb = 4\n", "diag.rom", std::string(8192, '\0'),
         "/diag.rom: holds 8192 bytes, the ROM has 4096"},
        {"rom_kb = 4\nbogus = 1\n", "x", "", "/machine.conf:2: unknown key 'bogus'"},
        {"rom_kb = 4\n", "state", "rom_kb = 8\n",
         "/state:1: key not allowed in a state file: 'rom_kb'"},
    };
    for (const Case &c : cases) {
        Put("machine.conf", c.conf);
        Put(c.file, c.contents);
        MachineDir machine;
        char error[600] = "";
        EXPECT_EQ(0, LoadMachineDir(&machine, dir.c_str(), false, error, sizeof error));
        EXPECT_EQ(dir + c.message, error);
        // Also done after a failed load, before the next case loads the same directory.
        FreeMachineDir(&machine);
        // Removes the offending file, since it would otherwise be found by the next case.
        // machine.conf is simply overwritten.
        unlink((dir + "/" + c.file).c_str());
    }
    MachineDir machine;
    char error[600] = "";
    EXPECT_EQ(0, LoadMachineDir(&machine, (dir + "/none").c_str(), false, error, sizeof error));
    EXPECT_EQ(dir + "/none: not a machine directory", error);
}

// The save protocol at the points where a run can die: what the next load
// finds must be the whole state from before or the whole state after.
TEST_F(MachineDirTest, LoadCompletesACommittedSaveAndDropsAnUncommittedOne)
{
    Put("machine.conf", "rom_kb = 4\n");
    Put("primary.rom", std::string(4096, '\x11'));
    Put("state", "selected = primary\n");

    // Died after the commit, with primary.rom renamed and state not yet.
    Put(".ktqi-commit", "primary.rom\nstate\n");
    // The number is the file's position in the commit list: .0 belongs to primary.rom and .1 to
    // state. The missing .0 tells the loader that this rename has already been done.
    Put(".ktqi-save.1", "selected = secondary\n");
    MachineDir machine;
    char error[600] = "";
    ASSERT_EQ(1, LoadMachineDir(&machine, dir.c_str(), false, error, sizeof error)) << error;
    EXPECT_EQ(kFwSecondary, machine.config->selected);
    FreeMachineDir(&machine);
    // The load has finished the save on disk too, not just in memory, and then removed the commit
    // list so that it is not replayed.
    EXPECT_EQ("selected = secondary\n", Get("state"));
    EXPECT_EQ("<missing>", Get(".ktqi-commit"));
    EXPECT_EQ("<missing>", Get(".ktqi-save.1"));

    // Died before the commit: staged files and a half-written list.
    Put(".ktqi-save.0", std::string(4096, '\x22'));
    // Without .ktqi-commit the staged files count for nothing: the load keeps the old image with
    // 0x11, not the staged 0x22, and clears the leftovers away.
    Put(".ktqi-save.list", "primary.rom\n");
    ASSERT_EQ(1, LoadMachineDir(&machine, dir.c_str(), false, error, sizeof error)) << error;
    EXPECT_EQ(0x11, machine.regions[kFwPrimary][0]);
    FreeMachineDir(&machine);
    EXPECT_EQ("<missing>", Get(".ktqi-save.0"));
    EXPECT_EQ("<missing>", Get(".ktqi-save.list"));

    // Completing a save renames files by the names in this list, so a name that a save does not
    // write, here one leading out of the directory, must stop the load.
    Put(".ktqi-commit", "../elsewhere\n");
    EXPECT_EQ(0, LoadMachineDir(&machine, dir.c_str(), false, error, sizeof error));
    EXPECT_EQ(dir + "/.ktqi-commit: names '../elsewhere', which no save writes",
              std::string(error));
    FreeMachineDir(&machine);
}

TEST_F(MachineDirTest, OneRunAtATime)
{
    Put("machine.conf", "rom_kb = 4\n");
    MachineDir first;
    MachineDir second;
    char error[600] = "";
    ASSERT_EQ(1, LoadMachineDir(&first, dir.c_str(), false, error, sizeof error)) << error;
    // The refusal holds even between two loads in the same process. The directory becomes free
    // with FreeMachineDir, not when the process ends.
    EXPECT_EQ(0, LoadMachineDir(&second, dir.c_str(), false, error, sizeof error));
    EXPECT_EQ(dir + ": the machine directory is in use by another run", std::string(error));
    FreeMachineDir(&second);
    FreeMachineDir(&first);
    ASSERT_EQ(1, LoadMachineDir(&second, dir.c_str(), false, error, sizeof error)) << error;
    FreeMachineDir(&second);
}

TEST_F(MachineDirTest, SaveReplacesOnlyWhatChanged)
{
    Put("same", "unchanged");
    Put("other", "old");
    struct stat before;
    // A replaced file would be a new one with its own inode number, so comparing inodes shows
    // whether the file was swapped even though its contents are equal.
    ASSERT_EQ(0, stat((dir + "/same").c_str(), &before));
    // The third entry is empty but has no file yet. At this level absent and empty differ, so the
    // file has to be created.
    MachineFile files[] = {{"same", "unchanged", 9}, {"other", "new", 3}, {"fresh", "", 0}};
    char error[600] = "";
    ASSERT_EQ(1, SaveMachineFiles(dir.c_str(), files, 3, error, sizeof error)) << error;
    struct stat after;
    ASSERT_EQ(0, stat((dir + "/same").c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino) << "left alone";
    EXPECT_EQ("new", Get("other"));
    EXPECT_EQ("", Get("fresh"));
    EXPECT_EQ("<missing>", Get(".ktqi-commit"));

    // The first entry is valid and the second is not. The whole list must be refused before
    // anything is staged, so that other keeps its contents.
    MachineFile bad[] = {{"other", "newer", 5}, {".ktqi-commit", "x", 1}};
    EXPECT_EQ(0, SaveMachineFiles(dir.c_str(), bad, 2, error, sizeof error));
    EXPECT_EQ(dir + "/.ktqi-commit: not a file a save may write", std::string(error));
    EXPECT_EQ("new", Get("other"));
    EXPECT_EQ("<missing>", Get(".ktqi-save.0"));
}

TEST_F(MachineDirTest, DefaultMachineHoldsAValidPrimaryImage)
{
    MachineDir machine;
    char error[600] = "";
    ASSERT_EQ(1, LoadDefaultMachine(&machine, error, sizeof error)) << error;
    EXPECT_EQ(512u * 1024, machine.romSize);
    EXPECT_EQ(0, memcmp(machine.regions[kFwPrimary] + machine.romSize - 32, "KTQI0125", 8));
    uint32_t sum = 0;
    // The default machine has one boot block of 64 KB at the end of the ROM; its dwords must add
    // up to zero modulo 2^32.
    for (uint32_t i = machine.romSize - 0x10000; i < machine.romSize; i += 4) {
        uint32_t word = 0;
        memcpy(&word, machine.regions[kFwPrimary] + i, 4);
        sum += word;
    }
    EXPECT_EQ(0u, sum);
    EXPECT_EQ(0xFF, machine.regions[kFwSecondary][0]);
    // The default machine has no directory behind it, so saving succeeds without writing.
    EXPECT_EQ(1, SaveMachineDir(&machine, error, sizeof error)) << "saves nothing";
    FreeMachineDir(&machine);
}

// The in-process backend over a machine directory.
class SimBackendTest : public MachineDirTest {
  protected:
    // Writes the configuration before opening, because the backend reads it from the directory at
    // that moment. An empty string gives the default machine.
    void Open(const std::string &conf)
    {
        Put("machine.conf", conf);
        char error[600] = "";
        ASSERT_EQ(1, OpenSimMachine(dir.c_str(), error, sizeof error)) << error;
    }
    // The machine must be closed while its directory still exists; the base class then deletes it.
    void TearDown() override
    {
        CloseSimMachine();
        MachineDirTest::TearDown();
    }
    // Turns the check into one comparable string. Asking changes nothing, so a test can call it
    // between steps and still release what it reported.
    std::string Leaks()
    {
        char message[300] = "";
        return SimCheckLeaks(message, sizeof message) ? "clean" : message;
    }
};

TEST_F(SimBackendTest, MapPhysMemFollowsTheLinuxRules)
{
    Open("");
    // The same address and length succeed further down, so the closed memory manager is the only
    // reason for this failure.
    EXPECT_EQ(nullptr, MapPhysMem(0xF0000, 0xFFFF)) << "memory manager not open";
    ASSERT_EQ(1, InitMemoryManager());
    // 0xE0010 does not start on a page boundary, and 0x200000 in the next line lies outside what
    // the backend offers. Both are refused although the manager is open.
    EXPECT_EQ(nullptr, MapPhysMem(0xE0010, 0xFFFF));
    EXPECT_EQ(nullptr, MapPhysMem(0x200000, 0x1000));
    uint8_t *window = (uint8_t *)MapPhysMem(0xF0000, 0xFFFF);
    ASSERT_NE(nullptr, window);
    // The window begins at 0xF0000, so the header at its default offset 0x4000 is found at that
    // same offset in the window.
    EXPECT_EQ(0, memcmp(window + 0x4000, "$ASF", 4));
    EXPECT_EQ("1 window(s) still mapped", Leaks());
    EXPECT_EQ(1, UnmapPhysMem(window, 0xFFFF));
    EXPECT_EQ(1, CloseMemoryManager());
    EXPECT_EQ("clean", Leaks());
}

TEST_F(SimBackendTest, MemAllocIsZeroFilledAndChecked)
{
    Open("");
    uint8_t *block = (uint8_t *)MemAlloc(1000);
    ASSERT_NE(nullptr, block);
    for (int i = 0; i < 1000; i++) {
        ASSERT_EQ(0, block[i]);
    }
    EXPECT_EQ("1 MemAlloc block(s) not freed", Leaks());
    EXPECT_EQ(1, MemFree(block));
    EXPECT_EQ("clean", Leaks());
    int local = 0;
    // Freeing a foreign pointer reports success to the caller; the mistake shows in the leak check
    // instead.
    EXPECT_EQ(1, MemFree(&local));
    EXPECT_EQ("MemFree of a pointer that MemAlloc did not hand out", Leaks());
}

TEST_F(SimBackendTest, HostFaultsFailTheNthCall)
{
    // Shows both count forms: LoadDriver fails on every call, while MemAlloc fails on the second
    // and works again on the third.
    Open("host_fault = MemAlloc 2\nhost_fault = LoadDriver *\nhost_fault = MemFree 1\n");
    EXPECT_EQ(0, LoadDriver());
    EXPECT_EQ(0, LoadDriver());
    void *first = MemAlloc(16);
    EXPECT_NE(nullptr, first);
    EXPECT_EQ(nullptr, MemAlloc(16));
    void *third = MemAlloc(16);
    EXPECT_NE(nullptr, third);
    EXPECT_EQ(0, MemFree(first)) << "the block stays held";
    // A refused release leaves the block with the caller, so the same pointer is passed again, and
    // this time it is accepted.
    EXPECT_EQ(1, MemFree(first));
    EXPECT_EQ(1, MemFree(third));
    EXPECT_EQ("clean", Leaks());
}

TEST_F(SimBackendTest, CommBufferIsOnePageServedOnce)
{
    Open("");
    ASSERT_EQ(1, InitMemoryManager());
    // Both outputs start with values other than zero and null, so that the failing call can be
    // seen to clear them. 8192 bytes are more than the one page on offer.
    uint32_t address = 1;
    void *pointer = &address;
    EXPECT_EQ(0, AllocPhysMem(8192, &address, &pointer));
    EXPECT_EQ(0u, address);
    EXPECT_EQ(nullptr, pointer);
    ASSERT_EQ(1, AllocPhysMem(1024, &address, &pointer));
    EXPECT_EQ(kSimCommBuffer, address);
    // The pointer leads into the simulated physical memory at the returned address, so the program
    // and the firmware model see the same bytes.
    EXPECT_EQ(SimPhysicalMemory() + kSimCommBuffer, pointer);
    testing::internal::CaptureStdout();
    // A separate variable, because the failed call may overwrite its output and address is still
    // needed to free the first buffer.
    uint32_t second = 0;
    EXPECT_EQ(0, AllocPhysMem(1024, &second, &pointer));
    EXPECT_EQ(" call AllocPhysMem only once!\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ("communication buffer not freed", Leaks());
    EXPECT_EQ(1, FreePhysMem(address, 1024));
    EXPECT_EQ(1, CloseMemoryManager());
    EXPECT_EQ("clean", Leaks());
}

TEST_F(SimBackendTest, PortWritesReachTheFirmware)
{
    Open("");
    EXPECT_EQ(1, OutPortByte(0xB2, 0x20));
    EXPECT_TRUE(SimModel()->channelOpen);
    // An open channel counts as something left behind, just like memory that was not freed.
    EXPECT_EQ("flash channel opened but never closed", Leaks());
    EXPECT_EQ(1, OutPortByte(0xB2, 0x24));
    EXPECT_EQ("clean", Leaks());
}

TEST_F(SimBackendTest, OnlyABufferThatTheLastCloseReleasedMustBeFreed)
{
    // The fault refuses the first close and lets the second through, which gives the leak check
    // one outcome of each kind.
    Open("fault = close 1 status=1\n");
    ASSERT_EQ(1, InitMemoryManager());
    uint32_t address = 0;
    void *pointer = nullptr;
    ASSERT_EQ(1, AllocPhysMem(1024, &address, &pointer));
    EXPECT_EQ(1, OutPortByte(0xB2, 0x20));
    EXPECT_EQ(1, OutPortByte(0xB2, 0x24));
    EXPECT_EQ("memory manager not closed", Leaks()) << "a refused close keeps the buffer";
    EXPECT_EQ(1, OutPortByte(0xB2, 0x24));
    // The memory manager is still open as well, but the check names one finding at a time, and the
    // buffer comes before the manager.
    EXPECT_EQ("communication buffer not freed", Leaks());

    // A close on a port where no firmware listens leaves the status as the
    // program last saw it.
    uint8_t *status = SimPhysicalMemory() + SimModel()->requestAddress + 16;
    *status = 1;
    // No firmware runs for port 0xB3, so the backend judges this close by the status byte the test
    // just set. With 1 it counts as refused and the buffer may stay allocated; with 0 it counts as
    // accepted and the buffer must be freed.
    EXPECT_EQ(1, OutPortByte(0xB3, 0x24));
    EXPECT_EQ("memory manager not closed", Leaks());
    *status = 0;
    EXPECT_EQ(1, OutPortByte(0xB3, 0x24));
    EXPECT_EQ("communication buffer not freed", Leaks());
    EXPECT_EQ(1, FreePhysMem(address, 1024));
    EXPECT_EQ(1, CloseMemoryManager());
    EXPECT_EQ("clean", Leaks());
}

TEST_F(SimBackendTest, InjectedReleaseFailuresAreNotLeaks)
{
    Open("host_fault = FreePhysMem 1\nhost_fault = UnmapPhysMem 1\n");
    ASSERT_EQ(1, InitMemoryManager());
    uint32_t address = 0;
    void *pointer = nullptr;
    ASSERT_EQ(1, AllocPhysMem(1024, &address, &pointer));
    void *window = MapPhysMem(0xF0000, 0xFFFF);
    ASSERT_NE(nullptr, window);
    // Both releases are attempted once and fail by injection. The program has done its part, so
    // the check does not hold the buffer or the window against it.
    EXPECT_EQ(0, FreePhysMem(address, 1024));
    EXPECT_EQ(0, UnmapPhysMem(window, 0xFFFF));
    EXPECT_EQ(1, CloseMemoryManager());
    EXPECT_EQ("clean", Leaks());
}

// How a ktqisim process ends: these run StartSimMachine in a child.
using SimProcessDeathTest = SimBackendTest;

TEST_F(SimProcessDeathTest, ResetSavesTheMachineAndExitsAtOnce)
{
    Put("machine.conf", "rom_kb = 4\n");
    // The child process inherits the environment, and this is how StartSimMachine there finds the
    // scratch directory. The parent itself opens no machine in this test.
    setenv("KTQI_MACHINE", dir.c_str(), 1);
    // The block and the open channel are left behind on purpose: a reset ends the run with code 0
    // and no leak check. The pattern is matched against the child's stderr and is anchored, so
    // extra output would fail the test.
    EXPECT_EXIT(
        {
            StartSimMachine();
            MemAlloc(8);
            OutPortByte(0xB2, 0x20);
            RebootSystem();
        },
        testing::ExitedWithCode(0), "^ktqisim: machine reset\n$");
    // Removed again so that later tests in this process do not pick up a deleted directory.
    unsetenv("KTQI_MACHINE");
    EXPECT_EQ("cmd=0x20 name=open sub=0x00 addr=0x00000000 len=0x00000000 status=0x00 "
              "region=primary\ncmd=0xFE name=reset port=0x64\n",
              Get("commands.log"));
    EXPECT_EQ("<missing>", Get("primary.rom"));
}

TEST_F(SimProcessDeathTest, ExitSavesTheMachineAndChecksForLeaks)
{
    Put("machine.conf", "rom_kb = 4\n");
    setenv("KTQI_MACHINE", dir.c_str(), 1);
    // The program asks for exit code 3, but the leak check replaces it with 125. The open channel
    // is left behind too; the message names just the first finding.
    EXPECT_EXIT(
        {
            StartSimMachine();
            MemAlloc(8);
            OutPortByte(0xB2, 0x20);
            exit(3);
        },
        testing::ExitedWithCode(125), "^ktqisim: leak check: 1 MemAlloc block\\(s\\) not freed\n$");
    // The machine is saved even though the leak check failed, so the log of the run is there to
    // look at.
    EXPECT_EQ("cmd=0x20 name=open sub=0x00 addr=0x00000000 len=0x00000000 status=0x00 "
              "region=primary\n",
              Get("commands.log"));
    EXPECT_EQ("<missing>", Get("diag.rom"));
    // With everything released, the program's own exit code comes through and stderr stays empty.
    EXPECT_EXIT(
        {
            StartSimMachine();
            MemFree(MemAlloc(8));
            exit(3);
        },
        testing::ExitedWithCode(3), "^$");
    unsetenv("KTQI_MACHINE");
}

TEST_F(SimProcessDeathTest, BadMachineDescriptionEndsBeforeTheProgram)
{
    Put("machine.conf", "rom_kb = 4\nfault = erase 1 flip\n");
    setenv("KTQI_MACHINE", dir.c_str(), 1);
    // The child must end inside StartSimMachine. The path before machine.conf changes from run to
    // run, so the pattern leaves it open but fixes the line number and the message.
    EXPECT_EXIT(StartSimMachine(), testing::ExitedWithCode(125),
                "^ktqisim: .*/machine.conf:2: fault effect does not apply to this kind of "
                "command: 'erase 1 flip'\n$");
    unsetenv("KTQI_MACHINE");
    // The machine was never loaded, so there is nothing to save and no log may appear.
    EXPECT_EQ("<missing>", Get("commands.log"));
}

}  // namespace
