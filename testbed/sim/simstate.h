// State shared by the in-process machine (simmachine.cpp) and the hardware
// access operations over it (simbackend.cpp).
#ifndef KTQI_TESTBED_SIMSTATE_H
#define KTQI_TESTBED_SIMSTATE_H

#include "testbed/sim/simmachine.h"

enum { kSimMaxWindows = 16, kSimMaxBlocks = 4096 };

struct SimWindow {
    void *pointer;
    uint32_t length;
};

struct SimState {
    bool open;
    MachineDir machine;
    FwModel model;
    uint8_t *memory;  // kSimMemorySize bytes
    bool driverLoaded;
    bool memoryOpen;
    uint32_t calls[kHostOperationCount];
    bool faulted[kHostOperationCount];  // a host_fault fired on the operation
    SimWindow windows[kSimMaxWindows];
    uint32_t windowCount;
    void *blocks[kSimMaxBlocks];
    uint32_t blockCount;
    bool commBufferHeld;
    bool closeRefused;  // the last close sent while it was held left a
                        // nonzero status
    char misuse[160];   // the first release of something never handed out
};

extern SimState sim;

// Opens the built-in machine if none is open.
void EnsureSimMachine(void);

// Counts a call of operation; true when a host_fault makes this one fail.
bool InjectHostFault(uint8_t operation);

// Notes the first misuse for the leak check.
void NoteMisuse(const char *what);

// 0xFE to port 0x64: log, report, save, exit 0.
[[noreturn]] void ResetSimMachine(void);

#endif
