/*
 * Loads a machine directory into memory, lets the firmware model run on it one port write at a
 * time, and writes the results back. Loading parses configuration and state, fills the regions,
 * reserves and clears the table window, and then initialises the model with callbacks that lead
 * back to the same ServedMachine. Port writes go to the model, whose log callback records commands
 * and sets the flags that saving reads. The caller sets volume before loading and starts from a
 * zeroed structure, since loading first unloads whatever the structure describes. Unloading does
 * not save.
 */
#include "testbed/efi/servedmachine.h"

#include "testbed/efi/volumefiles.h"
#include "testbed/firmware/fwtext.h"

namespace {

const char *const kRegionFiles[kFwRegionCount] = {"primary.rom", "secondary.rom", "diag.rom"};
const uint32_t kStateTextSize = 4096;
const uint32_t kPathSize = 300;
const uint8_t kEraseCommand = 0x22;
const uint8_t kWriteCommand = 0x23;
const uint8_t kCloseCommand = 0x24;

// The model may touch conventional memory (the program's communication
// buffer lies there) and the legacy area that OpenLegacyRam made RAM; page
// 0, the video window and everything the firmware owns above 1 MB stay out
// of reach, so a wild address fails the command instead of corrupting the
// firmware.
bool Reachable(uint32_t address, uint32_t length)
{
    // The sum is 64 bits wide so that it cannot wrap: 0xFFFFFFF0 plus 0x20 would become 0x10 in 32
    // bits and pass the first test. A range must lie wholly in one window, so 0x20 bytes at
    // 0x9FFF0 are refused.
    uint64_t end = (uint64_t)address + length;
    return (address >= 0x1000 && end <= 0xA0000) || (address >= 0xC0000 && end <= 0x100000);
}

int ReadPhysical(void *, uint32_t address, void *destination, uint32_t length)
{
    if (!Reachable(address, length)) {
        return 0;
    }
    CopyMem(destination, (void *)(UINTN)address, length);
    return 1;
}

int WritePhysical(void *, uint32_t address, const void *source, uint32_t length)
{
    if (!Reachable(address, length)) {
        return 0;
    }
    void *target = (void *)(UINTN)address;
    CopyMem(target, (void *)source, length);
    // Reads the bytes back, because a write to memory that is not writable RAM can vanish without
    // any error.
    return CompareMem(target, (void *)source, length) == 0;
}

// "name: what", or what alone for the directory as a whole.
void Message(char *error, uint32_t errorSize, const char *name, const char *what)
{
    FwText text;
    FwTextStart(&text, error, errorSize);
    if (name != nullptr) {
        FwTextString(&text, name);
        FwTextString(&text, ": ");
    }
    FwTextString(&text, what);
}

void AppendLog(ServedMachine *machine, const char *line, uint32_t length)
{
    // The extra byte is for the newline. Lines come from LogCommand's 160-byte buffer, so the
    // first 65536 bytes or one doubling makes room. When the allocation fails the old log stays
    // intact, this line is dropped, and logFull makes the next save report it.
    if (machine->logLength + length + 1 > machine->logCapacity) {
        uint32_t capacity = machine->logCapacity == 0 ? 65536 : machine->logCapacity * 2;
        char *grown = (char *)AllocatePool(capacity);
        if (grown == nullptr) {
            machine->logFull = true;
            return;
        }
        if (machine->log != nullptr) {
            CopyMem(grown, machine->log, machine->logLength);
            FreePool(machine->log);
        }
        machine->log = grown;
        machine->logCapacity = capacity;
    }
    CopyMem(machine->log + machine->logLength, (char *)line, length);
    machine->logLength += length;
    machine->log[machine->logLength++] = '\n';
}

void LogCommand(void *context, const FwLogEntry *entry)
{
    ServedMachine *machine = (ServedMachine *)context;
    char line[160];
    uint32_t length = FwFormatLogEntry(entry, line, sizeof line);
    AppendLog(machine, line, length);
    machine->changed = true;
    if (entry->reset) {
        return;
    }
    if ((entry->command == kEraseCommand || entry->command == kWriteCommand) &&
        entry->region < kFwRegionCount) {
        machine->regionChanged[entry->region] = true;
    }
    if (entry->command == kCloseCommand) {
        machine->closed = true;
    }
}

int ParseFile(ServedMachine *machine, const char *name, bool isState, char *error,
              uint32_t errorSize)
{
    CHAR16 path[kPathSize];
    JoinPath(path, kPathSize, machine->directory, name);
    uint8_t *text = nullptr;
    uint32_t length = 0;
    FileReadResult read = ReadWholeFile(machine->volume, path, &text, &length);
    // A missing file is no error: the values already in config stand, so a directory without a
    // state file starts from machine.conf and the defaults.
    if (read == kFileMissing) {
        return 1;
    }
    if (read == kFileFailed) {
        Message(error, errorSize, name, "cannot be read");
        return 0;
    }
    int parsed =
        ParseMachineText(machine->config, name, (char *)text, length, isState, error, errorSize);
    FreePool(text);
    return parsed;
}

int LoadRegion(ServedMachine *machine, uint8_t region, char *error, uint32_t errorSize)
{
    const char *name = kRegionFiles[region];
    CHAR16 path[kPathSize];
    JoinPath(path, kPathSize, machine->directory, name);
    uint32_t length = 0;
    // The file is read only when its size equals romSize. With any other size the call still
    // succeeds but leaves the region untouched, and the length check below rejects it.
    FileReadResult read =
        ReadFileInto(machine->volume, path, machine->regions[region], machine->romSize, &length);
    if (read == kFileMissing) {
        // The firmware's own fill: the library's goes byte by byte, which
        // costs an emulated 16 MB region a good part of a second.
        uefi_call_wrapper(BS->SetMem, 3, machine->regions[region], (UINTN)machine->romSize,
                          (UINT8)0xFF);
        return 1;
    }
    if (read == kFileFailed) {
        Message(error, errorSize, name, "cannot be read");
        return 0;
    }
    machine->regionFile[region] = true;
    if (length != machine->romSize) {
        FwText text;
        FwTextStart(&text, error, errorSize);
        FwTextString(&text, name);
        FwTextString(&text, ": holds ");
        FwTextDecimal(&text, length);
        FwTextString(&text, " bytes, the ROM has ");
        FwTextDecimal(&text, machine->romSize);
        return 0;
    }
    return 1;
}

int WriteFile(ServedMachine *machine, const char *name, const void *data, uint32_t length,
              char *error, uint32_t errorSize)
{
    CHAR16 path[kPathSize];
    JoinPath(path, kPathSize, machine->directory, name);
    if (!WriteWholeFile(machine->volume, path, data, length)) {
        Message(error, errorSize, name, "cannot be written");
        return 0;
    }
    return 1;
}

// The regions stay allocated for the next run of the boot: the firmware
// clears what is freed, which costs a 16 MB machine half a second a run.
bool ReserveRegions(ServedMachine *machine, char *error, uint32_t errorSize)
{
    // The buffers only grow: after a 16 MB machine, an 8 MB one reuses them and fills the first 8
    // MB.
    if (machine->romSize <= machine->regionCapacity) {
        return true;
    }
    for (uint8_t i = 0; i < kFwRegionCount; i++) {
        if (machine->regions[i] != nullptr) {
            FreePool(machine->regions[i]);
            machine->regions[i] = nullptr;
        }
    }
    // Stays zero until all regions are allocated, so after a failure partway the next call frees
    // the ones that succeeded and starts again.
    machine->regionCapacity = 0;
    for (uint8_t i = 0; i < kFwRegionCount; i++) {
        machine->regions[i] = (uint8_t *)AllocatePool(machine->romSize);
        if (machine->regions[i] == nullptr) {
            Message(error, errorSize, kRegionFiles[i], "out of memory");
            return false;
        }
    }
    machine->regionCapacity = machine->romSize;
    return true;
}

// Leaves regions and regionCapacity alone, so that ReserveRegions can reuse the buffers in the
// next load.
void FreeMemory(ServedMachine *machine)
{
    if (machine->config != nullptr) {
        FreePool(machine->config);
        machine->config = nullptr;
    }
    if (machine->log != nullptr) {
        FreePool(machine->log);
        machine->log = nullptr;
    }
    machine->logLength = 0;
    machine->logCapacity = 0;
    machine->logFull = false;
    for (uint8_t i = 0; i < kFwRegionCount; i++) {
        machine->regionFile[i] = false;
        machine->regionChanged[i] = false;
    }
}

bool IsErased(const uint8_t *region, uint32_t length)
{
    for (uint32_t i = 0; i < length; i++) {
        if (region[i] != 0xFF) {
            return false;
        }
    }
    return true;
}

// Undoes a partial load from any step: unloading checks laidOut and the pointers, so it releases
// just what was set up.
int Fail(ServedMachine *machine)
{
    UnloadServedMachine(machine);
    return 0;
}

}  // namespace

int LoadServedMachine(ServedMachine *machine, const CHAR16 *directory, char *error,
                      uint32_t errorSize)
{
    UnloadServedMachine(machine);
    const UINTN capacity = sizeof machine->directory / sizeof machine->directory[0];
    UINTN n = 0;
    for (; directory[n] != 0 && n + 1 < capacity; n++) {
        machine->directory[n] = directory[n];
    }
    machine->directory[n] = 0;
    if (!DirectoryExists(machine->volume, machine->directory)) {
        Message(error, errorSize, nullptr, "not a machine directory");
        return Fail(machine);
    }
    machine->config = (MachineConfig *)AllocateZeroPool(sizeof(MachineConfig));
    if (machine->config == nullptr) {
        Message(error, errorSize, "machine.conf", "out of memory");
        return Fail(machine);
    }
    MachineDefaults(machine->config);
    // The state is parsed after machine.conf into the same config, which is finished only when
    // both have been taken in; the ROM size is derived after that.
    if (!ParseFile(machine, "machine.conf", false, error, errorSize) ||
        !ParseFile(machine, "state", true, error, errorSize) ||
        !FinishMachineConfig(machine->config, error, errorSize)) {
        return Fail(machine);
    }
    machine->romSize = FwRomSize(machine->config);
    if (!ReserveRegions(machine, error, errorSize)) {
        return Fail(machine);
    }
    for (uint8_t i = 0; i < kFwRegionCount; i++) {
        if (!LoadRegion(machine, i, error, errorSize)) {
            return Fail(machine);
        }
    }
    if (!ReserveTableWindow(machine->config->tableSegment, &machine->tableWindow)) {
        Message(error, errorSize, "machine.conf",
                "the table segment's memory is taken by the firmware");
        return Fail(machine);
    }
    machine->tableSegment = machine->config->tableSegment;
    // Set before the steps that can still fail, so that Fail gives the reserved pages back if
    // FwInit refuses the machine.
    machine->laidOut = true;
    ClearLegacyWindows(machine->tableSegment);

    FwModel *model = &machine->model;
    SetMem(model, sizeof *model, 0);
    // The model borrows config and the region buffers. Unloading frees config, after which the
    // cleared loaded flag keeps ServePortWrite away from the model.
    model->config = machine->config;
    for (uint8_t i = 0; i < kFwRegionCount; i++) {
        model->regions[i] = machine->regions[i];
    }
    model->memory.context = machine;
    model->memory.read = ReadPhysical;
    model->memory.write = WritePhysical;
    model->log = LogCommand;
    model->logContext = machine;
    if (!FwInit(model, error, errorSize)) {
        return Fail(machine);
    }
    machine->loaded = true;
    // A run that sends no command still leaves its state and an empty log.
    machine->changed = true;
    return 1;
}

int SaveServedMachine(ServedMachine *machine, char *error, uint32_t errorSize)
{
    if (!machine->loaded || !machine->changed) {
        return 1;
    }
    // Each region file costs the FAT driver, and the host the copy back,
    // as much as the rest of a run.
    for (uint8_t i = 0; i < kFwRegionCount; i++) {
        // A region without a file that is still all 0xFF is skipped, because LoadRegion produces
        // the same contents from a missing file. Its changed flag stays set, so a later save looks
        // again.
        if (!machine->regionChanged[i] ||
            (!machine->regionFile[i] && IsErased(machine->regions[i], machine->romSize))) {
            continue;
        }
        if (!WriteFile(machine, kRegionFiles[i], machine->regions[i], machine->romSize, error,
                       errorSize)) {
            return 0;
        }
        machine->regionFile[i] = true;
        // Cleared one by one as each write succeeds, so a save repeated after a failure skips the
        // regions already written.
        machine->regionChanged[i] = false;
    }
    char state[kStateTextSize];
    uint32_t length = FormatMachineState(machine->config, state, sizeof state);
    if (!WriteFile(machine, "state", state, length, error, errorSize) ||
        !WriteFile(machine, "commands.log", machine->log != nullptr ? machine->log : "",
                   machine->logLength, error, errorSize)) {
        return 0;
    }
    // Checked after the files are written, so the lines that were kept reach the volume. The
    // changed flag stays set, and each later save fails too until an unload resets logFull.
    if (machine->logFull) {
        Message(error, errorSize, "commands.log", "out of memory, lines are missing");
        return 0;
    }
    machine->changed = false;
    return 1;
}

void UnloadServedMachine(ServedMachine *machine)
{
    // tableSegment and tableWindow describe a live layout only while laidOut is set, so a second
    // unload in a row has nothing to release.
    if (machine->laidOut) {
        ClearLegacyWindows(machine->tableSegment);
        ReleaseTableWindow(&machine->tableWindow);
        machine->laidOut = false;
    }
    FreeMemory(machine);
    machine->loaded = false;
    machine->changed = false;
    machine->closed = false;
    machine->saveFailed = false;
}

FwPortResult ServePortWrite(ServedMachine *machine, uint16_t port, uint8_t value)
{
    if (!machine->loaded) {
        return kFwPortIgnored;
    }
    // LogCommand sets this again if the write completes a close command, so the flag speaks for
    // this write alone.
    machine->closed = false;
    return FwPortWrite(&machine->model, port, value);
}
