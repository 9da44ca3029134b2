// The in-process test machine behind the hardware access operations of
// ktqisim: physical memory as a host buffer, the firmware model on it, the
// machine directory it came from, and the bookkeeping for the leak check.
//
// Physical memory covers 0 to kSimMemorySize; the communication buffer is
// the page at kSimCommBuffer, above everything the firmware lays out.
//
// Backend behaviour (as the Linux build where the core can see it):
// MapPhysMem refuses addresses that are not a multiple of 4096, a length of
// 0 and ranges beyond physical memory, and needs InitMemoryManager; MemAlloc
// is zero-filled; AllocPhysMem serves one buffer of at most 4096 bytes and
// prints " call AllocPhysMem only once!\n" for a second one; FreePhysMem and
// UnmapPhysMem always succeed; WaitKey reads one byte from standard input
// (-1 at its end); FlushFileToDisk flushes and syncs as the Linux build
// does; OutPortByte feeds the firmware model, and 0xFE to port
// 0x64 (RebootSystem) resets the machine: the log gets a reset line,
// "ktqisim: machine reset" goes to standard error, the machine is saved and
// the process exits with 0 at once.
//
// host_fault lines make the Nth call of an operation fail: pointers null,
// AllocPhysMem with both outputs 0, the rest 0; the resource a failed release
// would have given back stays held. A failed InitMemoryManager prints
// " error opening /dev/mem!\n" as the Linux build does; other injected
// failures print nothing.
//
// Leak check at exit: every MemAlloc block freed, every window unmapped, the
// communication buffer freed, the firmware's channel closed, the memory
// manager closed and the driver unloaded, and no release of something never
// handed out. Held resources that an injected fault (a host_fault on their
// release, a firmware fault on open or close) kept from being released are
// not counted, nor the communication buffer when the last close the program
// sent left a nonzero status: a refused close keeps it. A failed check prints one "ktqisim: leak check: ..." line on
// standard error and ends the process with 125.
#ifndef KTQI_TESTBED_SIMMACHINE_H
#define KTQI_TESTBED_SIMMACHINE_H

#include <stddef.h>
#include <stdint.h>

#include "testbed/firmware/fwmodel.h"
#include "testbed/host/machinedir.h"

const uint32_t kSimMemorySize = 0x120000;
const uint32_t kSimCommBuffer = 0x110000;

// For ktqisim's main: opens the machine named by KTQI_MACHINE (the built-in
// machine when unset or empty) and arranges for the save and the leak check
// at exit. A machine directory that another run holds is refused, or waited
// for with KTQI_MACHINE_WAIT=1. A bad or busy machine directory, or a save
// that fails, prints "ktqisim: MESSAGE" on standard error and exits with 125
// (the directory then keeps its state from before the run). SIGHUP, SIGINT,
// SIGQUIT and SIGTERM end the run at once with 128 + N and save nothing;
// once the program has ended they change nothing. With KTQI_SIM_CALLS=FILE
// the exit also writes how often each hardware access operation was called.
void StartSimMachine(void);

// Opens a machine without exit handling, for unit tests: directory null for
// the built-in machine. Replaces a machine opened before (unsaved). Returns
// 1, or 0 with a message. The operations open the built-in machine
// themselves when nothing was opened.
int OpenSimMachine(const char *directory, char *error, size_t errorSize);

// Releases the machine without saving it; the next operation starts afresh.
void CloseSimMachine(void);

FwModel *SimModel(void);
MachineDir *SimMachineDir(void);
uint8_t *SimPhysicalMemory(void);

// The leak check's verdict: 1 clean, else 0 with the reason in message.
int SimCheckLeaks(char *message, size_t messageSize);

#endif
