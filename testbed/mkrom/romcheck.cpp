/*
 * Predicts what the flash utility would do with an image by imitating its read and its checks,
 * without flashing anything. CheckRomImage reads the file and any following pieces into one
 * ROM-sized buffer, derives the ROM IDs, the boot-block sum and the header list from it, and then
 * judges three option sets from those same results. Everything is collected in a RomCheck, which
 * both printers only format, so they must run after CheckRomImage has returned 1. A failed read is
 * part of the report and not an error: the position where it stopped decides which later findings
 * still count.
 */
#include "testbed/mkrom/romcheck.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "testbed/firmware/fwmodel.h"
#include "testbed/host/json.h"

namespace {

// The unit of both the simulated read and the header search. Changing it changes which headers are
// found, as ListHeaders takes at most one from each chunk.
const uint32_t kChunk = 4096;
// The number of headers /k and /c can work with. Accept refuses an image with more,
// BlocksProgrammed looks at no more than these, and the text report marks those beyond.
const uint32_t kMaxListed = 7;
// The order matters: NextPieceName finds the next piece by going one entry further.
const char *const kPieceEndings[] = {".001", ".002", ".003", ".004", ".005",
                                     ".006", ".007", ".008", ".009"};
const int kPieceEndingCount = 9;
// Indexed with the firmware model's region numbers, so the order has to follow them.
const char *const kRegionNames[kFwRegionCount] = {"primary", "secondary", "diagnostic"};

// One input file held in memory. opened separates a file that is missing from one that exists but
// is empty, which have the same empty bytes.
struct InputPiece {
    std::vector<uint8_t> bytes;
    bool opened;
};

InputPiece ReadPiece(const std::string &name)
{
    InputPiece piece{{}, false};
    FILE *file = fopen(name.c_str(), "rb");
    if (file == nullptr) {
        return piece;
    }
    piece.opened = true;
    uint8_t chunk[65536];
    size_t got = 0;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) {
        piece.bytes.insert(piece.bytes.end(), chunk, chunk + got);
    }
    fclose(file);
    return piece;
}

// Bytes a read of whole words at offset gives, as the utility reads files.
uint32_t WordsAvailable(const InputPiece &piece, uint64_t offset, uint32_t length)
{
    // An offset at or past the end gives 0 here, where a plain unsigned subtraction would wrap to
    // a huge count.
    uint64_t have = offset < piece.bytes.size() ? piece.bytes.size() - offset : 0;
    uint64_t wanted = length / 4 * 4;
    // Both the request and what is left are rounded down to whole words. With 5002 bytes in the
    // file, a read of 4096 at offset 4096 finds 906 and delivers 904.
    return (uint32_t)(have < wanted ? have / 4 * 4 : wanted);
}

// The name of the piece after name, or empty when name has no piece ending.
std::string NextPieceName(const std::string &name)
{
    // A shorter name has no room for an ending, and the substr position below would wrap around.
    if (name.size() < 4) {
        return "";
    }
    std::string ending = name.substr(name.size() - 4);
    // The loop stops before the last entry, so .009 has no successor and gives an empty name, just
    // as a name without a piece ending does. rom.001 gives rom.002.
    for (int i = 0; i + 1 < kPieceEndingCount; i++) {
        if (ending == kPieceEndings[i]) {
            return name.substr(0, name.size() - 4) + kPieceEndings[i + 1];
        }
    }
    return "";
}

// Builds the value from single bytes, so it works at any address and on any host byte order. The
// casts come before the shifts because a byte of 0x80 or more, shifted by 24 as a signed int,
// would not fit.
uint32_t Le32(const uint8_t *bytes)
{
    return (uint32_t)bytes[0] | (uint32_t)bytes[1] << 8 | (uint32_t)bytes[2] << 16 |
           (uint32_t)bytes[3] << 24;
}

// Follows the utility's file read: chunks of 4096 bytes, each placed by
// the real sizes of the pieces before it; a read that comes back short at a
// piece's end goes on in the next piece (one key press each). Returns the
// ROM position where reading failed, or romSize when the whole image was
// read.
uint32_t ReadLikeTheUtility(const char *firstName, RomCheck *check, std::string *failure)
{
    std::string name = firstName;
    InputPiece piece = ReadPiece(name);
    // total is the size of the pieces opened so far, and pieceStart is the ROM position of the
    // current piece's first byte. After a switch, pieceStart is p + got, still inside the current
    // chunk, so the subtraction for the next chunk cannot go below zero.
    uint64_t total = piece.bytes.size();
    uint64_t pieceStart = 0;
    // The first file counts as disk 1, so the first one asked for is number 2.
    int disk = 2;
    check->files.push_back(name);
    for (uint32_t p = 0; p < check->romSize; p += kChunk) {
        uint32_t length = check->romSize - p < kChunk ? check->romSize - p : kChunk;
        // With a first piece of 6144 bytes, the chunk at 4096 gets 2048 from it and 2048 from the
        // next piece, whose start is 6144. The chunk at 8192 then begins at offset 2048 of that
        // piece.
        uint64_t at = p - pieceStart;
        uint32_t got = WordsAvailable(piece, at, length);
        if (got > 0) {
            memcpy(check->image.data() + p, piece.bytes.data() + at, got);
        }
        if (got == length) {
            continue;
        }
        // The read came back short although bytes are left, which means one to three odd bytes at
        // the end: for 5002 bytes, 4096 + 904 is 5000. Going on to the next piece would lose them
        // and shift all that follows, so the read ends here. A piece that ends exactly on a chunk
        // border gives 0 bytes and passes this test.
        if (at + got != piece.bytes.size()) {
            *failure = name + " is " + std::to_string(piece.bytes.size()) +
                       " bytes, not a whole number of 32-bit words";
            return p;
        }
        std::string next = NextPieceName(name);
        if (next.empty()) {
            *failure = "the file ends at " + std::to_string(total) + " bytes, the ROM holds " +
                       std::to_string(check->romSize) +
                       ", and its name has no piece ending (.001 to .008)";
            return p;
        }
        InputPiece nextPiece = ReadPiece(next);
        // A missing next piece is kept in pieceProblem as well, because Accept reports it as
        // waiting for a disk and not as a failed read.
        if (!nextPiece.opened) {
            char text[200];
            snprintf(text, sizeof text,
                     "the program would show \"Insert BIOS Flash disk %d\" and wait until %s can "
                     "be opened",
                     disk, next.c_str());
            check->pieceProblem = text;
            *failure = check->pieceProblem;
            return p;
        }
        name = next;
        piece = nextPiece;
        check->files.push_back(name);
        disk++;
        pieceStart = total;
        total += piece.bytes.size();
        // Updated before the size test, so the report shows the full total even when the pieces
        // are too large.
        check->fileBytes = total;
        // Tested only when a further piece is opened. A single file larger than the ROM never
        // reaches this point: its chunks are all complete, and the bytes after the ROM size are
        // ignored.
        if (total > check->romSize) {
            *failure = "the pieces add up to " + std::to_string(total) +
                       " bytes, more than the ROM's " + std::to_string(check->romSize);
            return p;
        }
        uint32_t rest = length - got;
        // The remainder of a chunk has to come from one piece, so a chunk may span two files but
        // not three. On failure the part already copied stays in the image, but the returned
        // position is the start of the chunk, which marks the whole chunk as not read.
        if (WordsAvailable(piece, 0, rest) != rest) {
            *failure = name + " is too short to complete the chunk at " + std::to_string(p);
            return p;
        }
        memcpy(check->image.data() + p + got, piece.bytes.data(), rest);
    }
    return check->romSize;
}

// Collects the non-critical headers and, for each, the blocks it covers. It searches the whole
// buffer, including parts the read did not reach, so Accept compares the offsets with the read
// position itself.
void ListHeaders(const MachineConfig *config, RomCheck *check)
{
    for (uint32_t p = 0; p < check->romSize; p += kChunk) {
        uint32_t length = check->romSize - p < kChunk ? check->romSize - p : kChunk;
        // A header is found only at a multiple of 8 bytes from the start of its chunk.
        for (uint32_t o = 0; o < length; o += 8) {
            if (memcmp(check->image.data() + p + o, "VRXNCBLK", 8) != 0) {
                continue;
            }
            NonCriticalHeader header;
            header.offset = p + o;
            // A header in a chunk's last bytes has its size beyond the chunk;
            // the utility reads on into the image, and so does this.
            header.size =
                (uint64_t)p + o + 16 <= check->romSize ? Le32(check->image.data() + p + o + 12) : 0;
            for (uint32_t b = 0; b < config->blockCount; b++) {
                uint32_t x = config->blocks[b].address - check->romBase;
                // A block belongs to a header if its first byte lies in the header's range; its
                // length plays no part. A header at 0x10000 with size 0x20000 covers blocks that
                // start at 0x10000 and 0x20000, but not one at 0x30000. Comparing the difference
                // with the size avoids an end address that could overflow.
                if (header.offset <= x && x - header.offset < header.size) {
                    header.blocks.push_back(b);
                }
            }
            check->headers.push_back(header);
            // Ends the search of this chunk, so a second header within the same 4096 bytes is not
            // listed.
            break;
        }
    }
}

// Counts the blocks that the first seven headers cover, or with inside false all the others. It
// goes block by block, so one covered by two headers counts once and the two results add up to the
// block count: 3 of 10 covered gives 3 and 7.
uint32_t BlocksProgrammed(const MachineConfig *config, const RomCheck &check, bool inside)
{
    uint32_t count = 0;
    for (uint32_t b = 0; b < config->blockCount; b++) {
        bool listed = false;
        for (uint32_t h = 0; h < check.headers.size() && h < kMaxListed; h++) {
            for (uint32_t block : check.headers[h].blocks) {
                listed = listed || block == b;
            }
        }
        count += listed == inside;
    }
    return count;
}

// Gives the verdict for one option set: selection 0 is /i, a positive one /i /k and a negative one
// /i /c. Code 0 means accepted, -1 that the program would wait, and others are its exit codes. The
// first test that fails decides, so the order of the tests is part of the result.
Acceptance Accept(const MachineConfig *config, const RomCheck &check, uint32_t readTo,
                  const std::string &readFailure, int selection)
{
    if (selection != 0) {
        uint32_t seen = 0;
        for (const NonCriticalHeader &header : check.headers) {
            // Only headers before the point where the read stopped count. This test stands ahead
            // of the read failure, so an eighth header found early gives code 6 even if the file
            // turns out to be short.
            seen += header.offset < readTo;
        }
        if (seen > kMaxListed) {
            return {
                6, "Error! This BIOS version has more Not-Critical blocks then normally supported"};
        }
    }
    if (readTo < check.romSize) {
        if (!check.pieceProblem.empty()) {
            return {-1, check.pieceProblem};
        }
        return {49, "Unable to read from disk (" + readFailure + ")"};
    }
    if (!check.romIdMatches) {
        return {4,
                "ROM file ROMID is not compatible with existing BIOS ROMID. (/x skips this check)"};
    }
    // Reached only after a complete read, so the sum is that of the real content. A machine
    // without a boot-block area has nothing to check here.
    if (check.hasBootArea && check.bootSum != 0) {
        return {5, "Rom file boot block is not valid."};
    }
    uint32_t blocks =
        selection == 0 ? config->blockCount : BlocksProgrammed(config, check, selection > 0);
    // Still code 0, as nothing is refused. It happens for /k when the image has no headers, and
    // for /c when the headers cover every block.
    if (blocks == 0) {
        return {
            0,
            "accepted, but no block would be flashed: the run would end with 0 and change nothing"};
    }
    return {0, "accepted: " + std::to_string(blocks) + " of " + std::to_string(config->blockCount) +
                   " blocks would be erased, written and verified"};
}

// Replaces each byte outside printable ASCII by a dot, and the quote and backslash too, so the
// result can stand between quotes. The length stays the same: 41 00 22 becomes A followed by two
// dots.
std::string Printable(const uint8_t *bytes, uint32_t length)
{
    std::string text;
    for (uint32_t i = 0; i < length; i++) {
        text += bytes[i] >= 0x20 && bytes[i] < 0x7F && bytes[i] != '"' && bytes[i] != '\\'
                    ? (char)bytes[i]
                    : '.';
    }
    return text;
}

std::string Hex(const uint8_t *bytes, uint32_t length)
{
    std::string text;
    char pair[4];
    for (uint32_t i = 0; i < length; i++) {
        snprintf(pair, sizeof pair, "%02X", bytes[i]);
        text += pair;
    }
    return text;
}

// "1 block", "2 blocks"; "key press" takes "es".
std::string Count(size_t n, const std::string &noun)
{
    // back() needs a noun of at least one letter. Any number but 1 takes the plural, 0 included.
    const char *plural = noun.back() == 's' ? "es" : "s";
    return std::to_string(n) + " " + noun + (n == 1 ? "" : plural);
}

// The sign of the code picks the wording: 0 prints the reason alone, a negative code has no exit
// code to show because the program would not have ended.
void PrintAcceptance(FILE *out, const char *options, const Acceptance &acceptance)
{
    if (acceptance.code == 0) {
        fprintf(out, "  %-7s %s\n", options, acceptance.reason.c_str());
    } else if (acceptance.code < 0) {
        fprintf(out, "  %-7s would wait: %s\n", options, acceptance.reason.c_str());
    } else {
        fprintf(out, "  %-7s refused with exit code %d: %s\n", options, acceptance.code,
                acceptance.reason.c_str());
    }
}

// A negative code becomes null, since it is not an exit code, and accepted is then false. last
// leaves out the comma, which JSON does not allow after the final member.
void PrintAcceptanceJson(FILE *out, const char *key, const Acceptance &acceptance, bool last)
{
    fprintf(out, "    %s: {\"code\": %s, \"accepted\": %s, \"reason\": %s}%s\n",
            JsonText(key).c_str(),
            acceptance.code < 0 ? "null" : std::to_string(acceptance.code).c_str(),
            acceptance.code == 0 ? "true" : "false", JsonText(acceptance.reason).c_str(),
            last ? "" : ",");
}

}  // namespace

// Returns 0, with error set, only when the image cannot be opened; an image the utility would
// refuse is still a full report and returns 1. check should be a fresh object, because the file
// and header lists are added to and not cleared.
int CheckRomImage(const MachineDir *machine, const char *image, RomCheck *check, std::string *error)
{
    const MachineConfig *config = machine->config;
    check->romSize = machine->romSize;
    check->romBase = FwRomBase(config);
    // Zeros up to the ROM size give the copies a buffer of fixed length and leave every part that
    // is not read at a known value.
    check->image.assign(check->romSize, 0);
    // ReadPiece turns a missing first file into an empty one, so it is tested here, where errno
    // still tells the reason.
    FILE *probe = fopen(image, "rb");
    if (probe == nullptr) {
        *error = std::string("cannot open ") + image + ": " + strerror(errno);
        return 0;
    }
    fclose(probe);
    // The size of the first file alone; ReadLikeTheUtility raises it with each further piece.
    check->fileBytes = ReadPiece(image).bytes.size();
    std::string readFailure;
    uint32_t readTo = ReadLikeTheUtility(image, check, &readFailure);
    check->readTo = readTo;

    // The diagnostic region takes the place of the selected one when diagIn is set, and its ID is
    // the one the image is compared with.
    check->flashRegion = config->diagIn ? (uint8_t)kFwDiagnostic : config->selected;
    // In a ROM below 32 bytes no ID can be read, so both stay 0xFF and compare as equal.
    memset(check->imageRomId, 0xFF, sizeof check->imageRomId);
    memset(check->flashRomId, 0xFF, sizeof check->flashRomId);
    if (check->romSize >= 32) {
        memcpy(check->imageRomId, check->image.data() + check->romSize - 32, 8);
        memcpy(check->flashRomId, machine->regions[check->flashRegion] + check->romSize - 32, 8);
    }
    // Only 5 of the 8 bytes decide: ABCDE123 matches ABCDE999, although the report shows all
    // eight.
    check->romIdMatches = memcmp(check->imageRomId, check->flashRomId, 5) == 0;
    check->hasBootArea = FwBootBlockArea(config, &check->bootOffset, &check->bootLength) != 0;
    check->bootSum = 0;
    if (check->hasBootArea) {
        // After a read that stopped early this adds zeros for the missing part, so the sum means
        // something only if readTo lies at or beyond the end of the area.
        for (uint32_t i = 0; i + 4 <= check->bootLength; i += 4) {
            check->bootSum += Le32(check->image.data() + check->bootOffset + i);
        }
    }
    // Has to run before the verdicts, which use the header and block lists.
    ListHeaders(config, check);
    check->update = Accept(config, *check, readTo, readFailure, 0);
    check->nonCriticalOnly = Accept(config, *check, readTo, readFailure, 1);
    check->skipNonCritical = Accept(config, *check, readTo, readFailure, -1);
    return 1;
}

void PrintRomCheck(const MachineDir *machine, const RomCheck &check, FILE *out)
{
    const MachineConfig *config = machine->config;
    // The first name is there even after a failed read, since ReadLikeTheUtility stores it before
    // its loop.
    fprintf(out, "image       %s", check.files[0].c_str());
    for (size_t i = 1; i < check.files.size(); i++) {
        fprintf(out, " + %s", check.files[i].c_str());
    }
    fprintf(out, " (%llu bytes", (unsigned long long)check.fileBytes);
    // Each piece after the first costs one key press, so three files give 2 key presses.
    if (check.files.size() > 1) {
        fprintf(out, ", %s for the pieces", Count(check.files.size() - 1, "key press").c_str());
    }
    fprintf(out, ")\n");
    fprintf(out, "machine     ROM of %u bytes (%u KB) at flash address 0x%08X, %s, %s\n",
            check.romSize, check.romSize / 1024, check.romBase,
            Count(config->blockCount, "block").c_str(),
            Count(config->bootBlocks, "boot block").c_str());
    if (check.fileBytes == check.romSize) {
        fprintf(out, "size        matches the ROM\n");
    } else {
        fprintf(out, "size        %llu bytes against a ROM of %u: %s\n",
                (unsigned long long)check.fileBytes, check.romSize,
                check.fileBytes > check.romSize ? "only the first ROM size bytes are used"
                                                : "the read runs short (see /i below)");
    }
    fprintf(out, "ROM ID      image \"%s\" (%s) at offset 0x%08X%s\n",
            Printable(check.imageRomId, 8).c_str(), Hex(check.imageRomId, 8).c_str(),
            check.romSize - 32, check.readTo < check.romSize ? ", not reached by the read" : "");
    fprintf(out, "            flash \"%s\" (%s) in the %s region: %s\n",
            Printable(check.flashRomId, 8).c_str(), Hex(check.flashRomId, 8).c_str(),
            kRegionNames[check.flashRegion],
            check.romIdMatches ? "the first 5 bytes match" : "the first 5 bytes differ");
    if (!check.hasBootArea) {
        // The sum is left out here because part of it would come from bytes that were never read.
        fprintf(out, "boot blocks none inside the ROM: nothing to sum\n");
    } else if (check.readTo < check.bootOffset + check.bootLength) {
        fprintf(out,
                "boot blocks offsets 0x%08X-0x%08X, flash 0x%08X-0x%08X: not reached, the read "
                "stops at 0x%08X\n",
                check.bootOffset, check.bootOffset + check.bootLength - 1,
                check.romBase + check.bootOffset,
                check.romBase + check.bootOffset + check.bootLength - 1, check.readTo);
    } else {
        fprintf(out,
                "boot blocks offsets 0x%08X-0x%08X, flash 0x%08X-0x%08X, word sum 0x%08X: %s\n",
                check.bootOffset, check.bootOffset + check.bootLength - 1,
                check.romBase + check.bootOffset,
                check.romBase + check.bootOffset + check.bootLength - 1, check.bootSum,
                check.bootSum == 0 ? "valid" : "not valid (must be 0)");
    }
    if (check.headers.empty()) {
        fprintf(out, "non-critical headers: none\n");
    }
    for (size_t h = 0; h < check.headers.size(); h++) {
        const NonCriticalHeader &header = check.headers[h];
        fprintf(out, "non-critical %zu: offset 0x%08X, flash 0x%08X, size 0x%X, blocks", h,
                header.offset, check.romBase + header.offset, header.size);
        if (header.blocks.empty()) {
            fprintf(out, " none");
        }
        for (uint32_t b : header.blocks) {
            fprintf(out, " %u (0x%08X)", b, config->blocks[b].address);
        }
        fprintf(out, "%s\n",
                h >= kMaxListed ? " (beyond the seventh: /k and /c refuse the image)" : "");
    }
    fprintf(out, "would the program accept it:\n");
    PrintAcceptance(out, "/i", check.update);
    PrintAcceptance(out, "/i /k", check.nonCriticalOnly);
    PrintAcceptance(out, "/i /c", check.skipNonCritical);
    // Firmware of any other kind sums its boot block its own way, so every
    // real image fails this check here; mkrom can balance it for a trial.
    bool sumReached = check.hasBootArea && check.readTo >= check.bootOffset + check.bootLength;
    // The advice is limited to a single file because --from takes one file, not a series of
    // pieces.
    if (sumReached && check.bootSum != 0 && check.files.size() == 1) {
        fprintf(out,
                "advice      an image not built for this firmware has a nonzero boot-block sum; "
                "to rehearse it anyway: mkrom --machine %s --from %s --fix-boot-sum -o fixed.rom, "
                "then rehearse /i:fixed.rom\n",
                machine->directory, check.files[0].c_str());
    }
}

// Gives the same findings as PrintRomCheck, with addresses and offsets as decimal numbers. The
// boot-area sum is printed even if the read stopped before its end, so a reader of the document
// has to compare read_to with the area first.
void PrintRomCheckJson(const MachineDir *machine, const RomCheck &check, FILE *out)
{
    const MachineConfig *config = machine->config;
    fprintf(out, "{\n  \"files\": [");
    for (size_t i = 0; i < check.files.size(); i++) {
        fprintf(out, "%s%s", i ? ", " : "", JsonText(check.files[i]).c_str());
    }
    fprintf(out,
            "],\n  \"file_bytes\": %llu,\n  \"read_to\": %u,\n  \"rom_size\": %u,\n  \"rom_base\": "
            "%u,\n",
            (unsigned long long)check.fileBytes, check.readTo, check.romSize, check.romBase);
    fprintf(out, "  \"image_rom_id\": %s,\n  \"image_rom_id_hex\": \"%s\",\n",
            JsonText(Printable(check.imageRomId, 8)).c_str(), Hex(check.imageRomId, 8).c_str());
    fprintf(
        out,
        "  \"flash_rom_id\": %s,\n  \"flash_rom_id_hex\": \"%s\",\n  \"flash_region\": \"%s\",\n",
        JsonText(Printable(check.flashRomId, 8)).c_str(), Hex(check.flashRomId, 8).c_str(),
        kRegionNames[check.flashRegion]);
    // The region /i programs: the one the machine booted from.
    fprintf(out, "  \"booted\": \"%s\",\n", kRegionNames[config->booted]);
    fprintf(out, "  \"rom_id_matches\": %s,\n", check.romIdMatches ? "true" : "false");
    if (check.hasBootArea) {
        fprintf(out,
                "  \"boot_area\": {\"offset\": %u, \"length\": %u, \"address\": %u, \"sum\": %u, "
                "\"valid\": %s},\n",
                check.bootOffset, check.bootLength, check.romBase + check.bootOffset, check.bootSum,
                check.bootSum == 0 ? "true" : "false");
    } else {
        fprintf(out, "  \"boot_area\": null,\n");
    }
    fprintf(out, "  \"blocks\": [\n");
    // The boot blocks are the last entries of the table: with 11 blocks and 4 boot blocks, indexes
    // 7 to 10 are marked. If the configuration names more boot blocks than there are blocks, 0 is
    // subtracted, which avoids a wrap and marks none.
    uint32_t firstBoot =
        config->blockCount - (config->bootBlocks <= config->blockCount ? config->bootBlocks : 0);
    for (uint32_t b = 0; b < config->blockCount; b++) {
        fprintf(out,
                "    {\"index\": %u, \"address\": %u, \"offset\": %u, \"size\": %u, \"boot\": %s, "
                "\"noncritical\": [",
                b, config->blocks[b].address, config->blocks[b].address - check.romBase,
                config->blocks[b].size, b >= firstBoot ? "true" : "false");
        // The comma depends on whether a header has been printed for this block, not on h, as the
        // first match can be any header.
        bool first = true;
        // Goes through all the headers, also those beyond the seventh that BlocksProgrammed leaves
        // out, so these lists can name more blocks than the /k verdict counts.
        for (size_t h = 0; h < check.headers.size(); h++) {
            for (uint32_t block : check.headers[h].blocks) {
                if (block == b) {
                    fprintf(out, "%s%zu", first ? "" : ", ", h);
                    first = false;
                }
            }
        }
        fprintf(out, "]}%s\n", b + 1 < config->blockCount ? "," : "");
    }
    fprintf(out, "  ],\n  \"noncritical\": [\n");
    for (size_t h = 0; h < check.headers.size(); h++) {
        const NonCriticalHeader &header = check.headers[h];
        fprintf(out,
                "    {\"index\": %zu, \"offset\": %u, \"address\": %u, \"size\": %u, \"blocks\": [",
                h, header.offset, check.romBase + header.offset, header.size);
        for (size_t i = 0; i < header.blocks.size(); i++) {
            fprintf(out, "%s%u", i ? ", " : "", header.blocks[i]);
        }
        fprintf(out, "]}%s\n", h + 1 < check.headers.size() ? "," : "");
    }
    fprintf(out, "  ],\n  \"accepts\": {\n");
    PrintAcceptanceJson(out, "/i", check.update, false);
    PrintAcceptanceJson(out, "/i /k", check.nonCriticalOnly, false);
    // The final entry passes true to drop its comma; a new option set added after it would have to
    // take that over.
    PrintAcceptanceJson(out, "/i /c", check.skipNonCritical, true);
    fprintf(out, "  }\n}\n");
}
