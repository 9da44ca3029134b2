/*
 * Turns the text of a machine description into a MachineConfig and writes the part kept in a state
 * file back as text. The calls build on each other: MachineDefaults sets the counts and values,
 * ParseMachineText lays each file over them, and FinishMachineConfig fills in what depends on the
 * final ROM size. The parser cuts each line into a key and a value, both spans of the input,
 * checks the key and lets ParseLine pick the parser for it. The first error ends the parse with a
 * message and 0; lines already applied stay in the config.
 */
#include "testbed/firmware/machine.h"

#include "testbed/firmware/fwtext.h"

namespace {

// The position here is also the index into config->dmi, both in ParseLine and in
// FormatMachineState, so the order must match that array.
const char *const kDmiKeys[4] = {"dmi_machine_type", "dmi_box_serial", "dmi_asset_tag",
                                 "dmi_unique_id"};

// Indexed by FwHostOperation, so the order must follow the enum. An operation added there without
// a name here would leave a null pointer, which ParseHostFault would hand to SpanIs.
const char *const kHostOperationNames[kHostOperationCount] = {
    "LoadDriver",         "InitMemoryManager", "MapPhysMem",     "UnmapPhysMem",
    "AllocPhysMem",       "FreePhysMem",       "MemAlloc",       "MemFree",
    "CloseMemoryManager", "UnloadDriver",      "FlushFileToDisk"};

// Entry i names command 0x20 + i, so "write" at index 3 is 0x23. ParseFault and FwCommandName both
// depend on this order.
const char *const kCommandKinds[9] = {"open",   "read", "erase", "write", "close",
                                      "select", "boot", "diag",  "dmi"};

// One line of the file being parsed, and where the message goes.
struct LineContext {
    const char *fileName;
    uint32_t lineNumber;
    char *error;
    uint32_t errorSize;
};

// A piece of the input text; not terminated.
struct Span {
    const char *text;
    uint32_t length;
};

// Builds "FILE:LINE: what 'detail'" in the caller's buffer and returns 0, so a parser can report
// and give up in one return statement. A message too long for the buffer is cut.
int Fail(const LineContext *line, const char *what, Span detail)
{
    FwText text;
    FwTextStart(&text, line->error, line->errorSize);
    FwTextString(&text, line->fileName);
    FwTextChar(&text, ':');
    FwTextDecimal(&text, line->lineNumber);
    FwTextString(&text, ": ");
    FwTextString(&text, what);
    if (detail.length > 0) {
        FwTextString(&text, " '");
        // The span has no terminator, so its length bounds the copy; a 500-character value shows
        // only its first 60 characters.
        for (uint32_t i = 0; i < detail.length && i < 60; i++) {
            FwTextChar(&text, detail.text[i]);
        }
        FwTextChar(&text, '\'');
    }
    return 0;
}

int Fail(const LineContext *line, const char *what)
{
    return Fail(line, what, Span{"", 0});
}

bool IsBlank(char c)
{
    // '\r' counts as a blank so that lines ending in CR LF parse like lines ending in LF.
    return c == ' ' || c == '\t' || c == '\r';
}

// Moves only the ends of the span and copies nothing, so the result still points into the input
// text. A span of blanks becomes empty.
Span Trim(Span s)
{
    while (s.length > 0 && IsBlank(s.text[0])) {
        s.text++;
        s.length--;
    }
    while (s.length > 0 && IsBlank(s.text[s.length - 1])) {
        s.length--;
    }
    return s;
}

bool SpanIs(Span s, const char *word)
{
    uint32_t n = FwStringLength(word);
    // Comparing the lengths first keeps a prefix from matching: "boot" is not "booted".
    if (n != s.length) {
        return false;
    }
    for (uint32_t i = 0; i < n; i++) {
        if (s.text[i] != word[i]) {
            return false;
        }
    }
    return true;
}

// Splits s at the first blank: head is the first word, s keeps the rest.
Span NextWord(Span *s)
{
    *s = Trim(*s);
    uint32_t n = 0;
    while (n < s->length && !IsBlank(s->text[n])) {
        n++;
    }
    // With nothing left the word is empty, which is how callers notice a missing field. The Trim
    // after the split lets them test the rest's length for surplus words.
    Span word{s->text, n};
    s->text += n;
    s->length -= n;
    *s = Trim(*s);
    return word;
}

// Gives 0 to 15 for a hex digit of either case, or -1, which callers test for before they combine
// digits.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Decimal or 0x hex, the whole span, within 32 bits.
bool ParseNumber(Span s, uint32_t *value)
{
    if (s.length == 0) {
        return false;
    }
    uint64_t result = 0;
    uint32_t i = 0;
    uint32_t base = 10;
    // A bare "0x" is too short for this test, is read as decimal and fails at the 'x'. A leading
    // zero does not mean octal: "010" is ten.
    if (s.length > 2 && s.text[0] == '0' && (s.text[1] == 'x' || s.text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    for (; i < s.length; i++) {
        int digit = HexDigit(s.text[i]);
        // For decimal numbers this refuses hex letters as well: 'a' gives 10, which is not below
        // base 10.
        if (digit < 0 || (uint32_t)digit >= base) {
            return false;
        }
        result = result * base + (uint32_t)digit;
        // Testing after each digit keeps result below 2^32, so the next multiplication by 16
        // cannot overflow 64 bits however many digits follow.
        if (result > 0xFFFFFFFFull) {
            return false;
        }
    }
    *value = (uint32_t)result;
    return true;
}

// A number no larger than limit, or a message.
int ParseBounded(const LineContext *line, Span value, uint32_t limit, uint32_t *out)
{
    uint32_t number = 0;
    if (!ParseNumber(value, &number)) {
        return Fail(line, "not a number:", value);
    }
    // With limit 0xFFFF, "0x10000" is a valid number but ends here. The output is written only
    // after both checks, so a refused value leaves the field as it was.
    if (number > limit) {
        return Fail(line, "number out of range:", value);
    }
    *out = number;
    return 1;
}

// Takes the two words in lower case only; kFwDiagnostic has no spelling here, so booted and
// selected can never be parsed as that region.
int ParseRegion(const LineContext *line, Span value, uint8_t *out)
{
    if (SpanIs(value, "primary")) {
        *out = kFwPrimary;
    } else if (SpanIs(value, "secondary")) {
        *out = kFwSecondary;
    } else {
        return Fail(line, "expected primary or secondary, not", value);
    }
    return 1;
}

int ParseFlag(const LineContext *line, Span value, uint8_t *out)
{
    uint32_t number = 0;
    // The limit of 1 is what makes the narrowing to uint8_t below lossless.
    if (!ParseBounded(line, value, 1, &number)) {
        return 0;
    }
    *out = (uint8_t)number;
    return 1;
}

// Text value with "\xHH" escapes, at most kFwDmiSize - 1 bytes.
int ParseText(const LineContext *line, Span value, char *out)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < value.length; i++) {
        char c = value.text[i];
        // For "A\x20" the backslash is at i = 1 and i + 3 = 4 is still inside the 5 characters, so
        // the result is 'A' and 2 * 16 + 0 = 0x20. If the two digits are missing or not hex, the
        // backslash is stored as itself.
        if (c == '\\' && i + 3 < value.length && value.text[i + 1] == 'x' &&
            HexDigit(value.text[i + 2]) >= 0 && HexDigit(value.text[i + 3]) >= 0) {
            c = (char)(HexDigit(value.text[i + 2]) * 16 + HexDigit(value.text[i + 3]));
            i += 3;
        }
        // The limit counts decoded bytes, not source characters: 127 escapes take 508 characters
        // and still fit. The last byte of out is kept for the terminator.
        if (n + 1 >= kFwDmiSize) {
            return Fail(line, "text longer than 127 bytes");
        }
        out[n++] = c;
    }
    out[n] = '\0';
    return 1;
}

// Fills the table from index 0 on each call, so a repeated blocks line replaces the earlier one
// instead of adding to it. Addresses and sizes are checked only as 32-bit numbers, not for overlap
// or a place in the ROM.
int ParseBlocks(const LineContext *line, Span value, MachineConfig *config)
{
    uint32_t count = 0;
    uint32_t start = 0;
    // The <= gives a trailing comma one more, empty entry, which then fails for want of a colon.
    // Without a trailing comma, start ends at length + 1 and the loop stops.
    while (start <= value.length) {
        uint32_t end = start;
        while (end < value.length && value.text[end] != ',') {
            end++;
        }
        Span entry = Trim(Span{value.text + start, end - start});
        uint32_t colon = 0;
        while (colon < entry.length && entry.text[colon] != ':') {
            colon++;
        }
        if (colon == entry.length) {
            return Fail(line, "block entry is not ADDRESS:SIZE:", entry);
        }
        Span address = Trim(Span{entry.text, colon});
        Span size = Trim(Span{entry.text + colon + 1, entry.length - colon - 1});
        // Must come before the numbers are parsed, because they are written straight into
        // blocks[count].
        if (count == kFwMaxBlocks) {
            return Fail(line, "too many blocks");
        }
        if (!ParseNumber(address, &config->blocks[count].address) ||
            !ParseNumber(size, &config->blocks[count].size)) {
            return Fail(line, "block entry is not ADDRESS:SIZE:", entry);
        }
        count++;
        start = end + 1;
    }
    // Set only after the whole list has parsed, so a failed line does not change the count.
    config->blockCount = count;
    return 1;
}

int ParsePoke(const LineContext *line, Span value, MachineConfig *config)
{
    if (config->pokeCount == kFwMaxPokes) {
        return Fail(line, "too many poke lines");
    }
    // The entry is filled in place but belongs to the list only once pokeCount is raised at the
    // end; a line refused halfway leaves an uncounted slot.
    FwPoke *poke = &config->pokes[config->pokeCount];
    Span rest = value;
    Span address = NextWord(&rest);
    if (!ParseNumber(address, &poke->address)) {
        return Fail(line, "poke needs ADDRESS HEXBYTES, not", value);
    }
    // The even length is what lets the loop below read i + 1. "FCFF0000" has 8 digits and gives
    // the 4 bytes FC FF 00 00.
    if (rest.length == 0 || rest.length % 2 != 0 || rest.length / 2 > kFwMaxPokeBytes) {
        return Fail(line, "poke needs 1 to 64 bytes as hex pairs, not", rest);
    }
    for (uint32_t i = 0; i < rest.length; i += 2) {
        int high = HexDigit(rest.text[i]);
        int low = HexDigit(rest.text[i + 1]);
        // Blanks between the pairs are refused too: "FC FF" has an odd length, and with two blanks
        // the length is even but a blank is no hex digit.
        if (high < 0 || low < 0) {
            return Fail(line, "poke needs 1 to 64 bytes as hex pairs, not", rest);
        }
        poke->bytes[i / 2] = (uint8_t)(high * 16 + low);
    }
    poke->length = rest.length / 2;
    config->pokeCount++;
    return 1;
}

// N of a fault line: a count from 1, or '*' (stored as 0) for every one.
bool ParseNth(Span s, uint32_t *nth)
{
    if (SpanIs(s, "*")) {
        *nth = 0;
        return true;
    }
    // A written 0 is refused because 0 is the stored form of '*' and would silently mean every
    // call.
    return ParseNumber(s, nth) && *nth > 0;
}

int ParseFault(const LineContext *line, Span value, MachineConfig *config)
{
    if (config->faultCount == kFwMaxFaults) {
        return Fail(line, "too many fault lines");
    }
    // Zeroed so that effects without an argument leave value at 0; it is copied into the config
    // only after every check has passed.
    FwFault fault{};
    Span rest = value;
    Span kind = NextWord(&rest);
    Span nth = NextWord(&rest);
    Span effect = NextWord(&rest);
    // Blanks separate the fields, so "read 1 status = 5" leaves words over and is refused; the
    // effect must be written as "status=5".
    if (kind.length == 0 || nth.length == 0 || effect.length == 0 || rest.length > 0) {
        return Fail(line, "fault needs KIND N EFFECT, not", value);
    }
    uint32_t code = 0;
    bool known = false;
    for (uint32_t i = 0; i < 9; i++) {
        if (SpanIs(kind, kCommandKinds[i])) {
            code = 0x20 + i;
            known = true;
        }
    }
    // A kind that is not a name may be the command byte in either base: "0x22" and "34" both mean
    // erase.
    if (!known && (!ParseNumber(kind, &code) || code < 0x20 || code > 0x28)) {
        return Fail(line, "unknown fault kind", kind);
    }
    fault.command = (uint8_t)code;
    if (!ParseNth(nth, &fault.nth)) {
        return Fail(line, "fault count must be a number from 1 or '*', not", nth);
    }
    // Splits the effect at its first '='. Whether there was one is kept in hasArgument, since
    // "status=" also has an empty argument but must fail as a bad value.
    uint32_t equals = 0;
    while (equals < effect.length && effect.text[equals] != '=') {
        equals++;
    }
    Span name{effect.text, equals};
    Span argument{effect.text + equals + 1,
                  equals < effect.length ? effect.length - equals - 1 : 0};
    bool hasArgument = equals < effect.length;
    uint8_t fits = 1;
    if (SpanIs(name, "status") && hasArgument) {
        fault.effect = kFwFaultStatus;
        if (!ParseNumber(argument, &fault.value) || fault.value > 0xFF) {
            return Fail(line, "status=V needs a byte value, not", effect);
        }
    } else if (SpanIs(name, "short") && hasArgument) {
        fault.effect = kFwFaultShort;
        // Only notes whether the effect suits the command; the test comes after the chain, so a
        // bad argument is reported before a mismatch.
        fits = code == 0x28;
        if (!ParseNumber(argument, &fault.value) || fault.value >= kFwDmiSize) {
            return Fail(line, "short=K needs a length below 128, not", effect);
        }
    } else if (hasArgument) {
        return Fail(line, "unknown fault effect", effect);
    } else if (SpanIs(name, "checksum")) {
        fault.effect = kFwFaultChecksum;
        fits = code == 0x21;
    } else if (SpanIs(name, "flip")) {
        fault.effect = kFwFaultFlip;
        fits = code == 0x23;
    } else if (SpanIs(name, "nostatus")) {
        fault.effect = kFwFaultNoStatus;
    } else if (SpanIs(name, "noterm")) {
        fault.effect = kFwFaultNoTerm;
        fits = code == 0x28;
    } else {
        return Fail(line, "unknown fault effect", effect);
    }
    if (!fits) {
        return Fail(line, "fault effect does not apply to this kind of command:", value);
    }
    // Faults are kept in file order and duplicates are not merged, so two lines for the same
    // command take two of the kFwMaxFaults places.
    config->faults[config->faultCount++] = fault;
    return 1;
}

// Works like ParseFault without an effect: exactly two words, the operation matched by its exact
// spelling and stored as its index in kHostOperationNames.
int ParseHostFault(const LineContext *line, Span value, MachineConfig *config)
{
    if (config->hostFaultCount == kFwMaxFaults) {
        return Fail(line, "too many host_fault lines");
    }
    Span rest = value;
    Span operation = NextWord(&rest);
    Span nth = NextWord(&rest);
    if (operation.length == 0 || nth.length == 0 || rest.length > 0) {
        return Fail(line, "host_fault needs OPERATION N, not", value);
    }
    FwHostFault fault{};
    bool known = false;
    for (uint32_t i = 0; i < kHostOperationCount; i++) {
        if (SpanIs(operation, kHostOperationNames[i])) {
            fault.operation = (uint8_t)i;
            known = true;
        }
    }
    if (!known) {
        return Fail(line, "unknown hardware access operation", operation);
    }
    if (!ParseNth(nth, &fault.nth)) {
        return Fail(line, "host_fault count must be a number from 1 or '*', not", nth);
    }
    config->hostFaults[config->hostFaultCount++] = fault;
    return 1;
}

// The dmi keys are told apart because their values may be empty and may contain '#', which starts
// a comment in other values.
bool IsTextKey(Span key)
{
    for (uint32_t i = 0; i < 4; i++) {
        if (SpanIs(key, kDmiKeys[i])) {
            return true;
        }
    }
    return false;
}

// These are the keys FormatMachineState writes. A key added there must be added here too, or the
// next run refuses its own state file.
bool IsStateKey(Span key)
{
    return SpanIs(key, "selected") || SpanIs(key, "diag_in") || IsTextKey(key);
}

// Stores one value in the field its key names. A new key needs a branch here and an entry in
// IsKnownKey, since ParseMachineText refuses unlisted keys before it gets this far.
int ParseLine(const LineContext *line, Span key, Span value, MachineConfig *config)
{
    // Comes before the test for a missing value because an empty string is valid here: it lets a
    // state file clear a string that machine.conf set.
    for (uint32_t i = 0; i < 4; i++) {
        if (SpanIs(key, kDmiKeys[i])) {
            return ParseText(line, value, config->dmi[i]);
        }
    }
    if (value.length == 0) {
        return Fail(line, "missing value for", key);
    }
    // The layout table tells the program the ROM size as a 16-bit count of
    // kilobytes: a larger ROM could not be described to it.
    if (SpanIs(key, "rom_kb")) {
        return ParseBounded(line, value, 0xFFFF, &config->romKb);
    }
    if (SpanIs(key, "blocks")) {
        return ParseBlocks(line, value, config);
    }
    if (SpanIs(key, "boot_blocks")) {
        return ParseBounded(line, value, 0xFFFF, &config->bootBlocks);
    }
    if (SpanIs(key, "header_offset")) {
        return ParseBounded(line, value, 0xFFFF, &config->headerOffset);
    }
    if (SpanIs(key, "request_offset")) {
        return ParseBounded(line, value, 0xFF, &config->requestOffset);
    }
    if (SpanIs(key, "table_segment")) {
        return ParseBounded(line, value, 0xFFFF, &config->tableSegment);
    }
    if (SpanIs(key, "smi_port")) {
        return ParseBounded(line, value, 0xFFFF, &config->smiPort);
    }
    if (SpanIs(key, "booted")) {
        return ParseRegion(line, value, &config->booted);
    }
    if (SpanIs(key, "selected")) {
        return ParseRegion(line, value, &config->selected);
    }
    if (SpanIs(key, "diag_in")) {
        return ParseFlag(line, value, &config->diagIn);
    }
    if (SpanIs(key, "no_header")) {
        // noHeader is a bool while ParseFlag writes a uint8_t, hence the detour through a local.
        uint8_t flag = 0;
        if (!ParseFlag(line, value, &flag)) {
            return 0;
        }
        config->noHeader = flag != 0;
        return 1;
    }
    if (SpanIs(key, "layout_pointer_offset")) {
        return ParseBounded(line, value, 0xFFFF, &config->layoutPointerOffset);
    }
    if (SpanIs(key, "layout_offset")) {
        return ParseBounded(line, value, 0xFFFFFFFFu, &config->layoutOffset);
    }
    if (SpanIs(key, "block_table_offset")) {
        return ParseBounded(line, value, 0xFFFF, &config->blockTableOffset);
    }
    if (SpanIs(key, "table_rom_kb")) {
        return ParseBounded(line, value, 0xFFFF, &config->tableRomKb);
    }
    if (SpanIs(key, "poke")) {
        return ParsePoke(line, value, config);
    }
    if (SpanIs(key, "fault")) {
        return ParseFault(line, value, config);
    }
    if (SpanIs(key, "host_fault")) {
        return ParseHostFault(line, value, config);
    }
    return Fail(line, "unknown key", key);
}

// Lets ParseMachineText report a misspelt key as unknown before it looks at the value or at the
// state file's restriction.
bool IsKnownKey(Span key)
{
    static const char *const kOtherKeys[] = {"rom_kb",         "blocks",
                                             "boot_blocks",    "header_offset",
                                             "request_offset", "table_segment",
                                             "smi_port",       "booted",
                                             "no_header",      "layout_pointer_offset",
                                             "layout_offset",  "block_table_offset",
                                             "table_rom_kb",   "poke",
                                             "fault",          "host_fault"};
    if (IsStateKey(key)) {
        return true;
    }
    for (const char *known : kOtherKeys) {
        if (SpanIs(key, known)) {
            return true;
        }
    }
    return false;
}

// For checks on the finished description, which belong to no single file or line, so the message
// has a fixed prefix in place of Fail's position.
void FormatError(char *error, uint32_t errorSize, const char *what)
{
    FwText text;
    FwTextStart(&text, error, errorSize);
    FwTextString(&text, "machine description: ");
    FwTextString(&text, what);
}

}  // namespace

const char *FwCommandName(uint8_t command)
{
    // The range test guards the index: 0x28 gives the last entry, 8, and other bytes never reach
    // the table.
    return command >= 0x20 && command <= 0x28 ? kCommandKinds[command - 0x20] : "unknown";
}

const char *FwHostOperationName(uint8_t operation)
{
    return operation < kHostOperationCount ? kHostOperationNames[operation] : "?";
}

// Must run before the first ParseMachineText: the list parsers read the counts to find their next
// free slot. Only the counts of the lists are reset; entries beyond them hold no defined value.
void MachineDefaults(MachineConfig *config)
{
    config->romKb = 512;
    config->blockCount = 0;
    config->bootBlocks = 1;
    config->headerOffset = 0x4000;
    config->requestOffset = 16;
    config->tableSegment = 0xE000;
    config->smiPort = 0xB2;
    config->booted = kFwPrimary;
    config->selected = kFwPrimary;
    config->diagIn = 0;
    config->noHeader = false;
    config->layoutPointerOffset = 0x100;
    config->layoutOffset = 0x110;
    config->blockTableOffset = 0x200;
    // A marker is needed because 0 is a value the user may give; the parser's limit of 0xFFFF
    // keeps a given number from colliding with it.
    config->tableRomKb = kFwUnset;
    for (uint32_t i = 0; i < 4; i++) {
        FwFillBytes(config->dmi[i], 0, kFwDmiSize);
    }
    config->faultCount = 0;
    config->hostFaultCount = 0;
    config->pokeCount = 0;
}

int ParseMachineText(MachineConfig *config, const char *fileName, const char *text, uint32_t length,
                     bool isState, char *error, uint32_t errorSize)
{
    LineContext line{fileName, 0, error, errorSize};
    uint32_t position = 0;
    while (position < length) {
        uint32_t end = position;
        while (end < length && text[end] != '\n') {
            end++;
        }
        // Counted before blank and comment lines are skipped, so messages match the line numbers
        // an editor shows.
        line.lineNumber++;
        Span whole = Trim(Span{text + position, end - position});
        // Moved on before any continue, or a blank line would be read forever. A last line without
        // '\n' ends at length and is parsed like the others.
        position = end + 1;
        if (whole.length == 0 || whole.text[0] == '#') {
            continue;
        }
        // A NUL taken into a dmi string would end it early, and in a message it would hide what
        // follows. Comment lines are skipped before this test and may contain one.
        for (uint32_t i = 0; i < whole.length; i++) {
            if (whole.text[i] == '\0') {
                return Fail(&line, "NUL byte in line");
            }
        }
        uint32_t equals = 0;
        // The first '=' splits the line, so later ones belong to the value, as "status=1" in a
        // fault line needs.
        while (equals < whole.length && whole.text[equals] != '=') {
            equals++;
        }
        if (equals == whole.length) {
            return Fail(&line, "expected 'key = value', not", whole);
        }
        Span key = Trim(Span{whole.text, equals});
        Span value{whole.text + equals + 1, whole.length - equals - 1};
        if (key.length == 0) {
            return Fail(&line, "expected 'key = value', not", whole);
        }
        if (!IsKnownKey(key)) {
            return Fail(&line, "unknown key", key);
        }
        if (isState && !IsStateKey(key)) {
            return Fail(&line, "key not allowed in a state file:", key);
        }
        if (IsTextKey(key)) {
            // Only leading blanks are left to remove, since the line was trimmed as a whole.
            // Blanks written as "\x20" survive because ParseText decodes them later.
            while (value.length > 0 && IsBlank(value.text[0])) {
                value.text++;
                value.length--;
            }
        } else {
            uint32_t hash = 0;
            while (hash < value.length && value.text[hash] != '#') {
                hash++;
            }
            // If only a comment follows the '=', the value becomes empty and ParseLine reports it
            // as missing.
            value = Trim(Span{value.text, hash});
        }
        if (!ParseLine(&line, key, value, config)) {
            return 0;
        }
    }
    return 1;
}

uint32_t FwRomSize(const MachineConfig *config)
{
    // The parser caps romKb at 0xFFFF, so the product is at most 67107840 and fits in 32 bits.
    return config->romKb * 1024;
}

uint32_t FwRomBase(const MachineConfig *config)
{
    uint32_t size = FwRomSize(config);
    // Places the ROM so that it ends at 1 MB: 512 KB starts at 0x80000. The test also keeps the
    // subtraction from wrapping for a larger ROM.
    return size <= 0x100000 ? 0x100000 - size : 0;
}

int FinishMachineConfig(MachineConfig *config, char *error, uint32_t errorSize)
{
    if (config->romKb == 0) {
        FormatError(error, errorSize, "rom_kb must be at least 1");
        return 0;
    }
    // Done here rather than in MachineDefaults because rom_kb may still change until the last file
    // has been parsed.
    if (config->tableRomKb == kFwUnset) {
        config->tableRomKb = config->romKb;
    }
    // A count of 0 means no blocks line was given, since ParseBlocks accepts no empty list. 512 KB
    // gives 8 blocks, from 0x80000 to 0xF0000; the largest ROM needs 1024, well within
    // kFwMaxBlocks.
    if (config->blockCount == 0) {
        uint32_t size = FwRomSize(config);
        uint32_t base = FwRomBase(config);
        for (uint32_t offset = 0; offset < size; offset += 0x10000) {
            FwBlock *block = &config->blocks[config->blockCount++];
            block->address = base + offset;
            // The last block takes what is left when the ROM is no multiple of 64 KB: 100 KB gives
            // blocks of 0x10000 and 0x9000 bytes.
            block->size = size - offset < 0x10000 ? size - offset : 0x10000;
        }
    }
    if (config->blockCount > 0xFFFF) {
        FormatError(error, errorSize, "more blocks than the block table can count");
        return 0;
    }
    return 1;
}

namespace {

bool IsBlankByte(uint8_t c)
{
    return c == ' ' || c == '\t';
}

// Leading and trailing blanks are escaped too: the parser trims them.
void FormatText(FwText *text, const char *value)
{
    static const char kHex[] = "0123456789ABCDEF";
    uint32_t length = 0;
    // The size bounds the scan, so a string that fills all its bytes without a terminator is not
    // read past its end.
    while (length < kFwDmiSize && value[length] != '\0') {
        length++;
    }
    uint32_t first = 0;
    while (first < length && IsBlankByte((uint8_t)value[first])) {
        first++;
    }
    uint32_t end = length;
    // Stops at first, so a string of blanks alone is covered by the leading run and is escaped
    // whole.
    while (end > first && IsBlankByte((uint8_t)value[end - 1])) {
        end--;
    }
    for (uint32_t i = 0; i < length; i++) {
        // Unsigned, so that bytes above 0x7F neither compare as negative nor give a negative index
        // into kHex.
        uint8_t c = (uint8_t)value[i];
        // The backslash must be escaped or text that looks like an escape would change when read
        // back: \x41 is written as \x5Cx41, which ParseText decodes to the same four characters.
        // '#' needs no escape in dmi values.
        if (c < 0x20 || c > 0x7E || c == '\\' || i < first || i >= end) {
            FwTextString(text, "\\x");
            FwTextChar(text, kHex[c >> 4]);
            FwTextChar(text, kHex[c & 0xF]);
        } else {
            FwTextChar(text, (char)c);
        }
    }
}

}  // namespace

// Writes in a form that ParseMachineText accepts with isState set. An escaped byte takes 4
// characters, so four strings of 127 bytes need a buffer of up to 2138 bytes with the terminator.
uint32_t FormatMachineState(const MachineConfig *config, char *text, uint32_t size)
{
    FwText out;
    FwTextStart(&out, text, size);
    FwTextString(&out, "selected = ");
    FwTextString(&out, config->selected == kFwSecondary ? "secondary" : "primary");
    FwTextString(&out, "\ndiag_in = ");
    FwTextDecimal(&out, config->diagIn != 0 ? 1 : 0);
    FwTextChar(&out, '\n');
    for (uint32_t i = 0; i < 4; i++) {
        FwTextString(&out, kDmiKeys[i]);
        FwTextString(&out, " = ");
        FormatText(&out, config->dmi[i]);
        FwTextChar(&out, '\n');
    }
    // 0 cannot be mistaken for a length because the fixed parts are never empty. On overflow the
    // buffer holds a cut text that must not be used as a state file.
    return out.overflow ? 0 : out.length;
}
