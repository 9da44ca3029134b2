// A machine directory on the host: machine.conf, the state the last run left
// over it, the three region files, and the commands.log of the run.
//
//   MachineDir machine;
//   if (!LoadMachineDir(&machine, "m", error, sizeof error)) ...   // or LoadDefaultMachine
//   OpenCommandLog(&machine, error, sizeof error);
//   model.config = machine.config; model.regions[i] = machine.regions[i];
//   model.log = LogMachineCommand; model.logContext = &machine;
//   ... FwInit, FwPortWrite ...
//   SaveMachineDir(&machine, error, sizeof error);   // regions, state, log
//   FreeMachineDir(&machine);
//
// Files: machine.conf is read and never written (a missing one means every
// key at its default); state is read over it when present and rewritten by
// SaveMachineDir; primary.rom, secondary.rom, diag.rom hold ROM size bytes
// each (a missing file is an erased region, all 0xFF; any other size is
// refused); commands.log is truncated by OpenCommandLog and gets one
// FwFormatLogEntry line per command. Error messages name the file.
#ifndef KTQI_TESTBED_MACHINEDIR_H
#define KTQI_TESTBED_MACHINEDIR_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "testbed/firmware/fwmodel.h"
#include "testbed/firmware/machine.h"

struct MachineDir {
    char directory[4096];              // empty for the built-in machine
    MachineConfig *config;             // finished; its state changes as the run goes
    uint8_t *regions[kFwRegionCount];  // romSize bytes each
    uint32_t romSize;
    FILE *commandLog;                  // null while not open
};

// ROM ID of the built-in machine's primary image.
extern const char kDefaultRomId[8];

// File name of a region ("primary.rom", "secondary.rom", "diag.rom").
const char *RegionFileName(uint8_t region);

// Reads the directory. Returns 1, or 0 with a message (the machine is then
// empty; FreeMachineDir is still allowed).
int LoadMachineDir(MachineDir *machine, const char *directory, char *error, size_t errorSize);

// The built-in machine: every key at its default, the primary region a valid
// image (FwMakeValidImage, kDefaultRomId), the others erased. Nothing of it is
// ever written to disk.
int LoadDefaultMachine(MachineDir *machine, char *error, size_t errorSize);

// Starts a fresh commands.log; does nothing for the built-in machine.
int OpenCommandLog(MachineDir *machine, char *error, size_t errorSize);

// FwModel log callback; context is the MachineDir.
void LogMachineCommand(void *context, const FwLogEntry *entry);

// Writes the regions and the state and closes commands.log; does nothing
// for the built-in machine. Returns 1, or 0 with a message.
int SaveMachineDir(MachineDir *machine, char *error, size_t errorSize);

// Releases the memory (and closes commands.log if still open).
void FreeMachineDir(MachineDir *machine);

#endif
