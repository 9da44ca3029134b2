/*
 * Plays the firmware's part of a flash interface on three in-memory regions. FwInit must run
 * first: it writes the tables into physical memory, computes the request address and builds the
 * index that erases search. After that each command byte given to FwPortWrite makes it read the
 * request block, look for a configured fault, dispatch through Execute, write back status and any
 * new checksum, and log the result. The handlers share the machine state in config, where diagIn
 * and selected decide which region the flash commands touch. The remaining functions format log
 * entries and build test images whose boot-block words sum to zero.
 */
#include "testbed/firmware/fwmodel.h"

#include "testbed/firmware/fwtext.h"

namespace {

const uint32_t kSegmentBase = 0xF0000;
// Reads and writes accept exactly this length. It must stay a multiple of 4, because the
// programming loop in Write works in whole words.
const uint32_t kChunk = 1024;
const uint8_t kFail = 1;

// FlashRequest field offsets (packed, little-endian).
const uint32_t kRequestSize = 17;
// The request is decoded through these offsets and not by overlaying the Request struct, which the
// compiler usually pads to 20 bytes.
const uint32_t kBufferField = 0;
const uint32_t kAddressField = 4;
const uint32_t kLengthField = 8;
const uint32_t kChecksumField = 12;
const uint32_t kStatusField = 16;

// A decoded copy of the request block. A handler's change to checksum reaches physical memory only
// because FwPortWrite compares and stores it afterwards.
struct Request {
    uint32_t bufferAddress;
    uint32_t flashAddress;
    uint32_t length;
    uint32_t checksum;
    uint8_t status;
};

// Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 as an int
// would reach the sign bit. Bytes 78 56 34 12 give 0x12345678.
uint32_t GetU32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Bits above 16 are dropped, which PutU32 relies on when it passes its whole value for the low
// half.
void PutU16(uint8_t *p, uint32_t value)
{
    p[0] = (uint8_t)value;
    p[1] = (uint8_t)(value >> 8);
}

void PutU32(uint8_t *p, uint32_t value)
{
    PutU16(p, value);
    PutU16(p + 2, value >> 16);
}

int ReadMemory(FwModel *model, uint32_t address, void *destination, uint32_t length)
{
    return model->memory.read(model->memory.context, address, destination, length);
}

// Takes a 64-bit address because segment base plus offset sums are formed in 64 bits, and rejects
// ranges past 4 GB before the cast could wrap them to low memory. Four bytes at 0xFFFFFFFC still
// fit; at 0xFFFFFFFD they do not.
int WriteMemory(FwModel *model, uint64_t address, const void *source, uint32_t length)
{
    if (address + length > 0x100000000ull) {
        return 0;
    }
    return model->memory.write(model->memory.context, (uint32_t)address, source, length);
}

// The diagnostic region hides the selection without changing it, so switching it out returns to
// whatever selected holds by then.
uint8_t FlashRegion(const FwModel *model)
{
    return model->config->diagIn ? (uint8_t)kFwDiagnostic : model->config->selected;
}

// The region bytes of [address, address + length), or null outside the ROM.
uint8_t *RomBytes(FwModel *model, uint32_t address, uint32_t length)
{
    uint32_t base = FwRomBase(model->config);
    // Both ends are computed in 64 bits because a ROM may end exactly at 4 GB. With base
    // 0xFFF00000 and size 0x100000, the last kilobyte at 0xFFFFFC00 ends at 0x100000000, which
    // would wrap to 0 in 32 bits.
    uint64_t end = (uint64_t)address + length;
    if (address < base || end > (uint64_t)base + FwRomSize(model->config)) {
        return nullptr;
    }
    return model->regions[FlashRegion(model)] + (address - base);
}

// The first matching entry in config order wins. An nth of 0 matches every occurrence; an nth of 3
// matches only the third, as count starts at 1.
const FwFault *FindFault(const FwModel *model, uint8_t command, uint32_t count)
{
    const MachineConfig *config = model->config;
    for (uint32_t i = 0; i < config->faultCount; i++) {
        const FwFault *fault = &config->faults[i];
        if (fault->command == command && (fault->nth == 0 || fault->nth == count)) {
            return fault;
        }
    }
    return nullptr;
}

bool HasEffect(const FwFault *fault, uint8_t effect)
{
    return fault != nullptr && fault->effect == effect;
}

// The checks run left to right, so nothing is copied to the buffer until address, length and range
// have passed. The checksum fault alters only the reported sum, leaving the data intact and the
// status 0, so the caller notices it only by comparing.
uint8_t Read(FwModel *model, Request *request, const FwFault *fault)
{
    uint8_t *data = RomBytes(model, request->flashAddress, kChunk);
    if (request->bufferAddress == 0 || request->length != kChunk || data == nullptr ||
        !WriteMemory(model, request->bufferAddress, data, kChunk)) {
        return kFail;
    }
    request->checksum = FwChecksum(data, kChunk);
    if (HasEffect(fault, kFwFaultChecksum)) {
        request->checksum ^= 1;
    }
    return 0;
}

// Word access to region and buffer bytes at any alignment, for work that
// is the same in either byte order; the compiler makes each a single load
// or store.
uint32_t LoadWord(const uint8_t *p)
{
    uint32_t word;
    __builtin_memcpy(&word, p, 4);
    return word;
}

void StoreWord(uint8_t *p, uint32_t word)
{
    __builtin_memcpy(p, &word, 4);
}

// Ties are broken by table index, which makes this a strict total order. Heap sort is not stable,
// so without the tie-break equal addresses could leave table order.
bool AddressBefore(const FwBlock *blocks, uint32_t a, uint32_t b)
{
    return blocks[a].address < blocks[b].address ||
           (blocks[a].address == blocks[b].address && a < b);
}

// Heap sort of the table's indices by address: in place, O(n log n), no
// memory beyond the model's.
void SiftDown(const FwBlock *blocks, uint16_t *order, uint32_t root, uint32_t count)
{
    // Expects both subtrees of root to be heaps already and moves the root entry down until no
    // child sorts after it, leaving the largest entry on top.
    for (;;) {
        uint32_t child = 2 * root + 1;
        if (child >= count) {
            return;
        }
        // The last parent may have a single child, so the right one is tested for existence first.
        // The larger child must move up, or it would end below a smaller sibling.
        if (child + 1 < count && AddressBefore(blocks, order[child], order[child + 1])) {
            child++;
        }
        if (!AddressBefore(blocks, order[root], order[child])) {
            return;
        }
        uint16_t swap = order[root];
        order[root] = order[child];
        order[child] = swap;
        root = child;
    }
}

void SortBlocksByAddress(FwModel *model)
{
    const MachineConfig *config = model->config;
    uint16_t *order = model->blocksByAddress;
    uint32_t count = config->blockCount;
    bool sorted = true;
    for (uint32_t i = 0; i < count; i++) {
        order[i] = (uint16_t)i;
        // Equal neighbours count as sorted, since the identity order already lists them by index.
        sorted = sorted && (i == 0 || config->blocks[i - 1].address <= config->blocks[i].address);
    }
    if (sorted) {
        return;
    }
    // Builds the heap from the last parent back to the root; leaves are heaps by themselves. With
    // 5 blocks, positions 1 and then 0 are sifted.
    for (uint32_t i = count / 2; i > 0; i--) {
        SiftDown(config->blocks, order, i - 1, count);
    }
    // The largest remaining entry goes to the end of the heap, which then shrinks by one, so the
    // sorted part grows from the back.
    for (uint32_t end = count; end > 1; end--) {
        uint16_t last = order[end - 1];
        order[end - 1] = order[0];
        order[0] = last;
        SiftDown(config->blocks, order, 0, end - 1);
    }
}

bool IsBlock(const FwBlock *block, const Request *request)
{
    return block->address == request->flashAddress && block->size == request->length;
}

// A table entry that equals the request's address and length, or null.
// Every such entry erases the same bytes, so any one will do.
const FwBlock *FindBlock(FwModel *model, const Request *request)
{
    const MachineConfig *config = model->config;
    // nextErase is only a hint: a wrong guess costs a search but cannot give a wrong block. After
    // the last table entry it equals blockCount, hence the bounds test before the access.
    if (model->nextErase < config->blockCount &&
        IsBlock(&config->blocks[model->nextErase], request)) {
        return &config->blocks[model->nextErase++];
    }
    const uint16_t *order = model->blocksByAddress;
    uint32_t low = 0;
    uint32_t high = config->blockCount;
    // Finds the first position whose address is not below the requested one. It ends at blockCount
    // when every block lies lower, and the scan below then does nothing.
    while (low < high) {
        uint32_t middle = low + (high - low) / 2;
        if (config->blocks[order[middle]].address < request->flashAddress) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    // Several entries may share an address with different sizes, so the whole run of equal
    // addresses is checked for the requested length.
    for (uint32_t i = low;
         i < config->blockCount && config->blocks[order[i]].address == request->flashAddress; i++) {
        if (config->blocks[order[i]].size == request->length) {
            model->nextErase = order[i] + 1u;
            return &config->blocks[order[i]];
        }
    }
    return nullptr;
}

void FillErased(uint8_t *data, uint32_t size)
{
    uint32_t i = 0;
    // Block sizes come from the config and need not be multiples of 4. A size of 10 takes two
    // words and then bytes 8 and 9 in the tail loop.
    for (; i + 4 <= size; i += 4) {
        StoreWord(data + i, 0xFFFFFFFFu);
    }
    for (; i < size; i++) {
        data[i] = 0xFF;
    }
}

uint8_t Erase(FwModel *model, const Request *request)
{
    const FwBlock *block = FindBlock(model, request);
    if (block == nullptr) {
        return kFail;
    }
    uint8_t *data = RomBytes(model, block->address, block->size);
    // An empty block can pass the range check, so it is refused separately. No region byte has
    // changed at this point.
    if (data == nullptr || block->size == 0) {
        return kFail;
    }
    FillErased(data, block->size);
    return 0;
}

uint8_t Write(FwModel *model, const Request *request, const FwFault *fault)
{
    uint8_t *data = RomBytes(model, request->flashAddress, kChunk);
    // The data is first copied out of physical memory, so a failed read or a wrong checksum leaves
    // the region untouched.
    uint8_t chunk[kChunk];
    if (request->bufferAddress == 0 || request->length != kChunk || data == nullptr ||
        !ReadMemory(model, request->bufferAddress, chunk, kChunk)) {
        return kFail;
    }
    if (FwChecksum(chunk, kChunk) != request->checksum) {
        return kFail;
    }
    // NOR flash: programming only clears bits; setting one needs an erase.
    for (uint32_t i = 0; i < kChunk; i += 4) {
        // An old byte 0xF0 programmed with 0x3C becomes 0x30: the bits that were already 0 stay 0.
        StoreWord(data + i, LoadWord(data + i) & LoadWord(chunk + i));
    }
    // The flipped bit is applied after programming and the status stays 0, so only reading the
    // data back reveals it.
    if (HasEffect(fault, kFwFaultFlip)) {
        data[0] ^= 1;
    }
    return 0;
}

// Address 0 counts as no buffer and fails even if memory there is backed.
uint8_t AnswerByte(FwModel *model, const Request *request, uint8_t value)
{
    if (request->bufferAddress == 0 || !WriteMemory(model, request->bufferAddress, &value, 1)) {
        return kFail;
    }
    return 0;
}

// The status byte carries the subfunction on the way in and is replaced by this return value on
// the way out. The query reports the selection even while the diagnostic region is switched in.
uint8_t Select(FwModel *model, const Request *request)
{
    switch (request->status) {
    case 0:
        return AnswerByte(model, request, model->config->selected == kFwSecondary ? 1 : 0);
    case 1:
        model->config->selected = kFwPrimary;
        return 0;
    case 0x11:
        model->config->selected = kFwSecondary;
        return 0;
    default:
        return kFail;
    }
}

uint8_t Diag(FwModel *model, const Request *request)
{
    switch (request->status) {
    case 1:
        model->config->diagIn = 0;
        return 0;
    case 0x11:
        model->config->diagIn = 1;
        return 0;
    default:
        return kFail;
    }
}

uint8_t Dmi(FwModel *model, const Request *request, const FwFault *fault)
{
    // The high digit picks the item and the low digit the operation: 0x29 gets item 2, 0x3A sets
    // item 3. 0x49 would be item 4 and is refused before it can index dmi.
    uint32_t item = request->status >> 4;
    uint32_t operation = request->status & 0xF;
    if (item > 3 || (operation != 0x9 && operation != 0xA) || request->bufferAddress == 0) {
        return kFail;
    }
    char *stored = model->config->dmi[item];
    uint8_t field[kFwDmiSize];
    if (operation == 0x9) {
        FwFillBytes(field, 0, kFwDmiSize);
        FwCopyBytes(field, stored, FwStringLength(stored));
        // Overwrites the entire field, padding included, so the caller receives text without a
        // terminating zero.
        if (HasEffect(fault, kFwFaultNoTerm)) {
            FwFillBytes(field, 'X', kFwDmiSize);
        }
        return WriteMemory(model, request->bufferAddress, field, kFwDmiSize) ? 0 : kFail;
    }
    if (!ReadMemory(model, request->bufferAddress, field, kFwDmiSize)) {
        return kFail;
    }
    uint32_t length = 0;
    // Stopping one short of the field size keeps room for the zero that FwStringLength needs on a
    // later get.
    while (length < kFwDmiSize - 1 && field[length] != 0) {
        length++;
    }
    // The fault's value caps the stored length while the command still reports success: with a
    // value of 5, a longer text keeps its first 5 characters.
    if (HasEffect(fault, kFwFaultShort) && length > fault->value) {
        length = fault->value;
    }
    // Clearing the whole field first removes the tail of a longer previous text and supplies the
    // terminator.
    FwFillBytes(stored, 0, kFwDmiSize);
    FwCopyBytes(stored, field, length);
    return 0;
}

uint8_t Execute(FwModel *model, uint8_t command, Request *request, const FwFault *fault)
{
    switch (command) {
    case 0x20:
        model->channelOpen = true;
        return 0;
    case 0x21:
        return Read(model, request, fault);
    case 0x22:
        return Erase(model, request);
    case 0x23:
        return Write(model, request, fault);
    case 0x24:
        model->channelOpen = false;
        return 0;
    case 0x25:
        return Select(model, request);
    case 0x26:
        return AnswerByte(model, request, model->config->booted == kFwSecondary ? 1 : 0);
    case 0x27:
        return Diag(model, request);
    // Only 0x28 arrives here, because FwPortWrite calls Execute just for 0x20 to 0x28. Widening
    // that range needs a new case.
    default:
        return Dmi(model, request, fault);
    }
}

void Log(FwModel *model, const FwLogEntry *entry)
{
    if (model->log != nullptr) {
        model->log(model->logContext, entry);
    }
}

// Returns 0 so that FwInit can report and fail in one statement. Addresses that do not fit 32 bits
// are described in words, since the cast for the hex output would drop their upper part.
int Refused(char *error, uint32_t errorSize, const char *what, uint64_t address)
{
    FwText text;
    FwTextStart(&text, error, errorSize);
    FwTextString(&text, "physical memory refuses the ");
    FwTextString(&text, what);
    FwTextString(&text, " at ");
    if (address > 0xFFFFFFFFull) {
        FwTextString(&text, "an address above 4 GB");
    } else {
        FwTextHex(&text, (uint32_t)address, 8, true);
    }
    return 0;
}

}  // namespace

// The sum wraps at 32 bits and bytes after the last whole word are ignored. Words 1 and 2 give
// 0xFFFFFFFC; an empty range or a zero sum gives 0xFFFFFFFF.
uint32_t FwChecksum(const uint8_t *data, uint32_t length)
{
    uint32_t sum = 0;
    for (uint32_t i = 0; i + 4 <= length; i += 4) {
        sum += GetU32(data + i);
    }
    return ~sum;
}

// The caller must have set config and memory beforehand. Counters and the erase index start
// afresh, but selected and diagIn keep their config values. When a write is refused, the parts
// already written stay in memory.
int FwInit(FwModel *model, char *error, uint32_t errorSize)
{
    const MachineConfig *config = model->config;
    // Computed even when noHeader suppresses the header, because FwPortWrite still reads its
    // request from here.
    model->requestAddress = kSegmentBase + config->headerOffset + config->requestOffset;
    for (uint32_t i = 0; i < 9; i++) {
        model->commandCounts[i] = 0;
    }
    model->channelOpen = false;
    model->faultedCommands = 0;
    model->nextErase = 0;
    // FindBlock's binary search depends on this order, so a later change to the blocks' addresses
    // or count needs a new FwInit.
    SortBlocksByAddress(model);

    if (!config->noHeader) {
        // The request first: a request_offset below the header's length
        // overlaps it, and the header must stay readable then.
        uint8_t request[kRequestSize];
        FwFillBytes(request, 0, kRequestSize);
        if (!WriteMemory(model, model->requestAddress, request, kRequestSize)) {
            return Refused(error, errorSize, "FlashRequest", model->requestAddress);
        }
        uint8_t header[14];
        FwFillBytes(header, 0, sizeof header);
        FwCopyBytes(header, "$ASF", 4);
        header[4] = (uint8_t)config->requestOffset;
        PutU16(header + 8, config->layoutPointerOffset);
        PutU16(header + 10, config->tableSegment);
        PutU16(header + 12, config->smiPort);
        uint32_t headerAddress = kSegmentBase + config->headerOffset;
        if (!WriteMemory(model, headerAddress, header, sizeof header)) {
            return Refused(error, errorSize, "$ASF header", headerAddress);
        }
    }

    // A segment counts in units of 16 bytes: 0xF000 becomes 0xF0000. The sum stays in 64 bits so
    // that WriteMemory can detect an overflow.
    uint64_t tableBase = (uint64_t)config->tableSegment * 16;
    uint8_t pointer[4];
    // The stored value is relative to the table segment, not a physical address; the layout table
    // is written at tableBase plus this same offset.
    PutU32(pointer, config->layoutOffset);
    if (!WriteMemory(model, tableBase + config->layoutPointerOffset, pointer, 4)) {
        return Refused(error, errorSize, "layout pointer", tableBase + config->layoutPointerOffset);
    }
    uint8_t layout[14];
    FwFillBytes(layout, 0, sizeof layout);
    PutU16(layout + 6, config->tableRomKb);
    PutU16(layout + 10, config->blockTableOffset);
    if (!WriteMemory(model, tableBase + config->layoutOffset, layout, sizeof layout)) {
        return Refused(error, errorSize, "layout table", tableBase + config->layoutOffset);
    }
    uint64_t blockTable = tableBase + config->blockTableOffset;
    uint8_t counts[4];
    PutU16(counts, config->blockCount);
    PutU16(counts + 2, config->bootBlocks);
    if (!WriteMemory(model, blockTable, counts, 4)) {
        return Refused(error, errorSize, "block table", blockTable);
    }
    // Entries of 8 bytes follow the 4 bytes of counts, so entry 2 starts 20 bytes into the table.
    for (uint32_t i = 0; i < config->blockCount; i++) {
        uint8_t entry[8];
        PutU32(entry, config->blocks[i].address);
        PutU32(entry + 4, config->blocks[i].size);
        if (!WriteMemory(model, blockTable + 4 + 8ull * i, entry, 8)) {
            return Refused(error, errorSize, "block table", blockTable + 4 + 8ull * i);
        }
    }
    // Pokes come last so that they can overwrite any part of the header, request or tables laid
    // out above.
    for (uint32_t i = 0; i < config->pokeCount; i++) {
        const FwPoke *poke = &config->pokes[i];
        if (!WriteMemory(model, poke->address, poke->bytes, poke->length)) {
            return Refused(error, errorSize, "poke", poke->address);
        }
    }
    return 1;
}

FwPortResult FwPortWrite(FwModel *model, uint16_t port, uint8_t value)
{
    FwLogEntry entry{};
    // Tested before the SMI port, so this pair resets the machine even if smiPort is also 0x64.
    // Neither the request block nor the fault counters are touched.
    if (port == 0x64 && value == 0xFE) {
        entry.command = value;
        entry.reset = true;
        Log(model, &entry);
        return kFwPortReset;
    }
    if (port != model->config->smiPort) {
        return kFwPortIgnored;
    }
    uint8_t raw[kRequestSize];
    entry.command = value;
    // Taken before the command runs, so a select or diag command is logged with the region that
    // was active before it.
    entry.region = FlashRegion(model);
    if (!ReadMemory(model, model->requestAddress, raw, kRequestSize)) {
        // Without its parameter block the firmware can only log the attempt.
        entry.status = kFail;
        Log(model, &entry);
        return kFwPortCommand;
    }
    Request request{GetU32(raw + kBufferField), GetU32(raw + kAddressField),
                    GetU32(raw + kLengthField), GetU32(raw + kChecksumField), raw[kStatusField]};
    entry.subfunction = request.status;
    entry.address = request.flashAddress;
    entry.length = request.length;

    // Starts as the incoming byte, which is what the log shows for a command outside the range
    // below; nothing is written back for those.
    uint8_t status = request.status;
    if (value >= 0x20 && value <= 0x28) {
        uint32_t index = value - 0x20u;
        // The count rises before the lookup, so the first use of a command is number 1. Commands
        // that later fail are counted too.
        const FwFault *fault = FindFault(model, value, ++model->commandCounts[index]);
        if (fault != nullptr) {
            // The shift binds tighter than the OR: command 0x23 has index 3 and sets 0x0008.
            model->faultedCommands = (uint16_t)(model->faultedCommands | 1u << index);
        }
        if (HasEffect(fault, kFwFaultStatus)) {
            // The forced status replaces the command altogether: Execute is skipped and no region
            // or setting changes.
            status = (uint8_t)fault->value;
        } else {
            uint32_t checksumBefore = request.checksum;
            status = Execute(model, value, &request, fault);
            // Here the command has taken effect, but its result is hidden by writing the incoming
            // status byte back.
            if (HasEffect(fault, kFwFaultNoStatus)) {
                status = request.status;
            }
            if (request.checksum != checksumBefore) {
                uint8_t checksum[4];
                PutU32(checksum, request.checksum);
                WriteMemory(model, model->requestAddress + kChecksumField, checksum, 4);
            }
        }
        WriteMemory(model, model->requestAddress + kStatusField, &status, 1);
    }
    entry.status = status;
    Log(model, &entry);
    return kFwPortCommand;
}

namespace {

// Returns the new end and writes no terminator, so calls can be nested to append piece by piece;
// PutLogLine adds the zero once.
char *PutText(char *p, const char *text)
{
    while (*text != '\0') {
        *p++ = *text++;
    }
    return p;
}

// "0x" and exactly digits hex digits: the log's fields are of fixed width.
char *PutHex(char *p, uint32_t value, uint32_t digits)
{
    static const char kHexDigits[] = "0123456789ABCDEF";
    *p++ = '0';
    *p++ = 'x';
    // Takes four bits at a time from the top, keeping leading zeros: 0x1A with 2 digits shifts by
    // 4 for the 1, then by 0 for the A.
    for (uint32_t i = digits; i > 0; i--) {
        *p++ = kHexDigits[(value >> ((i - 1) * 4)) & 0xF];
    }
    return p;
}

// The fixed text, the hex fields and the longest region name take 83 characters, leaving 7 for the
// command name. A longer name or another field needs a larger value, since PutLogLine checks no
// bounds.
const uint32_t kLongestLogLine = 90;

// The line and its terminator; at most kLongestLogLine characters.
char *PutLogLine(const FwLogEntry *entry, char *line)
{
    static const char *const kRegionNames[kFwRegionCount] = {"primary", "secondary", "diag"};
    char *p = PutHex(PutText(line, "cmd="), entry->command, 2);
    if (entry->reset) {
        p = PutText(p, " name=reset port=0x64");
    } else {
        p = PutText(PutText(p, " name="), FwCommandName(entry->command));
        p = PutHex(PutText(p, " sub="), entry->subfunction, 2);
        p = PutHex(PutText(p, " addr="), entry->address, 8);
        p = PutHex(PutText(p, " len="), entry->length, 8);
        p = PutHex(PutText(p, " status="), entry->status, 2);
        // The comparison keeps an unknown region number from indexing past the name table.
        p = PutText(PutText(p, " region="),
                    entry->region < kFwRegionCount ? kRegionNames[entry->region] : "?");
    }
    *p = '\0';
    return p;
}

}  // namespace

// Returns the length after any cut, not the length the full line would have had. A size of 0
// writes nothing, not even a terminator.
uint32_t FwFormatLogEntry(const FwLogEntry *entry, char *line, uint32_t size)
{
    // Straight into line when it holds the longest line; else built whole
    // and cut to fit.
    if (size > kLongestLogLine) {
        return (uint32_t)(PutLogLine(entry, line) - line);
    }
    if (size == 0) {
        return 0;
    }
    char whole[kLongestLogLine + 1];
    uint32_t length = (uint32_t)(PutLogLine(entry, whole) - whole);
    // One byte is kept for the terminator, so a size of 10 yields at most 9 characters.
    if (length > size - 1) {
        length = size - 1;
    }
    FwCopyBytes(line, whole, length);
    line[length] = '\0';
    return length;
}

int FwBootBlockArea(const MachineConfig *config, uint32_t *offset, uint32_t *length)
{
    // Besides refusing an empty area, this keeps the subtraction below from wrapping. On failure
    // the outputs are left unset.
    if (config->bootBlocks == 0 || config->bootBlocks > config->blockCount) {
        return 0;
    }
    // The boot blocks are the last table entries: with 19 blocks of which 4 are boot blocks, they
    // start at index 15.
    uint32_t first = config->blockCount - config->bootBlocks;
    uint64_t total = 0;
    for (uint32_t i = first; i < config->blockCount; i++) {
        total += config->blocks[i].size;
    }
    uint32_t base = FwRomBase(config);
    uint32_t start = config->blocks[first].address;
    // Comparing with base first keeps start - base from wrapping. Only the first boot block's
    // address is used, so the area is taken as contiguous from there.
    if (start < base || (uint64_t)(start - base) + total > FwRomSize(config)) {
        return 0;
    }
    *offset = start - base;
    *length = (uint32_t)total;
    return 1;
}

namespace {

// The ranges are half-open, so ones that merely touch do not overlap: a word at 4 is clear of a
// range covering 0 to 3.
bool Overlaps(uint64_t at, uint64_t length, uint64_t offset, uint64_t rangeLength)
{
    return at < offset + rangeLength && offset < at + length;
}

}  // namespace

int FwBalanceBootBlockAvoiding(const MachineConfig *config, uint8_t *image, const FwRange *keep,
                               uint32_t keepCount, uint32_t *fixedOffset)
{
    uint32_t offset = 0;
    uint32_t length = 0;
    if (!FwBootBlockArea(config, &offset, &length)) {
        return 0;
    }
    uint32_t romSize = FwRomSize(config);
    uint64_t idStart = romSize >= 32 ? romSize - 32 : 0;
    uint32_t words = length / 4;
    // The value words means that no usable word has been found yet; the search loop stops as soon
    // as fix differs from it.
    uint32_t fix = words;
    for (uint32_t w = 0; w < words && fix == words; w++) {
        uint64_t at = (uint64_t)offset + 4ull * w;
        bool free = !Overlaps(at, 4, idStart, 8);
        for (uint32_t k = 0; k < keepCount && free; k++) {
            free = !Overlaps(at, 4, keep[k].offset, keep[k].length);
        }
        if (free) {
            fix = w;
        }
    }
    // Returns before the image is modified, so a failed call leaves it as it was.
    if (fix == words) {
        return 0;
    }
    uint32_t sum = 0;
    for (uint32_t w = 0; w < words; w++) {
        // The chosen word is left out of the sum, so its old content does not matter and repeating
        // the call gives the same image.
        if (w != fix) {
            sum += GetU32(image + offset + 4 * w);
        }
    }
    // The word becomes the negated sum modulo 2^32: if the others add up to 0x10 it is 0xFFFFFFF0,
    // and the total wraps to 0.
    PutU32(image + offset + 4 * fix, 0u - sum);
    *fixedOffset = offset + 4 * fix;
    return 1;
}

int FwBalanceBootBlock(const MachineConfig *config, uint8_t *image)
{
    uint32_t fixedOffset = 0;
    return FwBalanceBootBlockAvoiding(config, image, nullptr, 0, &fixedOffset);
}

void FwFillPattern(const MachineConfig *config, uint8_t *image)
{
    uint32_t size = FwRomSize(config);
    // Bytes 0 and 1 are 0x5A and 0x7F. Since 37 * 1024 is a multiple of 256, the product repeats
    // in each kilobyte, and only the i >> 10 term makes byte 1024 differ, as 0x5B.
    for (uint32_t i = 0; i < size; i++) {
        // Varies within and between kilobytes, so misplaced chunks show.
        image[i] = (uint8_t)((i * 37u) ^ (i >> 10) ^ 0x5A);
    }
}

// The order matters: balancing must come last because it sums what the pattern and the ROM ID left
// in the boot-block area. Changing that area afterwards makes another balancing call necessary.
void FwMakeValidImage(const MachineConfig *config, uint8_t *image, const char romId[8])
{
    uint32_t size = FwRomSize(config);
    FwFillPattern(config, image);
    // An image shorter than 32 bytes gets no ID, as size - 32 would wrap.
    if (size >= 32) {
        FwCopyBytes(image + size - 32, romId, 8);
    }
    FwBalanceBootBlock(config, image);
}
