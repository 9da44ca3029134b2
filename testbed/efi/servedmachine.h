// The machine the test driver serves: read from a machine directory on the
// driver's volume, run by the firmware model over the emulated machine's
// memory, and written back (state, commands.log, and the regions the run
// erased or wrote) by the driver whenever the program closes the flash
// channel, resets the machine, or ends. An erased region that had no file gets none.
#ifndef KTQI_TESTBED_EFI_SERVEDMACHINE_H
#define KTQI_TESTBED_EFI_SERVEDMACHINE_H

#include <stdint.h>

#include "testbed/efi/efiheaders.h"
#include "testbed/efi/legacyram.h"
#include "testbed/firmware/fwmodel.h"

struct ServedMachine {
    EFI_FILE_HANDLE volume;
    CHAR16 directory[260];
    bool loaded;
    MachineConfig *config;
    uint8_t *regions[kFwRegionCount];    // kept from run to run
    uint32_t regionCapacity;             // the bytes each of them holds
    bool regionFile[kFwRegionCount];     // the region has a file on the volume
    bool regionChanged[kFwRegionCount];  // erased or written since the last save
    uint32_t romSize;
    FwModel model;
    TableWindow tableWindow;
    uint32_t tableSegment;  // of the machine laid out last, for clearing
    bool laidOut;
    char *log;  // commands.log text, grown in pool memory
    uint32_t logLength;
    uint32_t logCapacity;
    bool logFull;
    bool changed;     // something to write since the last save
    bool closed;      // the last port write closed the channel
    bool saveFailed;  // a save since the load failed
};

// Reads directory (on machine->volume) and lays its firmware interface out.
// 1, or 0 with a message naming the file ("machine.conf:3: ...").
int LoadServedMachine(ServedMachine *machine, const CHAR16 *directory, char *error,
                      uint32_t errorSize);

// Writes state, commands.log and the changed regions if anything changed
// since the last save. 1, or 0 with a message.
int SaveServedMachine(ServedMachine *machine, char *error, uint32_t errorSize);

// Stops serving: frees the memory but the regions' and clears the laid-out
// interface.
void UnloadServedMachine(ServedMachine *machine);

// One byte the program wrote to a port; machine->closed tells whether it
// closed the flash channel, after which the caller saves.
FwPortResult ServePortWrite(ServedMachine *machine, uint16_t port, uint8_t value);

#endif
