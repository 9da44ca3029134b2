// ktqiprobe: captures a real machine as a machine.conf for the test machine,
// so that a rehearsal runs on the same geometry, boot status, region
// selection and DMI strings.
//
// The tables are read first through read-only mappings of /dev/mem and
// checked by the program's own parser (flash/flashtables), so that a table
// the program would refuse is refused here too, with its message, before any
// port is written. What only the firmware can tell is then asked the way the
// program asks it, through the program's own discovery and services with
// the Linux backend: the ROM ID's kilobyte is read, boot status, selection
// and the DMI strings are queried, nothing is erased, written, switched or
// set.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "flash/biosinfo.h"
#include "flash/flashifc.h"
#include "flash/flashtables.h"
#include "flash/littleendian.h"
#include "flash/services.h"
#include "frontend/exitcode.h"
#include "frontend/runconfig.h"
#include "hwaccess/hwaccess.h"
#include "testbed/host/toolinfo.h"

namespace {

const int kUsageStatus = 2;
const int kFailureStatus = 1;

const char kUsage[] = "usage: ktqiprobe [-o FILE]\n"
                      "       ktqiprobe --help | --version\n"
                      "\n"
                      "Reads the flash interface that the running firmware publishes (the\n"
                      "\"$ASF\" header in the F000 segment and the flash tables) through\n"
                      "/dev/mem, asks the firmware its boot status, region selection and DMI\n"
                      "strings by the read-only queries ktqilnx uses, and writes a machine.conf\n"
                      "for the test machine to standard output, or to FILE (which must not\n"
                      "exist yet). Run it as root on the machine to capture; save that\n"
                      "machine's flash beside the file with \"ktqilnx /s:primary.rom\".\n";

const char *const kDmiKeys[] = {"dmi_machine_type", "dmi_box_serial", "dmi_asset_tag",
                                "dmi_unique_id"};
const uint8_t kDmiItems[] = {MachineTypeModel, BoxSerialNumber, AssetTag, UniqueId};

// The capture as the tables and the firmware gave it.
struct Capture {
    AsfLocation asf;
    FlashLayout layout;
    uint8_t blockTable[kBlockTableCapacity];
    bool bootKnown, selectionKnown;
    uint8_t booted, selection;
    bool dmiKnown[4];
    char dmi[4][kDmiFieldSize];
};

Capture capture;

int Fail(const char *what)
{
    fprintf(stderr, "ktqiprobe: %s\n", what);
    return kFailureStatus;
}

// Maps a whole 64 KB segment read-only; the parser reads one byte less.
const uint8_t *MapSegment(int memory, uint32_t physical)
{
    void *mapping = mmap(nullptr, kWindowLength + 1, PROT_READ, MAP_SHARED, memory, physical);
    return mapping == MAP_FAILED ? nullptr : (const uint8_t *)mapping;
}

int ReadTables(void)
{
    int memory = open("/dev/mem", O_RDONLY);
    if (memory < 0) {
        fprintf(stderr, "ktqiprobe: cannot open /dev/mem: %s (run as root)\n", strerror(errno));
        return kFailureStatus;
    }
    char message[kTableMessageSize];
    int status = 0;
    const uint8_t *segment = MapSegment(memory, kSegmentWindowBase);
    const uint8_t *tables = nullptr;
    if (segment == nullptr)
        status = Fail("cannot map the F000 segment from /dev/mem");
    else if (!FindAsfHeader(segment, &capture.asf, message))
        status = Fail(message);
    else if ((tables = MapSegment(memory, capture.asf.header.tableSegment * 16u)) == nullptr)
        status = Fail("cannot map the firmware's table segment from /dev/mem");
    else if (!ReadFlashTables(tables, &capture.asf, &capture.layout, capture.blockTable, message))
        status = Fail(message);
    close(memory);
    return status;
}

// The program's own start and end of a run around the queries, silent: a
// line the backend prints goes to standard error, never into the capture.
int Query(void)
{
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    if (saved < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
        return Fail("cannot set standard output aside");
    runConfig.quiet = true;
    PrepareHardwareAccess();
    int code = kExitLoadDriver;
    if (LoadDriver()) {
        code = kExitInitMemory;
        if (InitMemoryManager()) {
            code = DiscoverFlashInfo();
            if (code == 0) {
                capture.bootKnown = GetBootStatus(&capture.booted);
                capture.selectionKnown = GetFlashSelect(&capture.selection);
                for (int i = 0; i < 4; i++)
                    capture.dmiKnown[i] = GetDmiString(kDmiItems[i], capture.dmi[i]);
            }
            int closed = CloseFlashInterface();
            int released = ReleaseFlashInfo();
            code = code != 0 ? code : closed != 0 ? closed : released;
            CloseMemoryManager();
        }
        UnloadDriver();
    }
    FinishHardwareAccess();
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    if (code != 0) {
        fprintf(stderr,
                "ktqiprobe: the flash interface failed with exit code %d (see ktqilnx(8))\n", code);
        return kFailureStatus;
    }
    return 0;
}

// As the test machine writes its state file: "\xHH" for a byte that is no
// printable character, for a backslash and for a blank at either end.
void WriteText(FILE *out, const char *value)
{
    size_t length = strlen(value);
    size_t first = 0;
    while (first < length && (value[first] == ' ' || value[first] == '\t'))
        first++;
    size_t end = length;
    while (end > first && (value[end - 1] == ' ' || value[end - 1] == '\t'))
        end--;
    for (size_t i = 0; i < length; i++) {
        uint8_t c = (uint8_t)value[i];
        if (c < 0x20 || c > 0x7E || c == '\\' || i < first || i >= end)
            fprintf(out, "\\x%02X", c);
        else
            fputc(c, out);
    }
}

void WriteRegion(FILE *out, const char *key, bool known, uint8_t answer)
{
    if (known)
        fprintf(out, "%s = %s\n", key, answer != 0 ? "secondary" : "primary");
    else
        fprintf(out, "# %s: the firmware refused the query\n", key);
}

void Write(FILE *out)
{
    const AsfHeader &header = capture.asf.header;
    fprintf(out, "# Captured by ktqiprobe from the firmware's flash interface, by read-only\n"
                 "# queries. Save the flash beside it: ktqilnx /s:primary.rom\n");
    fprintf(out, "rom_kb = %u\n", capture.layout.romSizeKb);
    fprintf(out, "blocks = ");
    uint16_t count = ReadLe16(capture.blockTable);
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t *entry = capture.blockTable + kBlockTableHeadSize + kBlockEntrySize * i;
        fprintf(out, "%s0x%08X:0x%X", i ? "," : "", ReadLe32(entry), ReadLe32(entry + 4));
    }
    fprintf(out, "\nboot_blocks = %u\n", ReadLe16(capture.blockTable + 2));
    fprintf(out, "header_offset = 0x%04X\n", capture.asf.offset);
    fprintf(out, "request_offset = %u\n", header.requestOffset);
    fprintf(out, "table_segment = 0x%04X\n", header.tableSegment);
    fprintf(out, "smi_port = 0x%X\n", header.smiPort);
    fprintf(out, "layout_pointer_offset = 0x%X\n", header.layoutPointerOffset);
    fprintf(out, "layout_offset = 0x%X\n", capture.layout.layoutOffset);
    fprintf(out, "block_table_offset = 0x%X\n", capture.layout.blockTableOffset);
    WriteRegion(out, "booted", capture.bootKnown, capture.booted);
    WriteRegion(out, "selected", capture.selectionKnown, capture.selection);
    for (int i = 0; i < 4; i++) {
        if (!capture.dmiKnown[i]) {
            fprintf(out, "# %s: the firmware refused the query\n", kDmiKeys[i]);
            continue;
        }
        fprintf(out, "%s =%s", kDmiKeys[i], capture.dmi[i][0] != '\0' ? " " : "");
        WriteText(out, capture.dmi[i]);
        fputc('\n', out);
    }
}

}  // namespace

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
    int status = ReadTables();
    if (status != 0)
        return status;
    FILE *out = stdout;
    if (output != nullptr) {
        out = fopen(output, "wx");
        if (out == nullptr) {
            fprintf(stderr, "ktqiprobe: cannot create %s: %s\n", output, strerror(errno));
            return kFailureStatus;
        }
    }
    status = Query();
    if (status == 0)
        Write(out);
    if (out != stdout && fclose(out) != 0 && status == 0) {
        fprintf(stderr, "ktqiprobe: cannot write %s: %s\n", output, strerror(errno));
        status = kFailureStatus;
    }
    if (output != nullptr && status != 0)
        remove(output);
    return status;
}
