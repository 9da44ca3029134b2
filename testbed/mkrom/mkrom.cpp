// mkrom: makes ROM images that fit a test machine, for tests and for
// preparing an update.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "testbed/firmware/fwmodel.h"
#include "testbed/host/machinedir.h"
#include "testbed/host/toolinfo.h"
#include "testbed/mkrom/romcheck.h"

namespace {

// The limits promised here are enforced in ParseOptions, FillFromFile, PutHeader and WritePieces,
// so a change to one of them has to be made in both places. The text goes out through fputs for
// -h, which means a percent sign in it would need no doubling.
const char kUsage[] = "usage: mkrom --machine DIR -o FILE [options]\n"
                      "       mkrom --check IMG --machine DIR [--json]\n"
                      "\n"
                      "Makes a ROM image for the machine in DIR: ROM size, block table and boot\n"
                      "blocks come from its machine.conf. With --check, tells instead what the\n"
                      "utility would make of the image IMG on that machine.\n"
                      "\n"
                      "  --machine DIR          the machine directory (required)\n"
                      "  -o FILE                the image file to write (required)\n"
                      "  --rom-id ID            the 8-byte ROM ID at ROM size - 32: up to 8\n"
                      "                         characters, padded with spaces (default: the ID\n"
                      "                         in the machine's primary region, so the image\n"
                      "                         passes the ROM ID check)\n"
                      "  --fill PATTERN         content: the hex bytes PATTERN repeated, e.g. 00\n"
                      "                         or 55AA (default: an address-dependent pattern)\n"
                      "  --random SEED          content: pseudo-random bytes from the number SEED\n"
                      "  --from FILE            content: FILE, at most ROM size bytes; a shorter\n"
                      "                         file ends at the top of the ROM, where the x86\n"
                      "                         reset vector is, with 0xFF below it. Its bytes\n"
                      "                         are kept as they are unless an option below asks\n"
                      "                         otherwise; every byte that changes is listed with\n"
                      "                         the reason\n"
                      "  --at-start             with a shorter --from file: put it at offset 0\n"
                      "                         and the 0xFF padding above it\n"
                      "  --fix-boot-sum         with --from: set one word of the boot-block area\n"
                      "                         so that its sum is zero (the only way --from\n"
                      "                         changes the file's content on its own)\n"
                      "  --noncritical OFF:SIZE a \"VRXNCBLK\" non-critical block header of SIZE\n"
                      "                         at image offset OFF (repeatable; numbers in\n"
                      "                         decimal or 0x hex)\n"
                      "  --split N              write N pieces FILE.001 to FILE.00N instead of\n"
                      "                         FILE (1 to 9; all pieces but the last of equal\n"
                      "                         size, a multiple of 1 KB where possible)\n"
                      "  --break-boot-block     leave the boot-block area with a nonzero sum\n"
                      "  --check IMG            report IMG (and the pieces it continues into)\n"
                      "                         against the machine: size, both ROM IDs, the\n"
                      "                         boot-block area and its sum, the non-critical\n"
                      "                         headers and their blocks, and whether /i, /i /k\n"
                      "                         and /i /c would accept it; exit 0 when /i would\n"
                      "                         accept it, else 1\n"
                      "  --json                 with --check: the report as one JSON document\n"
                      "  --help                 this text\n"
                      "  --version              mkrom's version\n"
                      "\n"
                      "Without --from the image gets the ROM ID, then the headers, and then one\n"
                      "word of the boot-block area that holds neither is set so that the area's\n"
                      "32-bit word sum is zero (with --break-boot-block, one bit of that word is\n"
                      "then flipped). With --from only the options given change bytes: --rom-id,\n"
                      "--noncritical, --fix-boot-sum, --break-boot-block.\n";

// The command line after parsing. The strings point into argv and are not owned, and a null
// pointer means the option was not given. ParseOptions has already refused combinations that
// contradict each other, so main picks the content with a plain if chain.
struct Options {
    const char *machine = nullptr;
    const char *output = nullptr;
    const char *romId = nullptr;
    const char *fill = nullptr;
    const char *random = nullptr;
    const char *from = nullptr;
    bool atStart = false;
    // Offset first, then size, in command-line order. The option is repeatable, so it adds an
    // entry each time, whereas a repeated single-value option simply replaces the earlier value.
    std::vector<std::pair<uint32_t, uint32_t>> headers;
    const char *check = nullptr;
    // 0 stands for no --split at all. ParseOptions refuses a 0 typed by the user, so the two cases
    // cannot be confused.
    uint32_t split = 0;
    bool breakBootBlock = false;
    bool fixBootSum = false;
    bool json = false;
};

// The format must hold exactly one %s, for detail; callers with a fixed message pass "%s" as the
// format and the message as detail. Exit code 2 keeps a failed run apart from the 0 and 1 that
// --check returns as its verdict.
[[noreturn]] void Fail(const char *format, const char *detail)
{
    fprintf(stderr, "mkrom: ");
    fprintf(stderr, format, detail);
    fprintf(stderr, "\n");
    exit(2);
}

// Accepts a whole string that fits 32 bits and leaves value untouched otherwise.
bool ParseNumber(const char *text, uint32_t *value)
{
    // strtoull would take a sign and wrap a negative number around, and it reports an empty string
    // as 0, so these are turned away before the call.
    if (*text == '\0' || *text == '-' || *text == '+') {
        return false;
    }
    char *end = nullptr;
    // Base 0 lets the prefix decide: 4096 and 0x1000 give the same number, while a leading 0 means
    // octal, so 010 is 8. A number too large even for 64 bits comes back as the largest value and
    // fails the range test below. Text such as 12K stops at the K and fails the end test.
    unsigned long long number = strtoull(text, &end, 0);
    if (*end != '\0' || number > 0xFFFFFFFFull) {
        return false;
    }
    *value = (uint32_t)number;
    return true;
}

// Reads the options from left to right and then checks how they combine, ending the program
// through Fail on the first problem. The return value therefore needs no further test by main.
Options ParseOptions(int argc, char **argv)
{
    AnswerHelpOrVersion(argc, argv, "mkrom", kUsage);
    Options options;
    for (int i = 1; i < argc; i++) {
        std::string option = argv[i];
        // This is met in argument order, so a bad option to its left is reported first: --split 0
        // -h ends with the --split error. As the value of another option, -h is taken as that
        // value.
        if (option == "-h") {
            fputs(kUsage, stdout);
            exit(0);
        }
        if (option == "--break-boot-block") {
            options.breakBootBlock = true;
            continue;
        }
        if (option == "--fix-boot-sum") {
            options.fixBootSum = true;
            continue;
        }
        if (option == "--at-start") {
            options.atStart = true;
            continue;
        }
        if (option == "--json") {
            options.json = true;
            continue;
        }
        // Options without a value have been handled above, so what is left needs one more
        // argument. An unknown word at the very end of the line also lands here, which is why the
        // message names both causes.
        if (i + 1 >= argc) {
            Fail("unknown option or missing value: %s (see mkrom --help)", argv[i]);
        }
        const char *value = argv[++i];
        if (option == "--machine") {
            options.machine = value;
        } else if (option == "-o") {
            options.output = value;
        } else if (option == "--rom-id") {
            // The upper limit is what keeps the memcpy in main inside its 8-byte romId array.
            if (strlen(value) == 0 || strlen(value) > 8) {
                Fail("--rom-id needs 1 to 8 characters, not '%s'", value);
            }
            options.romId = value;
        } else if (option == "--fill") {
            options.fill = value;
        } else if (option == "--random") {
            options.random = value;
        } else if (option == "--from") {
            options.from = value;
        } else if (option == "--check") {
            options.check = value;
        } else if (option == "--noncritical") {
            std::string text = value;
            size_t colon = text.find(':');
            uint32_t offset = 0;
            uint32_t size = 0;
            // The colon test has to come first, because the substr calls rely on a valid position.
            // 0x1F000:4096 splits into 0x1F000 and 4096; an empty side or a second colon is
            // refused by ParseNumber.
            if (colon == std::string::npos ||
                !ParseNumber(text.substr(0, colon).c_str(), &offset) ||
                !ParseNumber(text.substr(colon + 1).c_str(), &size)) {
                Fail("--noncritical needs OFFSET:SIZE, not '%s'", value);
            }
            options.headers.push_back({offset, size});
        } else if (option == "--split") {
            if (!ParseNumber(value, &options.split) || options.split < 1 || options.split > 9) {
                Fail("--split needs a number from 1 to 9, not '%s'", value);
            }
        } else {
            // i has already moved on to the value, so the option itself is one place back.
            Fail("unknown option: %s (see mkrom --help)", argv[i - 1]);
        }
    }
    // --check only reads, so options that shape or write an image are refused, and the return here
    // skips the demand for -o that follows.
    if (options.check != nullptr) {
        if (options.machine == nullptr || options.output != nullptr || options.romId != nullptr ||
            options.fill != nullptr || options.random != nullptr || options.from != nullptr ||
            !options.headers.empty() || options.split != 0 || options.breakBootBlock ||
            options.fixBootSum) {
            Fail("%s", "--check IMG takes only --machine DIR and --json (see mkrom --help)");
        }
        return options;
    }
    if (options.json) {
        Fail("%s", "--json goes with --check (see mkrom --help)");
    }
    if (options.machine == nullptr || options.output == nullptr) {
        Fail("%s", "--machine DIR and -o FILE are required (see mkrom --help)");
    }
    if (options.atStart && options.from == nullptr) {
        Fail("%s", "--at-start goes with a --from file shorter than the ROM");
    }
    if (options.fixBootSum && options.from == nullptr) {
        Fail("%s", "--fix-boot-sum goes with --from; other images always get a valid sum");
    }
    // Each comparison counts as 0 or 1, so the sum is the number of content sources given. With
    // none, main falls back to the address-dependent pattern.
    if ((options.fill != nullptr) + (options.random != nullptr) + (options.from != nullptr) > 1) {
        Fail("%s", "give at most one of --fill, --random and --from");
    }
    return options;
}

// Turns the pattern into bytes and repeats them from offset 0. 55AA puts 0x55 at even offsets and
// 0xAA at odd ones; a pattern longer than the image is cut off at its end.
void FillHex(const char *pattern, std::vector<uint8_t> *image)
{
    size_t digits = strlen(pattern);
    // An empty pattern has to stop here, because the fill loop takes the offset modulo the number
    // of bytes and would divide by zero.
    if (digits == 0 || digits % 2 != 0) {
        Fail("--fill needs hex byte pairs, not '%s'", pattern);
    }
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < digits; i += 2) {
        char pair[3] = {pattern[i], pattern[i + 1], '\0'};
        char *end = nullptr;
        unsigned long byte = strtoul(pair, &end, 16);
        // strtoul alone would accept a sign or a leading space followed by one digit, so pairs
        // like -1 are refused by their first character. A pair like 0x fails because the
        // conversion stops at the x.
        if (*end != '\0' || pair[0] == '-' || pair[0] == '+' || pair[0] == ' ') {
            Fail("--fill needs hex byte pairs, not '%s'", pattern);
        }
        bytes.push_back((uint8_t)byte);
    }
    for (size_t i = 0; i < image->size(); i++) {
        (*image)[i] = bytes[i % bytes.size()];
    }
}

void FillRandom(const char *seedText, std::vector<uint8_t> *image)
{
    // The seed is a 32-bit number and changes only the low half of the start state. The high half
    // of the constant is not zero, so the state cannot start at zero, a value xorshift would never
    // leave.
    uint32_t seed = 0;
    if (!ParseNumber(seedText, &seed)) {
        Fail("--random needs a number, not '%s'", seedText);
    }
    // xorshift64*: the same seed gives the same image on every host.
    uint64_t state = 0x9E3779B97F4A7C15ull ^ seed;
    for (size_t i = 0; i < image->size(); i++) {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        (*image)[i] = (uint8_t)((state * 0x2545F4914F6CDD1Dull) >> 56);
    }
}

// Returns the file's length; the rest of the image is 0xFF. A shorter file
// goes to the top, unless atStart: an x86 CPU starts 16 bytes below the end
// of the flash.
size_t FillFromFile(const char *name, bool atStart, std::vector<uint8_t> *image)
{
    FILE *file = fopen(name, "rb");
    if (file == nullptr) {
        Fail("cannot open %s", name);
    }
    // Filling everything with 0xFF first means that with atStart the part above a short file needs
    // no further work.
    memset(image->data(), 0xFF, image->size());
    size_t got = fread(image->data(), 1, image->size(), file);
    // For a ROM of 1024 bytes and a file of 256, the content moves to offsets 768 to 1023 and
    // offsets 0 to 767 become 0xFF again. The regions overlap when the file is longer than half
    // the ROM, hence memmove. The memset must come second, since it wipes the place the content
    // was read into.
    if (got < image->size() && !atStart) {
        memmove(image->data() + image->size() - got, image->data(), got);
        memset(image->data(), 0xFF, image->size() - got);
    }
    // When the buffer is full, one more byte is asked for to tell a file of exactly ROM size from
    // a longer one. The error flag is read after that, and before fclose, so that it covers both
    // reads and a read error is not taken for a short file.
    int extra = got == image->size() ? fgetc(file) : EOF;
    bool failed = ferror(file) != 0;
    fclose(file);
    if (failed) {
        Fail("cannot read %s", name);
    }
    if (extra != EOF) {
        Fail("%s is larger than the machine's ROM", name);
    }
    return got;
}

// Lists, for --from, every byte that differs between before and after.
void ReportChanges(const std::vector<uint8_t> &before, const std::vector<uint8_t> &after,
                   const char *reason)
{
    // Both vectors must have the same length, as only before sets the bound. main takes a new
    // snapshot after each step, so each byte is listed with the reason of the step that changed
    // it.
    for (size_t i = 0; i < before.size(); i++) {
        if (before[i] != after[i]) {
            printf("mkrom: offset 0x%08zX: 0x%02X -> 0x%02X (%s)\n", i, before[i], after[i],
                   reason);
        }
    }
}

// The 32-bit word sum of the boot-block area, as the utility checks it.
uint32_t BootSum(const std::vector<uint8_t> &image, uint32_t offset, uint32_t length)
{
    uint32_t sum = 0;
    // Words are little-endian and the sum wraps at 32 bits, so 0x00000001 and 0xFFFFFFFF add up to
    // 0. Up to three bytes after the last whole word are left out: a length of 10 sums offsets 0
    // and 4 only. Comparing i + 4 with length also copes with a length below 4.
    for (uint32_t i = 0; i + 4 <= length; i += 4) {
        const uint8_t *word = image.data() + offset + i;
        sum += (uint32_t)word[0] | (uint32_t)word[1] << 8 | (uint32_t)word[2] << 16 |
               (uint32_t)word[3] << 24;
    }
    return sum;
}

// Gives the exit status for --check: 0 only when plain /i would accept the image. A run that would
// wait for a missing piece has a negative code and so gives 1, like a refusal. The /k and /c
// verdicts are printed but do not affect the status.
int CheckImage(const Options &options, const MachineDir &machine)
{
    RomCheck check;
    std::string error;
    if (!CheckRomImage(&machine, options.check, &check, &error)) {
        Fail("%s", error.c_str());
    }
    if (options.json) {
        PrintRomCheckJson(&machine, check, stdout);
    } else {
        PrintRomCheck(&machine, check, stdout);
    }
    return check.update.code == 0 ? 0 : 1;
}

// Writes a 16-byte header: the 8-byte mark, four zero bytes, then the size in little-endian order,
// so 0x20000 is stored as 00 00 02 00. ListHeaders in romcheck.cpp reads the size back from the
// same offset 12. Only the header has to fit; the size is written as given.
void PutHeader(std::vector<uint8_t> *image, uint32_t offset, uint32_t size)
{
    // The sum is made in 64 bits because an offset such as 0xFFFFFFF8 plus 16 would wrap to 8 in
    // 32 bits and pass the test.
    if ((uint64_t)offset + 16 > image->size()) {
        Fail("a non-critical header at %s does not fit in the image",
             std::to_string(offset).c_str());
    }
    uint8_t *header = image->data() + offset;
    memcpy(header, "VRXNCBLK", 8);
    memset(header + 8, 0, 4);
    for (int i = 0; i < 4; i++) {
        header[12 + i] = (uint8_t)(size >> (8 * i));
    }
}

void WriteFile(const std::string &name, const uint8_t *data, size_t length)
{
    FILE *file = fopen(name.c_str(), "wb");
    if (file == nullptr) {
        Fail("cannot create %s", name.c_str());
    }
    bool written = fwrite(data, 1, length, file) == length;
    // Buffered data may reach the disk only when the file is closed, so the result of fclose
    // counts as much as that of fwrite. It stands first in the condition so that the file is
    // closed even after a failed write.
    if (fclose(file) != 0 || !written) {
        Fail("cannot write %s", name.c_str());
    }
}

// Writes the image whole, or cut into pieces whose endings run from .001 upwards, the names
// NextPieceName in romcheck.cpp follows. With --split 1 the output is FILE.001, not FILE.
void WritePieces(const Options &options, const std::vector<uint8_t> &image)
{
    if (options.split == 0) {
        WriteFile(options.output, image.data(), image.size());
        return;
    }
    size_t size = image.size();
    // The division rounds up, so the last piece is the one that comes out smaller. 262144 bytes in
    // 3 pieces gives 87382.
    size_t piece = (size + options.split - 1) / options.split;
    // Rounding up to 1 KB is done only if the pieces before the last still leave something for it.
    // 87382 becomes 88064; two of those are 176128, and the last piece holds the other 86016. With
    // 2048 bytes in 3 pieces, two of 1024 would use up everything, so the size stays at 683.
    if (piece % 1024 != 0 && (piece + 1023) / 1024 * 1024 * (options.split - 1) < size) {
        piece = (piece + 1023) / 1024 * 1024;
    }
    size_t position = 0;
    for (uint32_t n = 1; n <= options.split; n++) {
        size_t length = n == options.split ? size - position : piece;
        char suffix[8];
        snprintf(suffix, sizeof suffix, ".%03u", n);
        WriteFile(std::string(options.output) + suffix, image.data() + position, length);
        position += length;
    }
}

}  // namespace

// Builds the image in a fixed order: content, ROM ID, headers, boot-block sum. The sum comes last
// because the earlier steps may write inside the boot-block area. Nothing is written to disk
// before WritePieces, so a failure in any step above it leaves an existing output file as it was.
int main(int argc, char **argv)
{
    Options options = ParseOptions(argc, argv);
    MachineDir machine;
    char error[600];
    if (!LoadMachineDir(&machine, options.machine, false, error, sizeof error)) {
        Fail("%s", error);
    }
    if (options.check != nullptr) {
        // The status is kept in a variable because the check still reads the machine, which can be
        // released only afterwards.
        int status = CheckImage(options, machine);
        FreeMachineDir(&machine);
        return status;
    }
    const MachineConfig *config = machine.config;
    std::vector<uint8_t> image(machine.romSize);
    // A real image keeps its bytes: only what an option names is changed,
    // and each change is listed.
    bool fromFile = options.from != nullptr;
    if (options.fill != nullptr) {
        FillHex(options.fill, &image);
    } else if (options.random != nullptr) {
        FillRandom(options.random, &image);
    } else if (fromFile) {
        size_t length = FillFromFile(options.from, options.atStart, &image);
        // A file that fills the ROM leaves nothing to place, and the padding message below would
        // then describe a range that starts beyond the ROM's last byte.
        if (length == image.size() && options.atStart) {
            Fail("%s", "--at-start goes with a --from file shorter than the ROM");
        }
        if (options.atStart) {
            printf("mkrom: offsets 0x%08zX-0x%08zX: 0xFF padding above the image, --at-start "
                   "(%s holds %zu bytes, the ROM %zu)\n",
                   length, image.size() - 1, options.from, length, image.size());
        } else if (length < image.size()) {
            printf("mkrom: offsets 0x%08zX-0x%08zX: 0xFF padding below the image, which ends at "
                   "the top of the ROM (%s holds %zu bytes, the ROM %zu)\n",
                   (size_t)0, image.size() - length - 1, options.from, length, image.size());
        }
    } else {
        FwFillPattern(config, image.data());
    }
    // Taken after the content is in place, so padding is not listed byte by byte as a change; it
    // has its own message above.
    std::vector<uint8_t> before = image;
    char romId[8];
    if (options.romId != nullptr) {
        // The spaces go in first and the characters over them, without a terminating zero: ABC
        // becomes ABC and five spaces.
        memset(romId, ' ', sizeof romId);
        memcpy(romId, options.romId, strlen(options.romId));
    } else if (machine.romSize >= 32) {
        memcpy(romId, machine.regions[kFwPrimary] + machine.romSize - 32, sizeof romId);
    }
    // With --from and no --rom-id the file keeps its own ID; the one copied from the primary
    // region is then not used. A ROM below 32 bytes has no place for an ID, so the offset is not
    // computed.
    if (machine.romSize >= 32 && (!fromFile || options.romId != nullptr)) {
        memcpy(image.data() + machine.romSize - 32, romId, sizeof romId);
    }
    if (fromFile) {
        ReportChanges(before, image, "ROM ID, --rom-id");
        before = image;
    }
    for (const auto &header : options.headers) {
        PutHeader(&image, header.first, header.second);
    }
    if (fromFile) {
        ReportChanges(before, image, "non-critical header, --noncritical");
        before = image;
    }
    // Repeats the ranges PutHeader has just filled, 16 bytes each, so that the balancing step can
    // be told to keep its word out of them.
    std::vector<FwRange> headers;
    for (const auto &header : options.headers) {
        headers.push_back(FwRange{header.first, 16});
    }
    uint32_t bootOffset = 0;
    uint32_t bootLength = 0;
    if (FwBootBlockArea(config, &bootOffset, &bootLength) && bootLength >= 4) {
        // A file whose own sum is not 0 already has a broken area:
        // --break-boot-block alone then has no byte to change.
        bool broken =
            fromFile && !options.fixBootSum && BootSum(image, bootOffset, bootLength) != 0;
        // Generated content is always balanced. A file is balanced on --fix-boot-sum, or on
        // --break-boot-block when its sum is already 0; in that last case the call is needed for
        // the offset it leaves in fixed, which the bit flip below uses.
        bool balance = !fromFile || options.fixBootSum || (options.breakBootBlock && !broken);
        uint32_t fixed = 0;
        if (balance && !FwBalanceBootBlockAvoiding(config, image.data(), headers.data(),
                                                   (uint32_t)headers.size(), &fixed)) {
            Fail("%s", "the boot-block area has no free word to balance its sum with");
        }
        if (fromFile && balance) {
            ReportChanges(before, image, "boot-block sum made 0, --fix-boot-sum");
            before = image;
        }
        if (options.breakBootBlock && !broken) {
            // One flipped bit of the balancing word moves the sum off zero
            // and leaves the ROM ID and the headers alone.
            image[fixed] ^= 0x01;
        }
        if (fromFile) {
            ReportChanges(before, image, "boot-block sum made nonzero, --break-boot-block");
            // Summed again after the flip, so the messages describe the image as it will be
            // written. The warning about a nonzero sum is held back when --break-boot-block asked
            // for one.
            uint32_t sum = BootSum(image, bootOffset, bootLength);
            if (broken && options.breakBootBlock) {
                printf("mkrom: the boot-block sum is 0x%08X, not 0, already: --break-boot-block "
                       "changes no byte\n",
                       sum);
            } else if (sum != 0 && !options.breakBootBlock) {
                printf("mkrom: the boot-block sum is 0x%08X, not 0: /i refuses this image "
                       "(--fix-boot-sum makes it 0)\n",
                       sum);
            }
        }
    } else if (options.breakBootBlock) {
        Fail("%s", "the machine has no boot-block area inside the ROM to break");
    }
    // The last step that can fail. A failure in the middle of a split leaves the earlier pieces on
    // disk.
    WritePieces(options, image);
    FreeMachineDir(&machine);
    return 0;
}
