#include "testbed/host/machinedir.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

const char kDefaultRomId[8] = {'K', 'T', 'Q', 'I', '0', '1', '2', '5'};

namespace {

const char *const kRegionFiles[kFwRegionCount] = {"primary.rom", "secondary.rom", "diag.rom"};

// Large enough for any state text: six lines of escaped 127-byte values.
const size_t kStateTextSize = 4096;

std::string PathOf(const MachineDir *machine, const char *name) {
    return std::string(machine->directory) + "/" + name;
}

int Refuse(char *error, size_t errorSize, const std::string &path, const char *what) {
    snprintf(error, errorSize, "%s: %s", path.c_str(), what);
    return 0;
}

int RefuseErrno(char *error, size_t errorSize, const std::string &path) {
    return Refuse(error, errorSize, path, strerror(errno));
}

// Reads a whole file. 1 read, 0 missing, -1 other failure (errno set).
int ReadWholeFile(const std::string &path, std::string *contents) {
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return errno == ENOENT ? 0 : -1;
    }
    contents->clear();
    char chunk[65536];
    size_t got = 0;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) {
        contents->append(chunk, got);
    }
    int failed = ferror(file);
    fclose(file);
    return failed ? -1 : 1;
}

int WriteWholeFile(const std::string &path, const void *data, size_t length, char *error,
                   size_t errorSize) {
    FILE *file = fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return RefuseErrno(error, errorSize, path);
    }
    bool written = fwrite(data, 1, length, file) == length;
    if (fclose(file) != 0 || !written) {
        return RefuseErrno(error, errorSize, path);
    }
    return 1;
}

int ParseFile(MachineDir *machine, const char *name, bool isState, char *error,
              size_t errorSize) {
    std::string path = PathOf(machine, name);
    std::string text;
    int found = ReadWholeFile(path, &text);
    if (found < 0) {
        return RefuseErrno(error, errorSize, path);
    }
    if (found == 0) {
        return 1;
    }
    if (text.size() > 0xFFFFFFFFu) {
        return Refuse(error, errorSize, path, "too large");
    }
    return ParseMachineText(machine->config, path.c_str(), text.data(), (uint32_t)text.size(),
                            isState, error, (uint32_t)errorSize);
}

// Allocates the configuration and the regions, all erased.
int Allocate(MachineDir *machine, char *error, size_t errorSize) {
    machine->romSize = FwRomSize(machine->config);
    for (uint8_t i = 0; i < kFwRegionCount; i++) {
        machine->regions[i] = (uint8_t *)malloc(machine->romSize);
        if (machine->regions[i] == nullptr) {
            snprintf(error, errorSize, "out of memory for a %lu-byte region",
                     (unsigned long)machine->romSize);
            return 0;
        }
        memset(machine->regions[i], 0xFF, machine->romSize);
    }
    return 1;
}

void Clear(MachineDir *machine) {
    machine->directory[0] = '\0';
    machine->config = nullptr;
    for (uint8_t i = 0; i < kFwRegionCount; i++) {
        machine->regions[i] = nullptr;
    }
    machine->romSize = 0;
    machine->commandLog = nullptr;
}

int NewConfig(MachineDir *machine, char *error, size_t errorSize) {
    machine->config = (MachineConfig *)calloc(1, sizeof(MachineConfig));
    if (machine->config == nullptr) {
        snprintf(error, errorSize, "out of memory for the machine description");
        return 0;
    }
    MachineDefaults(machine->config);
    return 1;
}

int Fail(MachineDir *machine) {
    FreeMachineDir(machine);
    return 0;
}

}  // namespace

const char *RegionFileName(uint8_t region) {
    return region < kFwRegionCount ? kRegionFiles[region] : "?";
}

int LoadMachineDir(MachineDir *machine, const char *directory, char *error, size_t errorSize) {
    Clear(machine);
    struct stat info;
    if (stat(directory, &info) != 0 || !S_ISDIR(info.st_mode)) {
        snprintf(error, errorSize, "%s: not a machine directory", directory);
        return 0;
    }
    if (strlen(directory) >= sizeof machine->directory) {
        snprintf(error, errorSize, "%s: name too long", directory);
        return 0;
    }
    strcpy(machine->directory, directory);
    if (!NewConfig(machine, error, errorSize) ||
        !ParseFile(machine, "machine.conf", false, error, errorSize) ||
        !ParseFile(machine, "state", true, error, errorSize) ||
        !FinishMachineConfig(machine->config, error, (uint32_t)errorSize) ||
        !Allocate(machine, error, errorSize)) {
        return Fail(machine);
    }
    for (uint8_t i = 0; i < kFwRegionCount; i++) {
        std::string path = PathOf(machine, kRegionFiles[i]);
        std::string contents;
        int found = ReadWholeFile(path, &contents);
        if (found < 0) {
            RefuseErrno(error, errorSize, path);
            return Fail(machine);
        }
        if (found == 0) {
            continue;
        }
        if (contents.size() != machine->romSize) {
            snprintf(error, errorSize, "%s: holds %lu bytes, the ROM has %lu", path.c_str(),
                     (unsigned long)contents.size(), (unsigned long)machine->romSize);
            return Fail(machine);
        }
        memcpy(machine->regions[i], contents.data(), machine->romSize);
    }
    return 1;
}

int LoadDefaultMachine(MachineDir *machine, char *error, size_t errorSize) {
    Clear(machine);
    if (!NewConfig(machine, error, errorSize) ||
        !FinishMachineConfig(machine->config, error, (uint32_t)errorSize) ||
        !Allocate(machine, error, errorSize)) {
        return Fail(machine);
    }
    FwMakeValidImage(machine->config, machine->regions[kFwPrimary], kDefaultRomId);
    return 1;
}

int OpenCommandLog(MachineDir *machine, char *error, size_t errorSize) {
    if (machine->directory[0] == '\0') {
        return 1;
    }
    std::string path = PathOf(machine, "commands.log");
    machine->commandLog = fopen(path.c_str(), "w");
    if (machine->commandLog == nullptr) {
        return RefuseErrno(error, errorSize, path);
    }
    return 1;
}

void LogMachineCommand(void *context, const FwLogEntry *entry) {
    MachineDir *machine = (MachineDir *)context;
    if (machine->commandLog == nullptr) {
        return;
    }
    char line[160];
    FwFormatLogEntry(entry, line, sizeof line);
    fputs(line, machine->commandLog);
    fputc('\n', machine->commandLog);
}

int SaveMachineDir(MachineDir *machine, char *error, size_t errorSize) {
    if (machine->directory[0] == '\0') {
        return 1;
    }
    if (machine->commandLog != nullptr) {
        FILE *log = machine->commandLog;
        machine->commandLog = nullptr;
        if (fclose(log) != 0) {
            return RefuseErrno(error, errorSize, PathOf(machine, "commands.log"));
        }
    }
    for (uint8_t i = 0; i < kFwRegionCount; i++) {
        if (!WriteWholeFile(PathOf(machine, kRegionFiles[i]), machine->regions[i],
                            machine->romSize, error, errorSize)) {
            return 0;
        }
    }
    char state[kStateTextSize];
    uint32_t length = FormatMachineState(machine->config, state, sizeof state);
    return WriteWholeFile(PathOf(machine, "state"), state, length, error, errorSize);
}

void FreeMachineDir(MachineDir *machine) {
    if (machine->commandLog != nullptr) {
        fclose(machine->commandLog);
    }
    for (uint8_t i = 0; i < kFwRegionCount; i++) {
        free(machine->regions[i]);
    }
    free(machine->config);
    Clear(machine);
}
