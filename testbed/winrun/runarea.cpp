/*
 * Lays a machine out in one shared file mapping and reads it back after the run. CreateRunArea
 * fixes the layout: a header page, then the configuration, the regions, the command records and
 * the request records, each from a page boundary. TakeRunArea and WriteRequestLog find their data
 * through the offsets in that header, so they must come before CloseRunArea. CheckMachineFits
 * needs no area: it starts the firmware model on scratch memory to see whether the machine can be
 * laid out.
 */
#include "testbed/winrun/runarea.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "testbed/windrv/requests.h"

namespace {

const uint32_t kPage = 4096;

// Rounds up to a whole page: 4096 stays, 4097 becomes 8192. The sum is taken in 64 bits, but
// offsets are stored in 32, so a layout has to stay below 4 GB.
uint32_t PageAlign(uint64_t value)
{
    return (uint32_t)((value + kPage - 1) & ~(uint64_t)(kPage - 1));
}

// Enough records for the longest run: every kilobyte read, erased,
// written and verified in each region, and the requests around them.
uint32_t RecordCapacity(const MachineConfig *config)
{
    // For example, 512 KB with 11 blocks gives 8192 + 88 + 4096 = 12376 records, used for each of
    // the two tables.
    return 16 * config->romKb + 8 * config->blockCount + 4096;
}

struct ScratchMemory {
    uint8_t *bytes;
};

// The length is compared with the room left, not added to the address, since that sum could wrap
// in 32 bits. Four bytes before the end, a length of 4 passes and 8 is refused.
int ScratchRead(void *context, uint32_t address, void *destination, uint32_t length)
{
    if (address > kAreaPhysSize || length > kAreaPhysSize - address)
        return 0;
    memcpy(destination, ((ScratchMemory *)context)->bytes + address, length);
    return 1;
}

// A write that would cross the end is refused whole, with nothing copied, and the model gets the
// 0.
int ScratchWrite(void *context, uint32_t address, const void *source, uint32_t length)
{
    if (address > kAreaPhysSize || length > kAreaPhysSize - address)
        return 0;
    memcpy(((ScratchMemory *)context)->bytes + address, source, length);
    return 1;
}

// The kind is read from the mapped area, so a value outside the list still gets a name and keeps
// its line in the log.
const char *KindName(uint32_t kind)
{
    switch (kind) {
    case kRequestLoad:
        return "load";
    case kRequestOpen:
        return "open";
    case kRequestControl:
        return "control";
    case kRequestClose:
        return "close";
    case kRequestUnload:
        return "unload";
    default:
        return "unknown";
    }
}

void WriteHex(FILE *out, const uint8_t *bytes, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++)
        fprintf(out, "%02X", bytes[i]);
}

}  // namespace

int CheckMachineFits(const MachineDir *machine, char *error, size_t errorSize)
{
    // The model writes its tables into this copy only; the regions stay
    // untouched because nothing is written to a port.
    static MachineConfig config;
    // Copied anew on each call, since the static object still holds what the last check wrote.
    // Calls must not overlap for the same reason.
    config = *machine->config;
    ScratchMemory scratch = {(uint8_t *)calloc(1, kAreaPhysSize)};
    if (!scratch.bytes) {
        snprintf(error, errorSize, "out of memory");
        return 0;
    }
    FwModel model = {};
    model.config = &config;
    // These are the machine's own regions, not copies.
    for (uint32_t region = 0; region < kFwRegionCount; region++)
        model.regions[region] = machine->regions[region];
    model.memory = {&scratch, ScratchRead, ScratchWrite};
    char reason[256];
    int fits = FwInit(&model, reason, sizeof reason);
    free(scratch.bytes);
    if (!fits)
        snprintf(error, errorSize, "%s: %s", machine->directory, reason);
    return fits;
}

int CreateRunArea(RunArea *area, const char *path, const MachineDir *machine, uint32_t runId,
                  char *error, size_t errorSize)
{
    // Cleared first, so that CloseRunArea does nothing after a failure here.
    area->header = nullptr;
    area->size = 0;
    // Built on the stack because the file's size is known only once every offset is. The zeroed
    // fields start both record counts at 0. The header has to fit into the one page before
    // configOffset.
    WinAreaHeader header = {};
    memcpy(header.magic, KTQI_AREA_MAGIC, sizeof header.magic);
    header.version = kAreaVersion;
    header.runId = runId;
    header.configOffset = kPage;
    header.configSize = sizeof(MachineConfig);
    uint64_t offset = PageAlign(kPage + sizeof(MachineConfig));
    // With a configuration of at most one page and a romSize of 0x80000, the regions start at
    // 0x2000, 0x82000 and so on.
    for (uint32_t region = 0; region < kFwRegionCount; region++) {
        header.regionOffset[region] = (uint32_t)offset;
        offset = PageAlign(offset + machine->romSize);
    }
    header.romSize = machine->romSize;
    header.commandOffset = (uint32_t)offset;
    header.commandCapacity = RecordCapacity(machine->config);
    offset = PageAlign(offset + (uint64_t)header.commandCapacity * sizeof(WinCommandRecord));
    header.requestOffset = (uint32_t)offset;
    header.requestCapacity = RecordCapacity(machine->config);
    offset = PageAlign(offset + (uint64_t)header.requestCapacity * sizeof(WinRequestRecord));
    header.totalSize = (uint32_t)offset;

    // Truncating and then extending the file leaves it all zeros, so the record tables need no
    // clearing. A failure after the open leaves the file at path.
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, (off_t)offset) != 0) {
        snprintf(error, errorSize, "%s: %s", path, strerror(errno));
        if (fd >= 0)
            close(fd);
        return 0;
    }
    void *map = mmap(nullptr, (size_t)offset, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping stays valid without the descriptor.
    close(fd);
    if (map == MAP_FAILED) {
        snprintf(error, errorSize, "%s: %s", path, strerror(errno));
        return 0;
    }
    uint8_t *bytes = (uint8_t *)map;
    memcpy(bytes, &header, sizeof header);
    memcpy(bytes + header.configOffset, machine->config, sizeof(MachineConfig));
    for (uint32_t region = 0; region < kFwRegionCount; region++)
        memcpy(bytes + header.regionOffset[region], machine->regions[region], machine->romSize);
    area->header = (WinAreaHeader *)map;
    area->size = (size_t)offset;
    return 1;
}

// The machine must have the romSize the area was created with, as the copies use the machine's
// value and the area's offsets.
void TakeRunArea(const RunArea *area, MachineDir *machine)
{
    const uint8_t *bytes = (const uint8_t *)area->header;
    const WinAreaHeader *header = area->header;
    for (uint32_t region = 0; region < kFwRegionCount; region++)
        memcpy(machine->regions[region], bytes + header->regionOffset[region], machine->romSize);
    memcpy(machine->config, bytes + header->configOffset, sizeof(MachineConfig));
    const WinCommandRecord *records = (const WinCommandRecord *)(bytes + header->commandOffset);
    uint32_t count = header->commandCount;
    // The count can exceed the table, so only records that have a slot are read.
    if (count > header->commandCapacity)
        count = header->commandCapacity;
    for (uint32_t i = 0; i < count; i++) {
        FwLogEntry entry = {};
        entry.command = records[i].command;
        entry.subfunction = records[i].subfunction;
        entry.status = records[i].status;
        entry.region = records[i].region;
        entry.address = records[i].address;
        entry.length = records[i].length;
        entry.reset = records[i].reset != 0;
        LogMachineCommand(machine, &entry);
    }
}

uint32_t WriteRequestLog(const RunArea *area, FILE *out)
{
    const WinAreaHeader *header = area->header;
    const WinRequestRecord *records =
        (const WinRequestRecord *)((const uint8_t *)header + header->requestOffset);
    uint32_t count = header->requestCount;
    if (count > header->requestCapacity)
        count = header->requestCapacity;
    for (uint32_t i = 0; i < count; i++) {
        const WinRequestRecord *record = &records[i];
        fprintf(out, "%s pid=%u status=0x%08X", KindName(record->kind), record->process,
                record->status);
        if (record->kind == kRequestControl) {
            // Only the hex dumps are capped at kAreaMaxRequestBytes; in= and returned= print the
            // full lengths, so they can exceed the bytes shown.
            uint32_t shown =
                record->inLength < kAreaMaxRequestBytes ? record->inLength : kAreaMaxRequestBytes;
            uint32_t back =
                record->returned < kAreaMaxRequestBytes ? record->returned : kAreaMaxRequestBytes;
            fprintf(out, " code=0x%08X in=%u out=%u returned=%u input=", record->code,
                    record->inLength, record->outLength, record->returned);
            WriteHex(out, record->input, shown);
            fprintf(out, " output=");
            WriteHex(out, record->output, back);
        }
        fputc('\n', out);
    }
    // With room for 12376 records and a count of 12400, this returns 24.
    return header->requestCount - count;
}

// Reads through the mapping, so the area must still be open.
int AreaSawReset(const RunArea *area)
{
    return area->header->reset != 0;
}

// A second call does nothing. The file itself stays; removing it is up to the caller.
void CloseRunArea(RunArea *area)
{
    if (area->header)
        munmap(area->header, area->size);
    area->header = nullptr;
    area->size = 0;
}
