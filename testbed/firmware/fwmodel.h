// The firmware side of the flash interface: lays the "$ASF" header, the
// FlashRequest block and the flash tables out in physical memory and carries
// out the commands written to the SMI port on three flash regions with NOR
// behaviour. Freestanding: it reaches physical memory only through FwMemory,
// so the same code runs in-process, under the ptrace runner and in the EFI
// test driver.
#ifndef KTQI_TESTBED_FWMODEL_H
#define KTQI_TESTBED_FWMODEL_H

#include <stdint.h>

#include "testbed/firmware/machine.h"

// Physical memory as the host provides it. Each call returns 1 when every
// byte of the range is backed, else 0 (and then moves nothing).
struct FwMemory {
    void *context;
    int (*read)(void *context, uint32_t address, void *destination, uint32_t length);
    int (*write)(void *context, uint32_t address, const void *source, uint32_t length);
};

// One handled command, as commands.log shows it.
struct FwLogEntry {
    uint8_t command;
    uint8_t subfunction;   // status byte on the way in
    uint32_t address;      // flashAddress
    uint32_t length;
    uint8_t status;        // status byte on the way out
    uint8_t region;        // FwRegion the command addressed
    bool reset;            // 0xFE to port 0x64 instead of a command
};

struct FwModel {
    MachineConfig *config;            // the machine, and its state as it changes
    uint8_t *regions[kFwRegionCount]; // romKb * 1024 bytes each, owned by the host
    FwMemory memory;
    void (*log)(void *context, const FwLogEntry *entry);
    void *logContext;
    uint32_t requestAddress;          // physical address of the FlashRequest
    uint32_t commandCounts[9];        // per command 0x20 to 0x28, for faults
    bool channelOpen;
};

enum FwPortResult {
    kFwPortIgnored = 0,   // not a port the machine reacts to
    kFwPortCommand = 1,   // a flash command was carried out
    kFwPortReset = 2      // the keyboard controller reset the machine
};

// Prepares the model over config and regions and writes the flash interface
// into physical memory. Returns 0 with a message when memory refuses it.
int FwInit(FwModel *model, char *error, uint32_t errorSize);

// Called for every byte the program writes to an I/O port; the command has
// finished when this returns.
FwPortResult FwPortWrite(FwModel *model, uint16_t port, uint8_t value);

// The commands.log line of an entry, without a newline; returns its length.
uint32_t FwFormatLogEntry(const FwLogEntry *entry, char *line, uint32_t size);

// Fills a region with a valid image for the machine: pattern content, the
// ROM ID at ROM size - 32 and a boot-block area whose 32-bit word sum is 0.
void FwMakeValidImage(const MachineConfig *config, uint8_t *image, const char romId[8]);

#endif
