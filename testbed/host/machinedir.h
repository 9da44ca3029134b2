// A machine directory on the host: machine.conf, the state the last run left
// over it, the three region files, and the commands.log of the last run.
//
//   MachineDir machine;
//   if (!LoadMachineDir(&machine, "m", false, error, sizeof error)) ...   // or LoadDefaultMachine
//   model.config = machine.config; model.regions[i] = machine.regions[i];
//   model.log = LogMachineCommand; model.logContext = &machine;
//   ... FwInit, FwPortWrite ...
//   SaveMachineDir(&machine, error, sizeof error);   // regions, state, log
//   FreeMachineDir(&machine);
//
// Files: machine.conf is read and never written (a missing one means every
// key at its default); state is read over it when present and rewritten by
// SaveMachineDir; primary.rom, secondary.rom, diag.rom hold ROM size bytes
// each (a missing file is an erased region, all 0xFF, and stays missing
// while the region stays erased; any other size is refused); commands.log holds one FwFormatLogEntry line per command of the
// last run that was saved. Error messages name the file.
//
// What every runner guarantees (ktqisim, vpc, efirun through machinedir.py):
// - One run at a time: a run holds flock(LOCK_EX) on the directory itself
//   from its load to its end; another run on the same directory is refused
//   at once, or waits when asked to. Nothing is created for the lock, so a
//   read-only directory can still be loaded.
// - A save writes only what the run changed: a file that already holds its
//   bytes is left alone, and an erased region that had no file gets none,
//   so that a read-only run leaves a captured directory as it found it.
// - A save is one step. Each file whose bytes change is written to a staged
//   file ".ktqi-save.N" (N = 0, 1, ... in the order of the list) in the
//   directory and flushed to disk; then the list of their names, one a line,
//   is written to ".ktqi-save.list", flushed, and renamed to ".ktqi-commit":
//   that rename is the moment the save takes effect. Then each staged file
//   is renamed over its name and ".ktqi-commit" removed, with the directory
//   flushed between the steps. A run that dies before the commit leaves
//   staged files that the next load removes; one that dies after it leaves
//   a commit that the next load completes. So a runner always finds either
//   the whole state from before a run or the whole state after it, and
//   commands.log always belongs to the regions beside it.
// - SaveMachineDir (ktqisim, vpc, winrun) creates no file that would only
//   say what its absence says: an erased region, the state machine.conf
//   gives, an empty commands.log. So a run that changes nothing, such as
//   ktqiprobe's capture, leaves a directory without them as it was. (efirun
//   saves what its guest wrote, every file.)
// - A save that fails (full disk, read-only directory, any error) removes
//   what it staged and leaves the directory as it was; the message names the
//   file and the error.
#ifndef KTQI_TESTBED_MACHINEDIR_H
#define KTQI_TESTBED_MACHINEDIR_H

#include <stddef.h>
#include <stdint.h>

#include "testbed/firmware/fwmodel.h"
#include "testbed/firmware/machine.h"

struct MachineDir {
    char directory[4096];              // empty for the built-in machine
    int lockFd;                        // the directory, locked; -1 when not held
    MachineConfig *config;             // finished; its state changes as the run goes
    uint8_t *regions[kFwRegionCount];  // romSize bytes each
    bool regionFile[kFwRegionCount];   // the region was loaded from its file
    uint32_t romSize;
    char *commandLog;  // this run's commands.log so far
    size_t commandLogLength;
    size_t commandLogCapacity;
    bool commandLogLost;  // a line did not fit into memory
    char *loadedState;    // the state text as the load found it
    uint32_t loadedStateLength;
};

// One file of a save: its name inside the directory and its new bytes.
struct MachineFile {
    const char *name;
    const void *data;
    size_t length;
};

// ROM ID of the built-in machine's primary image.
extern const char kDefaultRomId[8];

// File name of a region ("primary.rom", "secondary.rom", "diag.rom").
const char *RegionFileName(uint8_t region);

// Locks the directory (waiting for another run to end when wait is set),
// completes or discards what a killed run left of a save, and reads the
// directory. Returns 1, or 0 with a message (the machine is then empty and
// unlocked; FreeMachineDir is still allowed).
int LoadMachineDir(MachineDir *machine, const char *directory, bool wait, char *error,
                   size_t errorSize);

// The built-in machine: every key at its default, the primary region a valid
// image (FwMakeValidImage, kDefaultRomId), the others erased. Nothing of it is
// ever written to disk.
int LoadDefaultMachine(MachineDir *machine, char *error, size_t errorSize);

// FwModel log callback; context is the MachineDir. The lines stay in memory
// until SaveMachineDir.
void LogMachineCommand(void *context, const FwLogEntry *entry);

// Saves the regions, the state and commands.log as one step; does nothing for
// the built-in machine. Returns 1, or 0 with a message (the directory then
// keeps what it held before).
int SaveMachineDir(MachineDir *machine, char *error, size_t errorSize);

// Releases the memory and the lock.
void FreeMachineDir(MachineDir *machine);

// The pieces of LoadMachineDir and SaveMachineDir, for runners that keep the
// machine elsewhere. LockMachineDirectory returns the locked descriptor in
// *lockFd (close it to unlock); the message for a directory in use is
// "DIR: the machine directory is in use by another run". SaveMachineFiles
// leaves a file whose bytes are already on disk alone.
int LockMachineDirectory(const char *directory, bool wait, int *lockFd, char *error,
                         size_t errorSize);
int RecoverMachineDirectory(const char *directory, char *error, size_t errorSize);
int SaveMachineFiles(const char *directory, const MachineFile *files, size_t count, char *error,
                     size_t errorSize);

#endif
