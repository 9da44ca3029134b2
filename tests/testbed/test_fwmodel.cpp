// The firmware model as the utility meets it: the layout in physical memory,
// the commands 0x20 to 0x28, NOR flash behaviour, the status rules, the
// injected faults and commands.log.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "testbed/firmware/fwmodel.h"
#include "testbed/firmware/machine.h"

namespace {

// Boots the firmware model on a flat byte array and plays the caller's part: a test fills the
// request block, writes a command byte to the port, then compares status, buffer, flash arrays and
// log lines. The request block holds the buffer address at 0, flash address at 4, length at 8,
// checksum at 12, and at 16 a byte that carries the subfunction in and the status out. Boot must
// run before anything that uses the request block, and SetBuffer before commands that move data.
// Because byte 16 serves both ways, tests preset it wherever an untouched status could pass for a
// real answer.
const uint32_t kBuffer = 0x110000;
const uint32_t kPort = 0xB2;

// Assembles the value byte by byte, so p needs no alignment. Each byte is widened to unsigned
// before its shift; otherwise a top byte of 0x80 or more would be shifted into the sign bit of an
// int.
uint32_t U32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint16_t U16(const uint8_t *p)
{
    return (uint16_t)(p[0] | p[1] << 8);
}

// Inverse of U32, lowest byte first: 0x110000 is stored as 00 00 11 00.
void Put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        p[i] = (uint8_t)(v >> (8 * i));
    }
}

// A machine on a plain memory array, with the commands.log lines collected.
class FwModelTest : public ::testing::Test {
  protected:
    // Stops at the defaults, so a test can still add configuration lines through Boot or call
    // FwInit itself to see it fail.
    void SetUp() override
    {
        config = new MachineConfig;
        MachineDefaults(config);
    }

    void TearDown() override
    {
        delete config;
    }

    // Parses extra machine.conf lines, then lays the machine out.
    void Boot(const char *conf = "")
    {
        char error[200] = "";
        ASSERT_EQ(1, ParseMachineText(config, "machine.conf", conf, (uint32_t)strlen(conf), false,
                                      error, sizeof error))
            << error;
        // Completes what the lines left open, such as the default block list, so it has to come
        // before the sizes are read and the model is initialised.
        ASSERT_EQ(1, FinishMachineConfig(config, error, sizeof error)) << error;
        romSize = FwRomSize(config);
        romBase = FwRomBase(config);
        for (int i = 0; i < kFwRegionCount; i++) {
            // Flash starts out erased. Tests may refill a region with assign at this same size:
            // the vector then keeps its storage, and the pointer handed to the model stays valid.
            regions[i].assign(romSize, 0xFF);
            model.regions[i] = regions[i].data();
        }
        // Reaches past the first megabyte so that kBuffer at 0x110000 has 64 KB behind it. A
        // second Boot in one test starts again from zeroed memory.
        memory.assign(0x120000, 0);
        model.config = config;
        model.memory = FwMemory{this, Read, Write};
        model.log = Log;
        model.logContext = this;
        ASSERT_EQ(1, FwInit(&model, error, sizeof error)) << error;
        // The request address is known only once FwInit has laid out the interface, so this
        // pointer cannot be taken earlier.
        request = memory.data() + model.requestAddress;
    }

    static int Read(void *context, uint32_t address, void *destination, uint32_t length)
    {
        FwModelTest *self = (FwModelTest *)context;
        // The sum is made in 64 bits: 0xFFFFFFF0 + 0x20 would wrap to 0x10 in 32 bits and pass as
        // a valid span. A span that does not fit is refused whole, with nothing copied.
        if ((uint64_t)address + length > self->memory.size()) {
            return 0;
        }
        memcpy(destination, self->memory.data() + address, length);
        return 1;
    }

    static int Write(void *context, uint32_t address, const void *source, uint32_t length)
    {
        FwModelTest *self = (FwModelTest *)context;
        // Same bound as in Read. This refusal is what lets a test watch FwInit fail on a structure
        // placed too high.
        if ((uint64_t)address + length > self->memory.size()) {
            return 0;
        }
        memcpy(self->memory.data() + address, source, length);
        return 1;
    }

    static void Log(void *context, const FwLogEntry *entry)
    {
        char line[160];
        // Formats at once, so no pointer to the entry is kept after the callback returns. The
        // longest line tested here has 88 characters, well inside the buffer.
        FwFormatLogEntry(entry, line, sizeof line);
        ((FwModelTest *)context)->log.push_back(line);
    }

    void SetBuffer()
    {
        Put32(request + 0, kBuffer);
    }

    // The same bytes the model reaches through physical address kBuffer, seen from the test's
    // side.
    uint8_t *Buffer()
    {
        return memory.data() + kBuffer;
    }

    // Byte 16 is left as it was, so a caller can place a value there first and see whether the
    // command replaced it. The buffer address and checksum also stay from earlier calls.
    uint8_t Send(uint8_t command, uint32_t address, uint32_t length)
    {
        Put32(request + 4, address);
        Put32(request + 8, length);
        EXPECT_EQ(kFwPortCommand, FwPortWrite(&model, kPort, command));
        return request[16];
    }

    // Address and length are not touched here; they keep whatever the last Send stored.
    uint8_t Subfunction(uint8_t command, uint8_t subfunction)
    {
        request[16] = subfunction;
        EXPECT_EQ(kFwPortCommand, FwPortWrite(&model, kPort, command));
        return request[16];
    }

    // Buffer and checksum must both be in place before Send, because the command runs inside the
    // port write. The data must be exactly 1024 bytes long.
    uint8_t WriteChunk(uint32_t address, const uint8_t *data)
    {
        memcpy(Buffer(), data, 1024);
        Put32(request + 12, FwChecksum(data, 1024));
        return Send(0x23, address, 1024);
    }

    MachineConfig *config = nullptr;
    FwModel model{};
    std::vector<uint8_t> memory;
    std::vector<uint8_t> regions[kFwRegionCount];
    std::vector<std::string> log;
    // Points into memory, and is null until Boot has run.
    uint8_t *request = nullptr;
    uint32_t romSize = 0;
    uint32_t romBase = 0;
};

// With the default header offset the header lies at 0xF0000 + 0x4000, and the request block 16
// bytes after it, at 0xF4010. Segment 0xE000 times 16 gives the table base 0xE0000.
TEST_F(FwModelTest, LaysOutTheInterfaceWhereDiscoveryLooks)
{
    Boot("blocks = 0x80000:0x40000,0xC0000:0x20000,0xE0000:0x20000\nboot_blocks = 2\n");
    const uint8_t *header = memory.data() + 0xF4000;
    EXPECT_EQ(0, memcmp(header, "$ASF", 4));
    EXPECT_EQ(16, header[4]);
    EXPECT_EQ(0xF4010u, model.requestAddress);
    EXPECT_EQ(0xE000, U16(header + 10));
    EXPECT_EQ(0xB2, U16(header + 12));
    const uint8_t *table = memory.data() + 0xE0000;
    // Two steps: the header word at 8 gives the place of a dword in the table segment, and that
    // dword gives the layout table's offset in the same segment.
    uint32_t layout = U32(table + U16(header + 8));
    EXPECT_EQ(512, U16(table + layout + 6));
    const uint8_t *blocks = table + U16(table + layout + 10);
    // The list opens with two words, the block count and the boot block count, followed by 8-byte
    // records of address and size. The second record therefore starts at 4 + 8, and its size at 8
    // + 8.
    EXPECT_EQ(3, U16(blocks));
    EXPECT_EQ(2, U16(blocks + 2));
    EXPECT_EQ(0xC0000u, U32(blocks + 4 + 8));
    EXPECT_EQ(0x20000u, U32(blocks + 8 + 8));
}

TEST_F(FwModelTest, NoHeaderLeavesTheSegmentWithoutSignature)
{
    Boot("no_header = 1\n");
    // Tries each byte offset, not just aligned ones. The last start is 0xFFFFC, so the comparison
    // never runs past the segment.
    for (uint32_t i = 0xF0000; i + 4 <= 0x100000; i++) {
        ASSERT_NE(0, memcmp(memory.data() + i, "$ASF", 4)) << i;
    }
}

TEST_F(FwModelTest, PokesOverwriteTheLayout)
{
    // Poke bytes go to memory in the order written, so FC FF 00 00 reads back as the little-endian
    // dword 0x0000FFFC.
    Boot("poke = 0xE0100 FCFF0000\ntable_rom_kb = 0\n");
    EXPECT_EQ(0xFFFCu, U32(memory.data() + 0xE0100));
    EXPECT_EQ(0, U16(memory.data() + 0xE0110 + 6));
}

TEST_F(FwModelTest, InitRefusesStructuresOutsidePhysicalMemory)
{
    MachineDefaults(config);
    // Added to the table base 0xE0000 this gives 0x800DFFF0, far beyond the array, so Write
    // refuses it. Boot is not used because it asserts that FwInit succeeds.
    config->layoutOffset = 0x7FFFFFF0;
    char error[200];
    ASSERT_EQ(1, FinishMachineConfig(config, error, sizeof error));
    memory.assign(0x120000, 0);
    model.config = config;
    model.memory = FwMemory{this, Read, Write};
    EXPECT_EQ(0, FwInit(&model, error, sizeof error));
    EXPECT_STREQ("physical memory refuses the layout table at 0x800DFFF0", error);
}

TEST_F(FwModelTest, ChecksumIsTheNotOfTheWordSum)
{
    uint8_t data[1024];
    memset(data, 0, sizeof data);
    EXPECT_EQ(0xFFFFFFFFu, FwChecksum(data, 1024));
    // 256 words of 0xFFFFFFFF add up to 0xFFFFFF00 modulo 2^32, and the complement of that is
    // 0xFF.
    memset(data, 0xFF, sizeof data);
    EXPECT_EQ(0xFFu, FwChecksum(data, 1024));
    memset(data, 0, sizeof data);
    Put32(data, 0x12345678);
    // Offset 1020 is the last word, so a sum that stopped one word early would miss the 1.
    Put32(data + 1020, 1);
    EXPECT_EQ(~0x12345679u, FwChecksum(data, 1024));
}

TEST_F(FwModelTest, ReadCopiesOneKilobyteWithItsChecksum)
{
    Boot();
    for (uint32_t i = 0; i < romSize; i++) {
        // i * 7 alone repeats every 256 bytes and would make all kilobytes alike. Adding i >> 10
        // sets neighbouring kilobytes apart, so a read from the wrong one is noticed.
        regions[kFwPrimary][i] = (uint8_t)(i * 7 + (i >> 10));
    }
    SetBuffer();
    request[16] = 0x55;
    EXPECT_EQ(0, Send(0x21, romBase + 0x400, 1024));
    EXPECT_EQ(0, memcmp(Buffer(), regions[kFwPrimary].data() + 0x400, 1024));
    EXPECT_EQ(FwChecksum(Buffer(), 1024), U32(request + 12));
}

TEST_F(FwModelTest, StatusOneForBadAddressesLengthsAndMissingBuffer)
{
    Boot();
    // The edges are chosen by arithmetic: 0xFFE00 + 0x400 ends at 0x100200, past the ROM's end at
    // 0x100000, while 0xFFFFFE00 + 0x400 wraps to 0x200 in 32 bits.
    struct Case {
        const char *name;
        uint8_t command;
        uint32_t address;
        uint32_t length;
        bool buffer;
    } cases[] = {
        {"read before the buffer is set", 0x21, 0x80000, 1024, false},
        {"write before the buffer is set", 0x23, 0x80000, 1024, false},
        {"read below the ROM", 0x21, 0x7FC00, 1024, true},
        {"read straddling the ROM's end", 0x21, 0xFFE00, 1024, true},
        {"read above 4 GB wraps", 0x21, 0xFFFFFE00, 1024, true},
        {"read of a partial kilobyte", 0x21, 0x80000, 512, true},
        {"read of two kilobytes", 0x21, 0x80000, 2048, true},
        {"write below the ROM", 0x23, 0x7FC00, 1024, true},
        {"write of a partial kilobyte", 0x23, 0x80000, 1000, true},
        {"erase of half a block", 0x22, 0x80000, 0x8000, true},
        {"erase inside a block", 0x22, 0x88000, 0x10000, true},
        {"erase of two blocks at once", 0x22, 0x80000, 0x20000, true},
        {"erase outside the ROM", 0x22, 0x100000, 0x10000, true},
    };
    for (const Case &c : cases) {
        Put32(request, c.buffer ? kBuffer : 0);
        uint8_t data[1024];
        memset(data, 0, sizeof data);
        memcpy(Buffer(), data, 1024);
        // The checksum is right in every case, so a refused write cannot be put down to it. A
        // buffer address of 0 stands for a buffer that was not set.
        Put32(request + 12, FwChecksum(data, 1024));
        request[16] = 0;
        EXPECT_EQ(1, Send(c.command, c.address, c.length)) << c.name;
    }
    for (const auto &region : regions) {
        EXPECT_EQ(std::vector<uint8_t>(romSize, 0xFF), region) << "nothing may change";
    }
}

TEST_F(FwModelTest, EraseSetsExactlyTheBlockToFF)
{
    Boot();
    // Filled with zeros first, since erasing a region that is already 0xFF would show nothing.
    // Address 0x90000 is offset 0x10000 from the ROM base 0x80000.
    regions[kFwPrimary].assign(romSize, 0x00);
    SetBuffer();
    EXPECT_EQ(0, Send(0x22, 0x90000, 0x10000));
    for (uint32_t i = 0; i < romSize; i++) {
        bool inBlock = i >= 0x10000 && i < 0x20000;
        ASSERT_EQ(inBlock ? 0xFF : 0x00, regions[kFwPrimary][i]) << i;
    }
}

TEST_F(FwModelTest, EraseAcceptsExplicitBlocksOnly)
{
    Boot("blocks = 0x80000:0x1000,0x81000:0x7F000\nboot_blocks = 0\n");
    SetBuffer();
    EXPECT_EQ(0, Send(0x22, 0x80000, 0x1000));
    EXPECT_EQ(0, Send(0x22, 0x81000, 0x7F000));
    // This range lies inside the ROM and would be a block in the default layout, but the
    // configured table has no entry of that address and size.
    EXPECT_EQ(1, Send(0x22, 0x80000, 0x10000));
}

// The lookup by address must find every entry of a table in any order,
// with entries that share an address told apart by their size.
TEST_F(FwModelTest, EraseFindsEveryBlockOfAnUnorderedTable)
{
    Boot("blocks = 0xF0000:0x10000,0x80000:0x8000,0x90000:0x10000,0x80000:0x10000,"
         "0x88000:0x8000\nboot_blocks = 0\n");
    SetBuffer();
    struct Case {
        uint32_t address;
        uint32_t size;
        uint8_t status;
    };
    // The refused cases are a known address with an unlisted size, twice, and an unlisted address.
    // The last case repeats an accepted block to show that refusals leave the lookup working.
    const Case cases[] = {{0x80000, 0x10000, 0}, {0xF0000, 0x10000, 0}, {0x88000, 0x8000, 0},
                          {0x80000, 0x8000, 0},  {0x90000, 0x10000, 0}, {0x80000, 0x4000, 1},
                          {0x88000, 0x10000, 1}, {0xA0000, 0x10000, 1}, {0x88000, 0x8000, 0}};
    for (const Case &c : cases) {
        regions[kFwPrimary].assign(romSize, 0x00);
        EXPECT_EQ(c.status, Send(0x22, c.address, c.size)) << std::hex << c.address;
        for (uint32_t i = 0; i < romSize; i++) {
            uint32_t address = romBase + i;
            bool erased = c.status == 0 && address >= c.address && address < c.address + c.size;
            ASSERT_EQ(erased ? 0xFF : 0x00, regions[kFwPrimary][i]) << std::hex << c.address;
        }
    }
}

TEST_F(FwModelTest, LogLineIsCutToTheBuffer)
{
    FwLogEntry entry{0x23, 0x00, 0xFFFFFC00, 0x400, 0x01, kFwSecondary, false};
    const std::string whole =
        "cmd=0x23 name=write sub=0x00 addr=0xFFFFFC00 len=0x00000400 status=0x01 "
        "region=secondary";
    // The sizes cover no room at all, room for the terminator alone, a cut in mid-line, one byte
    // too few, an exact fit and room to spare.
    for (uint32_t size : {0u, 1u, 20u, (uint32_t)whole.size(), (uint32_t)whole.size() + 1, 200u}) {
        char line[200];
        memset(line, '#', sizeof line);
        uint32_t length = FwFormatLogEntry(&entry, line, size);
        // The result counts the characters stored, not those the full line would need: size 20
        // gives 19. With size 0 not even a terminator is written, which the '#' fill reveals.
        std::string expected = whole.substr(0, size == 0 ? 0 : size - 1);
        EXPECT_EQ(expected.size(), length) << size;
        if (size > 0) {
            EXPECT_EQ(expected, std::string(line)) << size;
        } else {
            EXPECT_EQ('#', line[0]);
        }
    }
}

TEST_F(FwModelTest, WriteIsNorProgramming)
{
    Boot();
    SetBuffer();
    uint8_t first[1024];
    uint8_t second[1024];
    for (int i = 0; i < 1024; i++) {
        // The patterns clear different bits, so their AND differs from both: at i = 0x10, first is
        // 0xF0, second is 0x2F and the flash must hold 0x20.
        first[i] = (uint8_t)(0xF0 | i);
        second[i] = (uint8_t)(0x0F | (i << 1));
    }
    EXPECT_EQ(0, WriteChunk(0x80000, first));
    EXPECT_EQ(0, memcmp(regions[kFwPrimary].data(), first, 1024));
    // Without an erase only 1 -> 0 transitions happen.
    EXPECT_EQ(0, WriteChunk(0x80000, second));
    for (int i = 0; i < 1024; i++) {
        ASSERT_EQ(first[i] & second[i], regions[kFwPrimary][i]) << i;
    }
    EXPECT_EQ(0, Send(0x22, 0x80000, 0x10000));
    EXPECT_EQ(0, WriteChunk(0x80000, second));
    EXPECT_EQ(0, memcmp(regions[kFwPrimary].data(), second, 1024));
}

TEST_F(FwModelTest, WriteRefusesAWrongChecksum)
{
    Boot();
    SetBuffer();
    uint8_t data[1024];
    memset(data, 0x12, sizeof data);
    memcpy(Buffer(), data, 1024);
    // WriteChunk would supply the correct checksum, so the request is built by hand with a sum
    // that is off by one.
    Put32(request + 12, FwChecksum(data, 1024) + 1);
    EXPECT_EQ(1, Send(0x23, 0x80000, 1024));
    EXPECT_EQ(0xFF, regions[kFwPrimary][0]);
}

TEST_F(FwModelTest, OpenAndCloseSucceedWithoutBuffer)
{
    Boot();
    request[16] = 1;
    EXPECT_EQ(0, Send(0x20, 0, 0));
    EXPECT_TRUE(model.channelOpen);
    request[16] = 1;
    EXPECT_EQ(0, Send(0x24, 0, 0));
    EXPECT_FALSE(model.channelOpen);
}

// Subfunction 0 asks for the selected region and answers in buffer byte 0, zero for primary.
// Subfunction 1 selects primary and 0x11 secondary; 0x02 is refused and leaves the selection
// alone.
TEST_F(FwModelTest, SelectQueriesAndSwitchesTheRegion)
{
    Boot("selected = secondary\n");
    SetBuffer();
    Buffer()[0] = 0xAA;
    EXPECT_EQ(0, Subfunction(0x25, 0));
    EXPECT_NE(0, Buffer()[0]);
    // The set subfunction 1 is also the failure value: success must change it.
    EXPECT_EQ(0, Subfunction(0x25, 1));
    EXPECT_EQ(kFwPrimary, config->selected);
    EXPECT_EQ(0, Subfunction(0x25, 0));
    EXPECT_EQ(0, Buffer()[0]);
    EXPECT_EQ(0, Subfunction(0x25, 0x11));
    EXPECT_EQ(kFwSecondary, config->selected);
    EXPECT_EQ(1, Subfunction(0x25, 0x02));
    EXPECT_EQ(kFwSecondary, config->selected);
}

TEST_F(FwModelTest, FlashCommandsAddressTheSelectedOrDiagnosticRegion)
{
    Boot();
    SetBuffer();
    uint8_t data[1024];
    memset(data, 0x00, sizeof data);
    EXPECT_EQ(0, Subfunction(0x25, 0x11));
    EXPECT_EQ(0, WriteChunk(0x80000, data));
    EXPECT_EQ(0x00, regions[kFwSecondary][0]);
    EXPECT_EQ(0xFF, regions[kFwPrimary][0]);
    // With the diagnostic region switched in, erase and write go there whatever region is
    // selected. 0xF0000 is offset 0x70000 in a 512 KB ROM based at 0x80000.
    EXPECT_EQ(0, Subfunction(0x27, 0x11));
    EXPECT_EQ(1, config->diagIn);
    EXPECT_EQ(0, Send(0x22, 0xF0000, 0x10000));
    EXPECT_EQ(0, WriteChunk(0xF0000, data));
    EXPECT_EQ(0x00, regions[kFwDiagnostic][0x70000]);
    EXPECT_EQ(0xFF, regions[kFwSecondary][0x70000]);
    EXPECT_EQ(0, Subfunction(0x27, 1));
    EXPECT_EQ(0, config->diagIn);
    EXPECT_EQ(1, Subfunction(0x27, 0));
    // The last line belongs to the refused command above; it names secondary because leaving the
    // diagnostic region brings the earlier selection back.
    EXPECT_NE(std::string::npos, log.back().find("region=secondary"));
}

TEST_F(FwModelTest, BootStatusAnswersInBufferByteZero)
{
    Boot("booted = secondary\n");
    SetBuffer();
    // Preset to the failure value, so the zero checked below must come from the model. The answer
    // itself is in the buffer, not in the status byte.
    request[16] = 1;
    EXPECT_EQ(kFwPortCommand, FwPortWrite(&model, kPort, 0x26));
    EXPECT_EQ(0, request[16]);
    EXPECT_EQ(1, Buffer()[0]);
}

TEST_F(FwModelTest, DmiStringsReadAndWriteAllFourItems)
{
    Boot("dmi_machine_type = Type 1\ndmi_box_serial = SN\ndmi_asset_tag = AT\n"
         "dmi_unique_id = UID\n");
    SetBuffer();
    const char *expected[4] = {"Type 1", "SN", "AT", "UID"};
    for (int item = 0; item < 4; item++) {
        memset(Buffer(), 0x77, 128);
        // The high digit picks the item and the low digit the action, 9 to read and 10 to write:
        // item 2 is read with 0x29 and written with 0x2A.
        EXPECT_EQ(0, Subfunction(0x28, (uint8_t)(item * 16 + 9)));
        EXPECT_STREQ(expected[item], (const char *)Buffer());
        EXPECT_EQ(0, Buffer()[127]);
        memset(Buffer(), 0, 128);
        snprintf((char *)Buffer(), 128, "new %d", item);
        EXPECT_EQ(0, Subfunction(0x28, (uint8_t)(item * 16 + 10)));
        EXPECT_STREQ((const char *)Buffer(), config->dmi[item]);
    }
    // 0x49 names an item after the last one, and 0x0B an action that is neither read nor write.
    EXPECT_EQ(1, Subfunction(0x28, 0x49));
    EXPECT_EQ(1, Subfunction(0x28, 0x0B));
    // An unterminated field is stored as its first 127 bytes.
    memset(Buffer(), 'A', 128);
    EXPECT_EQ(0, Subfunction(0x28, 0x3A));
    EXPECT_EQ(127u, strlen(config->dmi[3]));
}

TEST_F(FwModelTest, FaultsTakeEffectOnTheNthCommandOfTheirKind)
{
    // Each kind of command has its own count, and a faulted command still counts: the read that
    // answers 7 is number 2, so the next one is number 3 and gets the bad checksum.
    Boot("fault = read 2 status=7\n"
         "fault = read 3 checksum\n"
         "fault = write 1 flip\n"
         "fault = 0x22 * nostatus\n"
         "fault = dmi 1 short=3\n"
         "fault = dmi 2 noterm\n");
    regions[kFwPrimary].assign(romSize, 0x5A);
    SetBuffer();
    EXPECT_EQ(0, Send(0x21, 0x80000, 1024));
    memset(Buffer(), 0, 1024);
    EXPECT_EQ(7, Send(0x21, 0x80000, 1024));
    EXPECT_EQ(0, Buffer()[0]) << "status=V does nothing";
    EXPECT_EQ(0, Send(0x21, 0x80000, 1024));
    EXPECT_NE(FwChecksum(Buffer(), 1024), U32(request + 12));
    EXPECT_EQ(0, Send(0x21, 0x80000, 1024));
    EXPECT_EQ(FwChecksum(Buffer(), 1024), U32(request + 12));

    uint8_t data[1024];
    memset(data, 0x11, sizeof data);
    EXPECT_EQ(0, WriteChunk(0x90000, data));
    // Programming 0x11 over 0x5A leaves 0x10, and the flipped lowest bit turns the first byte into
    // 0x11. The byte after it stays at 0x10.
    EXPECT_EQ((0x11 & 0x5A) ^ 0x01, regions[kFwPrimary][0x10000]) << "one bit flipped";
    EXPECT_EQ(0x11 & 0x5A, regions[kFwPrimary][0x10001]);

    request[16] = 0x42;
    EXPECT_EQ(0x42, Send(0x22, 0x80000, 0x10000)) << "nostatus leaves status alone";
    EXPECT_EQ(0xFF, regions[kFwPrimary][0]) << "but the erase happened";

    // The write is dmi command 1 and is cut to three characters; the read after it is command 2
    // and comes back without a terminator. Command 3 has no fault.
    strcpy((char *)Buffer(), "LONGVALUE");
    EXPECT_EQ(0, Subfunction(0x28, 0x0A));
    EXPECT_STREQ("LON", config->dmi[0]);
    EXPECT_EQ(0, Subfunction(0x28, 0x09));
    for (int i = 0; i < 128; i++) {
        ASSERT_NE(0, Buffer()[i]);
    }
    EXPECT_EQ(0, Subfunction(0x28, 0x09));
    EXPECT_STREQ("LON", (const char *)Buffer());
    // One bit per faulted command, numbered from 0x20: read, erase, write and dmi give 0x10E.
    EXPECT_EQ(1u << 1 | 1u << 2 | 1u << 3 | 1u << 8, model.faultedCommands);
}

TEST_F(FwModelTest, OpenFaultWithStatusKeepsTheChannelClosed)
{
    Boot("fault = open 1 status=1\nfault = close * status=3\n");
    request[16] = 0;
    EXPECT_EQ(1, Send(0x20, 0, 0));
    EXPECT_FALSE(model.channelOpen);
    EXPECT_EQ(0, Send(0x20, 0, 0));
    EXPECT_EQ(3, Send(0x24, 0, 0));
    // A count of '*' matches every close. As status=V skips the command's work, the channel is
    // still open after both.
    EXPECT_EQ(3, Send(0x24, 0, 0));
    EXPECT_TRUE(model.channelOpen);
}

TEST_F(FwModelTest, LogShowsEveryCommandAndTheReset)
{
    Boot();
    SetBuffer();
    // The log takes the subfunction before the status overwrites it, so 0x11 appears as sub
    // although a read does not use it.
    request[16] = 0x11;
    EXPECT_EQ(0, Send(0x21, 0xFFC00, 1024));
    EXPECT_EQ(kFwPortIgnored, FwPortWrite(&model, 0x80, 0x21));
    EXPECT_EQ(kFwPortIgnored, FwPortWrite(&model, 0x64, 0xFD));
    // An unknown command on the right port is still logged, with the address and length the read
    // left in the request block. The two ignored writes leave no line.
    EXPECT_EQ(kFwPortCommand, FwPortWrite(&model, kPort, 0x30));
    EXPECT_EQ(kFwPortReset, FwPortWrite(&model, 0x64, 0xFE));
    ASSERT_EQ(3u, log.size());
    EXPECT_EQ("cmd=0x21 name=read sub=0x11 addr=0x000FFC00 len=0x00000400 status=0x00 "
              "region=primary",
              log[0]);
    EXPECT_EQ("cmd=0x30 name=unknown sub=0x00 addr=0x000FFC00 len=0x00000400 status=0x00 "
              "region=primary",
              log[1]);
    EXPECT_EQ("cmd=0xFE name=reset port=0x64", log[2]);
}

TEST_F(FwModelTest, ValidImageHasRomIdAndBalancedBootBlocks)
{
    struct Case {
        const char *conf;
    } cases[] = {
        {""},
        {"rom_kb = 128\nboot_blocks = 2\n"},
        {"rom_kb = 2048\n"},
        {"rom_kb = 64\nblocks = 0xF0000:0xFFE0,0xFFFE0:0x20\n"},
    };
    for (const Case &c : cases) {
        // Boot adds to the existing configuration, so without this reset a case would inherit
        // rom_kb or blocks from the one before.
        MachineDefaults(config);
        Boot(c.conf);
        std::vector<uint8_t> image(romSize);
        FwMakeValidImage(config, image.data(), "ABCDEFGH");
        EXPECT_EQ(0, memcmp(image.data() + romSize - 32, "ABCDEFGH", 8)) << c.conf;
        uint32_t offset = 0;
        uint32_t length = 0;
        ASSERT_EQ(1, FwBootBlockArea(config, &offset, &length)) << c.conf;
        uint32_t sum = 0;
        // Unsigned addition wraps, so the sum is zero modulo 2^32. In the last case the boot block
        // is just 32 bytes long and starts with the ROM id, so balancing must work around the id.
        for (uint32_t i = 0; i + 4 <= length; i += 4) {
            sum += U32(image.data() + offset + i);
        }
        EXPECT_EQ(0u, sum) << c.conf;
    }
}

TEST_F(FwModelTest, BalancingKeepsOffProtectedRanges)
{
    Boot("rom_kb = 128\n");
    std::vector<uint8_t> image(romSize, 0x33);
    memcpy(image.data() + 0x10000, "VRXNCBLK", 8);
    // The ranges touch and together cover 0x10000 to 0x10013, so the first dword free for the
    // correction is at 0x10014.
    FwRange keep[] = {{0x10000, 16}, {0x10010, 4}};
    uint32_t fixed = 0;
    ASSERT_EQ(1, FwBalanceBootBlockAvoiding(config, image.data(), keep, 2, &fixed));
    EXPECT_EQ(0x10014u, fixed);
    EXPECT_EQ(0, memcmp(image.data() + 0x10000, "VRXNCBLK", 8));
    uint32_t sum = 0;
    for (uint32_t i = 0x10000; i < romSize; i += 4) {
        sum += U32(image.data() + i);
    }
    EXPECT_EQ(0u, sum);
}

TEST_F(FwModelTest, BootBlockAreaOutsideTheImageIsNotBalanced)
{
    // The second block begins where the ROM ends, at 0x100000, so the boot block has no bytes in
    // the image to sum or correct.
    Boot("blocks = 0x80000:0x10000,0x100000:0x10000\n");
    uint32_t offset = 0;
    uint32_t length = 0;
    EXPECT_EQ(0, FwBootBlockArea(config, &offset, &length));
    std::vector<uint8_t> image(romSize, 0xFF);
    EXPECT_EQ(0, FwBalanceBootBlock(config, image.data()));
}

}  // namespace
