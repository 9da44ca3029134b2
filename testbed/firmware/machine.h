// Description of a test machine: the flash geometry, where the firmware puts
// its flash interface, the region and DMI state, and the faults to inject.
// Parsed from the text of a machine directory's machine.conf and state files.
// Freestanding: no allocation, no library calls beyond what the hosts share.
//
// machine.conf: "key = value" lines, '#' starts a comment, numbers in decimal
// or 0x hex.
//   rom_kb = 512                 ROM size in KB (each region has this size)
//   blocks = ADDR:SIZE,...       block table in table order (default: the ROM
//                                in 64 KB blocks, lowest address first)
//   boot_blocks = 1              the last N entries are boot blocks
//   header_offset = 0x4000       "$ASF" header offset in the F000 segment
//   request_offset = 16          FlashRequest distance behind the header
//   table_segment = 0xE000       real-mode segment of the flash tables
//   smi_port = 0xB2              command port
//   booted = primary|secondary
//   selected = primary|secondary
//   diag_in = 0|1                diagnostic region switched in
//   dmi_machine_type, dmi_box_serial, dmi_asset_tag, dmi_unique_id = text
//   no_header = 1                no "$ASF" anywhere
//   layout_pointer_offset, layout_offset, block_table_offset = N
//                                placement inside the table window
//   table_rom_kb = N             ROM size the layout table reports
//   poke = ADDR HEXBYTES         raw bytes written to physical memory after
//                                the layout (for broken firmware tables)
//   fault = KIND N EFFECT        see FwFault
//   host_fault = OPERATION N     the Nth call of a hardware access operation
//                                fails (only the in-process backend)
// state (written by a run, read over machine.conf by the next): selected,
// diag_in and the four dmi_ keys.
#ifndef KTQI_TESTBED_MACHINE_H
#define KTQI_TESTBED_MACHINE_H

#include <stdint.h>

enum {
    kFwMaxBlocks = 8192,
    kFwMaxFaults = 64,
    kFwMaxPokes = 32,
    kFwMaxPokeBytes = 64,
    kFwDmiSize = 128,
    kFwRegionCount = 3
};

enum FwRegion { kFwPrimary = 0, kFwSecondary = 1, kFwDiagnostic = 2 };

// fault = KIND N EFFECT
//   KIND: open read erase write close select boot diag dmi (commands 0x20 to
//         0x28), or the command byte itself.
//   N: the Nth command of that kind in the run (1 is the first), or '*' for
//      every one.
//   EFFECT:
//     status=V   the command does nothing and leaves status V
//     checksum   read: the data arrive with a wrong checksum
//     flip       write: the stored data have one bit flipped, status 0
//     nostatus   the command is carried out but status is left untouched
//     short=K    dmi set: the string is stored cut to K characters
//     noterm     dmi get: the answer fills all 128 bytes with no terminator
enum FwFaultEffect {
    kFwFaultStatus,
    kFwFaultChecksum,
    kFwFaultFlip,
    kFwFaultNoStatus,
    kFwFaultShort,
    kFwFaultNoTerm
};

struct FwFault {
    uint8_t command;   // 0x20 to 0x28
    uint32_t nth;      // 0 means every command of the kind
    uint8_t effect;    // FwFaultEffect
    uint32_t value;    // status=V or short=K
};

// host_fault = OPERATION N: LoadDriver InitMemoryManager MapPhysMem
// UnmapPhysMem AllocPhysMem FreePhysMem MemAlloc MemFree CloseMemoryManager
// UnloadDriver.
enum FwHostOperation {
    kHostLoadDriver,
    kHostInitMemoryManager,
    kHostMapPhysMem,
    kHostUnmapPhysMem,
    kHostAllocPhysMem,
    kHostFreePhysMem,
    kHostMemAlloc,
    kHostMemFree,
    kHostCloseMemoryManager,
    kHostUnloadDriver,
    kHostOperationCount
};

struct FwHostFault {
    uint8_t operation;  // FwHostOperation
    uint32_t nth;
};

struct FwPoke {
    uint32_t address;
    uint32_t length;
    uint8_t bytes[kFwMaxPokeBytes];
};

struct FwBlock {
    uint32_t address;
    uint32_t size;
};

struct MachineConfig {
    uint32_t romKb;
    uint32_t blockCount;
    FwBlock blocks[kFwMaxBlocks];
    uint32_t bootBlocks;
    uint32_t headerOffset;
    uint32_t requestOffset;
    uint32_t tableSegment;
    uint32_t smiPort;
    uint8_t booted;          // FwRegion: primary or secondary
    uint8_t selected;        // FwRegion: primary or secondary
    uint8_t diagIn;
    bool noHeader;
    uint32_t layoutPointerOffset;
    uint32_t layoutOffset;
    uint32_t blockTableOffset;
    uint32_t tableRomKb;
    char dmi[4][kFwDmiSize]; // machine type, box serial, asset tag, unique id
    uint32_t faultCount;
    FwFault faults[kFwMaxFaults];
    uint32_t hostFaultCount;
    FwHostFault hostFaults[kFwMaxFaults];
    uint32_t pokeCount;
    FwPoke pokes[kFwMaxPokes];
};

// Sets every key to its default.
void MachineDefaults(MachineConfig *config);

// Parses one file's text over the current values. isState restricts the keys
// to those a state file may hold. On failure writes a one-line message that
// names the file and the line into error and returns 0.
int ParseMachineText(MachineConfig *config, const char *fileName, const char *text,
                     uint32_t length, bool isState, char *error, uint32_t errorSize);

// Derives what the files left out (the default block table) and checks the
// result; 0 with a message when the description cannot be laid out.
int FinishMachineConfig(MachineConfig *config, char *error, uint32_t errorSize);

// Writes the state file's text (selected, diag_in, dmi strings); returns its
// length, or 0 if it does not fit.
uint32_t FormatMachineState(const MachineConfig *config, char *text, uint32_t size);

#endif
