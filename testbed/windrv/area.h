// The machine area: one file that winrun fills from a machine directory, the
// test driver serves the program from, and winrun saves back after the run.
// It is mapped by three processes built by two compilers (the 64-bit host,
// the driver in winedevice.exe, the launcher), so every structure here has
// fixed-width fields only and the same layout on both sides.
//
// Layout, each part at the offset the header names:
//   WinAreaHeader
//   MachineConfig            as FinishMachineConfig left it; the model
//                            changes its state keys as the run goes
//   regions                  romSize bytes each: primary, secondary, diag
//   WinCommandRecord[]       one per command, commands.log in binary
//   WinRequestRecord[]       everything the driver was asked, in order
//
// The counts in the header go on rising when a table is full; only the
// records that fitted are kept.
#ifndef KTQI_TESTBED_WINDRV_AREA_H
#define KTQI_TESTBED_WINDRV_AREA_H

#include <stddef.h>
#include <stdint.h>

#include "testbed/firmware/machine.h"

#define KTQI_AREA_MAGIC "KTQIAREA"

enum {
    kAreaVersion = 2,
    // The machine's physical memory as the driver publishes it: the first
    // megabyte, the highest table window a real-mode segment can name, and
    // the page of the communication buffer behind it.
    kAreaPhysSize = 0x112000,
    kAreaBufferAddress = 0x111000,
    kAreaBufferSize = 0x1000
};

// How many bytes of each request's input and answer are recorded.
const uint32_t kAreaMaxRequestBytes = 20;

struct WinAreaHeader {
    char magic[8];
    uint32_t version;
    uint32_t runId;  // names the driver's memory section
    uint32_t configOffset;
    uint32_t configSize;  // sizeof(MachineConfig), as the host built it
    uint32_t regionOffset[kFwRegionCount];
    uint32_t romSize;
    uint32_t commandOffset;
    uint32_t commandCapacity;
    uint32_t commandCount;
    uint32_t requestOffset;
    uint32_t requestCapacity;
    uint32_t requestCount;
    uint32_t reset;  // 1 once the program reset the machine
    uint32_t totalSize;
    // 1: the driver offers no unload, so that its service cannot be
    // stopped (read at the load).
    uint32_t stopRefused;
    // The launcher's event is due once the driver has carried out the
    // eventNth command eventCommand (eventNth 0: no event).
    uint32_t eventCommand;
    uint32_t eventNth;
    // kHoldWaiting while the driver keeps the program's request that made
    // the event due or reset the machine, until the launcher has sent the
    // event or ended the program and sets kHoldReleased.
    uint32_t hold;
};

enum WinHold { kHoldNone = 0, kHoldWaiting = 1, kHoldReleased = 2 };

struct WinCommandRecord {
    uint8_t command;
    uint8_t subfunction;
    uint8_t status;
    uint8_t region;
    uint32_t address;
    uint32_t length;
    uint32_t reset;  // 1: 0xFE to port 0x64, the rest unused
};

// What the driver saw, one record per event.
enum WinRequestKind {
    kRequestLoad = 1,     // DriverEntry
    kRequestOpen = 2,     // IRP_MJ_CREATE; process = the opener
    kRequestControl = 3,  // IRP_MJ_DEVICE_CONTROL
    kRequestClose = 4,    // IRP_MJ_CLOSE
    kRequestUnload = 5    // DriverUnload
};

struct WinRequestRecord {
    uint32_t kind;
    uint32_t process;  // client process id
    uint32_t code;     // control code
    uint32_t inLength;
    uint32_t outLength;
    uint32_t status;                       // NTSTATUS the driver answered
    uint32_t returned;                     // bytes handed back
    uint8_t input[kAreaMaxRequestBytes];   // the first input bytes
    uint8_t output[kAreaMaxRequestBytes];  // the first bytes handed back
};

static_assert(sizeof(WinAreaHeader) == 88, "area header layout");
static_assert(sizeof(WinCommandRecord) == 16, "command record layout");
static_assert(sizeof(WinRequestRecord) == 68, "request record layout");
static_assert(offsetof(MachineConfig, blocks) == 8 && offsetof(FwFault, value) == 12,
              "machine description layout differs between the compilers");

#endif
