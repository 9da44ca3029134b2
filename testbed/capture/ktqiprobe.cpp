// ktqiprobe: captures the flash layout of a real machine as a machine.conf
// for the test machine, so that a rehearsal runs on the same geometry.
//
// It only reads: /dev/mem is opened read-only and the F000 segment and the
// firmware's table segment are mapped PROT_READ. It raises no I/O privilege,
// writes no port and sends no firmware command, so what needs a command
// (boot status, region selection, DMI strings) is left for the technician.
// The structures it follows are the ones the utility reads: the "$ASF"
// header, the 32-bit layout pointer, the layout table and the BlockTable.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "flash/littleendian.h"
#include "testbed/host/toolinfo.h"

namespace {

const uint32_t kSegmentBase = 0xF0000;
const uint32_t kWindowLength = 0xFFFF;
const uint32_t kLastHeaderOffset = 65530;
const int kUsageStatus = 2;
const int kFailureStatus = 1;

const char kUsage[] =
    "usage: ktqiprobe [-o FILE]\n"
    "       ktqiprobe --help | --version\n"
    "\n"
    "Reads the flash interface that the running firmware publishes (the\n"
    "\"$ASF\" header in the F000 segment and the flash tables) through\n"
    "/dev/mem, read-only, and writes a machine.conf for the test machine\n"
    "to standard output, or to FILE (which must not exist yet). Run it as\n"
    "root on the machine to capture; save that machine's flash beside the\n"
    "file with \"ktqilnx /s:primary.rom\".\n";

struct Window {
    const uint8_t *bytes;
    uint32_t physical;
};

int Fail(const char *what)
{
    fprintf(stderr, "ktqiprobe: %s\n", what);
    return kFailureStatus;
}

// Maps a whole 64 KB segment read-only; the utility uses one byte less.
int MapSegment(int memory, uint32_t physical, Window *window)
{
    void *mapping = mmap(nullptr, kWindowLength + 1, PROT_READ, MAP_SHARED, memory, physical);
    if (mapping == MAP_FAILED)
        return 0;
    window->bytes = (const uint8_t *)mapping;
    window->physical = physical;
    return 1;
}

// Whether [offset, offset + length) lies inside the window.
bool Inside(uint64_t offset, uint64_t length)
{
    return offset + length <= kWindowLength;
}

int Capture(int memory, FILE *out)
{
    Window segment;
    if (!MapSegment(memory, kSegmentBase, &segment))
        return Fail("cannot map the F000 segment from /dev/mem");
    uint32_t header = kLastHeaderOffset + 1;
    for (uint32_t i = 0; i <= kLastHeaderOffset && header > kLastHeaderOffset; i++) {
        if (memcmp(segment.bytes + i, "$ASF", 4) == 0)
            header = i;
    }
    if (header > kLastHeaderOffset)
        return Fail("no \"$ASF\" header in the F000 segment: the firmware publishes no flash interface");
    if (!Inside(header, 14))
        return Fail("the \"$ASF\" header runs past the F000 segment");
    const uint8_t *asf = segment.bytes + header;
    uint32_t requestOffset = asf[4];
    uint32_t layoutPointerOffset = ReadLe16(asf + 8);
    uint32_t tableSegment = ReadLe16(asf + 10);
    uint32_t smiPort = ReadLe16(asf + 12);

    Window tables;
    if (!MapSegment(memory, tableSegment * 16, &tables))
        return Fail("cannot map the firmware's table segment from /dev/mem");
    if (!Inside(layoutPointerOffset, 4))
        return Fail("the layout pointer lies outside the table segment");
    uint32_t layoutOffset = ReadLe32(tables.bytes + layoutPointerOffset);
    if (!Inside(layoutOffset, 14))
        return Fail("the layout table lies outside the table segment");
    const uint8_t *layout = tables.bytes + layoutOffset;
    uint32_t romKb = ReadLe16(layout + 6);
    uint32_t blockTableOffset = ReadLe16(layout + 10);
    if (romKb == 0)
        return Fail("the layout table gives a ROM size of 0 KB");
    if (!Inside(blockTableOffset, 4))
        return Fail("the block table lies outside the table segment");
    const uint8_t *blockTable = tables.bytes + blockTableOffset;
    uint32_t count = ReadLe16(blockTable);
    uint32_t bootCount = ReadLe16(blockTable + 2);
    if (count == 0 || !Inside(blockTableOffset + 4ull, 8ull * count))
        return Fail("the block table is empty or runs past the table segment");
    if (bootCount > count)
        return Fail("the block table names more boot blocks than blocks");

    fprintf(out,
            "# Captured by ktqiprobe from the firmware's flash interface (read-only).\n"
            "# Save the flash beside it: ktqilnx /s:primary.rom\n"
            "# Not captured, because each would take a firmware command: booted,\n"
            "# selected, diag_in and the dmi_ strings. Add them by hand if the\n"
            "# rehearsal needs them (see machine.conf(5)).\n");
    fprintf(out, "rom_kb = %u\n", romKb);
    fprintf(out, "blocks = ");
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t *entry = blockTable + 4 + 8 * i;
        fprintf(out, "%s0x%08X:0x%X", i ? "," : "", ReadLe32(entry), ReadLe32(entry + 4));
    }
    fprintf(out, "\nboot_blocks = %u\n", bootCount);
    fprintf(out, "header_offset = 0x%04X\n", header);
    fprintf(out, "request_offset = %u\n", requestOffset);
    fprintf(out, "table_segment = 0x%04X\n", tableSegment);
    fprintf(out, "smi_port = 0x%X\n", smiPort);
    fprintf(out, "layout_pointer_offset = 0x%X\n", layoutPointerOffset);
    fprintf(out, "layout_offset = 0x%X\n", layoutOffset);
    fprintf(out, "block_table_offset = 0x%X\n", blockTableOffset);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    AnswerHelpOrVersion(argc, argv, "ktqiprobe", kUsage);
    const char *output = nullptr;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-h") == 0) {
            fputs(kUsage, stdout);
            return 0;
        }
        if (strcmp(argv[i], "-o") == 0 && i + 1 < argc && output == nullptr) {
            output = argv[++i];
            continue;
        }
        fprintf(stderr, "ktqiprobe: unknown argument '%s'\n%s", argv[i], kUsage);
        return kUsageStatus;
    }
    int memory = open("/dev/mem", O_RDONLY);
    if (memory < 0) {
        fprintf(stderr, "ktqiprobe: cannot open /dev/mem: %s (run as root)\n", strerror(errno));
        return kFailureStatus;
    }
    FILE *out = stdout;
    if (output != nullptr) {
        out = fopen(output, "wx");
        if (out == nullptr) {
            fprintf(stderr, "ktqiprobe: cannot create %s: %s\n", output, strerror(errno));
            close(memory);
            return kFailureStatus;
        }
    }
    int status = Capture(memory, out);
    close(memory);
    if (out != stdout && fclose(out) != 0 && status == 0) {
        fprintf(stderr, "ktqiprobe: cannot write %s: %s\n", output, strerror(errno));
        status = kFailureStatus;
    }
    if (output != nullptr && status != 0)
        remove(output);
    return status;
}
