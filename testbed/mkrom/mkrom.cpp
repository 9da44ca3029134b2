// mkrom: makes ROM images that fit a test machine, for tests and for
// preparing an update.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "testbed/firmware/fwmodel.h"
#include "testbed/host/machinedir.h"

namespace {

const char kUsage[] =
    "usage: mkrom --machine DIR -o FILE [options]\n"
    "\n"
    "Makes a ROM image for the machine in DIR: ROM size, block table and boot\n"
    "blocks come from its machine.conf.\n"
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
    "                         file is padded with 0xFF\n"
    "  --noncritical OFF:SIZE a \"VRXNCBLK\" non-critical block header of SIZE\n"
    "                         at image offset OFF (repeatable; numbers in\n"
    "                         decimal or 0x hex)\n"
    "  --split N              write N pieces FILE.001 to FILE.00N instead of\n"
    "                         FILE (1 to 9; all pieces but the last of equal\n"
    "                         size, a multiple of 1 KB where possible)\n"
    "  --break-boot-block     leave the boot-block area with a nonzero sum\n"
    "  --help                 this text\n"
    "\n"
    "The image always gets the ROM ID, then the headers, and then one word of\n"
    "the boot-block area that holds neither is set so that the area's 32-bit\n"
    "word sum is zero (with --break-boot-block, one bit of that word is then\n"
    "flipped).\n";

struct Options {
    const char *machine = nullptr;
    const char *output = nullptr;
    const char *romId = nullptr;
    const char *fill = nullptr;
    const char *random = nullptr;
    const char *from = nullptr;
    std::vector<std::pair<uint32_t, uint32_t>> headers;
    uint32_t split = 0;
    bool breakBootBlock = false;
};

[[noreturn]] void Fail(const char *format, const char *detail) {
    fprintf(stderr, "mkrom: ");
    fprintf(stderr, format, detail);
    fprintf(stderr, "\n");
    exit(2);
}

bool ParseNumber(const char *text, uint32_t *value) {
    if (*text == '\0' || *text == '-' || *text == '+') {
        return false;
    }
    char *end = nullptr;
    unsigned long long number = strtoull(text, &end, 0);
    if (*end != '\0' || number > 0xFFFFFFFFull) {
        return false;
    }
    *value = (uint32_t)number;
    return true;
}

Options ParseOptions(int argc, char **argv) {
    Options options;
    for (int i = 1; i < argc; i++) {
        std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            fputs(kUsage, stdout);
            exit(0);
        }
        if (option == "--break-boot-block") {
            options.breakBootBlock = true;
            continue;
        }
        if (i + 1 >= argc) {
            Fail("unknown option or missing value: %s (see mkrom --help)", argv[i]);
        }
        const char *value = argv[++i];
        if (option == "--machine") {
            options.machine = value;
        } else if (option == "-o") {
            options.output = value;
        } else if (option == "--rom-id") {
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
        } else if (option == "--noncritical") {
            std::string text = value;
            size_t colon = text.find(':');
            uint32_t offset = 0;
            uint32_t size = 0;
            if (colon == std::string::npos || !ParseNumber(text.substr(0, colon).c_str(), &offset) ||
                !ParseNumber(text.substr(colon + 1).c_str(), &size)) {
                Fail("--noncritical needs OFFSET:SIZE, not '%s'", value);
            }
            options.headers.push_back({offset, size});
        } else if (option == "--split") {
            if (!ParseNumber(value, &options.split) || options.split < 1 || options.split > 9) {
                Fail("--split needs a number from 1 to 9, not '%s'", value);
            }
        } else {
            Fail("unknown option: %s (see mkrom --help)", argv[i - 1]);
        }
    }
    if (options.machine == nullptr || options.output == nullptr) {
        Fail("%s", "--machine DIR and -o FILE are required (see mkrom --help)");
    }
    if ((options.fill != nullptr) + (options.random != nullptr) + (options.from != nullptr) > 1) {
        Fail("%s", "give at most one of --fill, --random and --from");
    }
    return options;
}

void FillHex(const char *pattern, std::vector<uint8_t> *image) {
    size_t digits = strlen(pattern);
    if (digits == 0 || digits % 2 != 0) {
        Fail("--fill needs hex byte pairs, not '%s'", pattern);
    }
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < digits; i += 2) {
        char pair[3] = {pattern[i], pattern[i + 1], '\0'};
        char *end = nullptr;
        unsigned long byte = strtoul(pair, &end, 16);
        if (*end != '\0' || pair[0] == '-' || pair[0] == '+' || pair[0] == ' ') {
            Fail("--fill needs hex byte pairs, not '%s'", pattern);
        }
        bytes.push_back((uint8_t)byte);
    }
    for (size_t i = 0; i < image->size(); i++) {
        (*image)[i] = bytes[i % bytes.size()];
    }
}

void FillRandom(const char *seedText, std::vector<uint8_t> *image) {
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

void FillFromFile(const char *name, std::vector<uint8_t> *image) {
    FILE *file = fopen(name, "rb");
    if (file == nullptr) {
        Fail("cannot open %s", name);
    }
    memset(image->data(), 0xFF, image->size());
    size_t got = fread(image->data(), 1, image->size(), file);
    int extra = got == image->size() ? fgetc(file) : EOF;
    bool failed = ferror(file) != 0;
    fclose(file);
    if (failed) {
        Fail("cannot read %s", name);
    }
    if (extra != EOF) {
        Fail("%s is larger than the machine's ROM", name);
    }
}

void PutHeader(std::vector<uint8_t> *image, uint32_t offset, uint32_t size) {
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

void WriteFile(const std::string &name, const uint8_t *data, size_t length) {
    FILE *file = fopen(name.c_str(), "wb");
    if (file == nullptr) {
        Fail("cannot create %s", name.c_str());
    }
    bool written = fwrite(data, 1, length, file) == length;
    if (fclose(file) != 0 || !written) {
        Fail("cannot write %s", name.c_str());
    }
}

void WritePieces(const Options &options, const std::vector<uint8_t> &image) {
    if (options.split == 0) {
        WriteFile(options.output, image.data(), image.size());
        return;
    }
    size_t size = image.size();
    size_t piece = (size + options.split - 1) / options.split;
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

int main(int argc, char **argv) {
    Options options = ParseOptions(argc, argv);
    MachineDir machine;
    char error[600];
    if (!LoadMachineDir(&machine, options.machine, false, error, sizeof error)) {
        Fail("%s", error);
    }
    const MachineConfig *config = machine.config;
    std::vector<uint8_t> image(machine.romSize);
    if (options.fill != nullptr) {
        FillHex(options.fill, &image);
    } else if (options.random != nullptr) {
        FillRandom(options.random, &image);
    } else if (options.from != nullptr) {
        FillFromFile(options.from, &image);
    } else {
        FwFillPattern(config, image.data());
    }
    char romId[8];
    if (options.romId != nullptr) {
        memset(romId, ' ', sizeof romId);
        memcpy(romId, options.romId, strlen(options.romId));
    } else if (machine.romSize >= 32) {
        memcpy(romId, machine.regions[kFwPrimary] + machine.romSize - 32, sizeof romId);
    }
    if (machine.romSize >= 32) {
        memcpy(image.data() + machine.romSize - 32, romId, sizeof romId);
    }
    for (const auto &header : options.headers) {
        PutHeader(&image, header.first, header.second);
    }
    std::vector<FwRange> headers;
    for (const auto &header : options.headers) {
        headers.push_back(FwRange{header.first, 16});
    }
    uint32_t bootOffset = 0;
    uint32_t bootLength = 0;
    if (FwBootBlockArea(config, &bootOffset, &bootLength) && bootLength >= 4) {
        uint32_t fixed = 0;
        if (!FwBalanceBootBlockAvoiding(config, image.data(), headers.data(),
                                        (uint32_t)headers.size(), &fixed)) {
            Fail("%s", "the boot-block area has no free word to balance its sum with");
        }
        if (options.breakBootBlock) {
            // One flipped bit of the balancing word moves the sum off zero
            // and leaves the ROM ID and the headers alone.
            image[fixed] ^= 0x01;
        }
    } else if (options.breakBootBlock) {
        Fail("%s", "the machine has no boot-block area inside the ROM to break");
    }
    WritePieces(options, image);
    FreeMachineDir(&machine);
    return 0;
}
