// Description of a test machine: the flash geometry, where the firmware puts
// its flash interface, the region and DMI state, and the faults to inject.
// Parsed from the text of a machine directory's machine.conf and state files.
// Freestanding: no allocation, no library calls beyond what the hosts share.
//
// The user's reference of these keys is docs/man/machine.conf.5.scd; a key
// added or changed here is changed there too.
//
// machine.conf: "key = value" lines; a line whose first non-blank character
// is '#' is a comment, and so is a '#' after the value of a number key (text
// values take the whole rest of the line). Numbers in decimal or 0x hex.
// Blank lines are allowed; keys may repeat (the last one wins, except the
// repeatable fault, host_fault and poke).
//   rom_kb = 512                 ROM size in KB (each region has this size),
//                                1 to 65535 (the layout table's 16-bit KB
//                                count)
//   blocks = ADDR:SIZE,...       block table in table order (default: the ROM
//                                in 64 KB blocks, lowest address first, from
//                                the ROM base 0x100000 - ROM size, or 0 for a
//                                ROM above 1 MB). Entries are laid out as
//                                given, also when they leave the ROM.
//   boot_blocks = 1              the last N entries are boot blocks
//   header_offset = 0x4000       "$ASF" header offset in the F000 segment
//   request_offset = 16          FlashRequest distance behind the header
//   table_segment = 0xE000       real-mode segment of the flash tables
//   smi_port = 0xB2              command port
//   booted = primary|secondary   (default primary)
//   selected = primary|secondary (default primary)
//   diag_in = 0|1                diagnostic region switched in (default 0)
//   dmi_machine_type, dmi_box_serial, dmi_asset_tag, dmi_unique_id = text
//                                at most 127 bytes; "\xHH" stands for the
//                                byte HH (any other backslash is itself);
//                                leading and trailing blanks are trimmed
//                                (default empty)
//   no_header = 0|1              1: no "$ASF" anywhere
//   layout_pointer_offset = 0x100  table window offset of the 32-bit field
//                                that points to the layout table
//   layout_offset = 0x110        table window offset of the layout table
//   block_table_offset = 0x200   table window offset of the BlockTable
//   table_rom_kb = N             ROM size the layout table reports (default:
//                                rom_kb); 0 to 65535
//   poke = ADDR HEXBYTES         raw bytes (up to 64, as hex pairs) written to
//                                physical memory after the layout, for broken
//                                firmware tables: "poke = 0xE0100 FCFF0000"
//                                (every structure above must lie in the
//                                host's physical memory, else FwInit refuses
//                                the machine; a pointer that leads nowhere is
//                                made with a poke)
//   fault = KIND N EFFECT        see FwFault
//   host_fault = OPERATION N     the Nth call of a hardware access operation
//                                fails (only the in-process backend)
// state (written by a run, read over machine.conf by the next): selected,
// diag_in and the four dmi_ keys; any other key there is refused.
//
// Parse errors read "FILE:LINE: what is wrong", for example
// "m/machine.conf:3: unknown key 'rom_size'".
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

// tableRomKb before FinishMachineConfig: not given, take rom_kb.
const uint32_t kFwUnset = 0xFFFFFFFFu;

// fault = KIND N EFFECT
//   KIND: open read erase write close select boot diag dmi (commands 0x20 to
//         0x28), or the command byte itself.
//   N: the Nth command of that kind in the run (1 is the first), or '*' for
//      every one. Commands are counted per kind, from 1, whether or not a
//      fault fires on them.
//   EFFECT:
//     status=V   any kind: the command does nothing and leaves status V
//     checksum   read: the data arrive with a wrong checksum (the right one
//                with its lowest bit inverted), status 0
//     flip       write: carried out, then bit 0 of the chunk's first stored
//                byte is inverted, status 0: only a verify can tell
//     nostatus   any kind: carried out, but status is left as it came in
//     short=K    dmi: a set stores the string cut to K characters
//     noterm     dmi: a get fills all 128 bytes with 'X', no terminator
// A fault whose effect does not fit its kind is refused by the parser.
// Example: "fault = erase 2 status=1", "fault = read * checksum".
enum FwFaultEffect {
    kFwFaultStatus,
    kFwFaultChecksum,
    kFwFaultFlip,
    kFwFaultNoStatus,
    kFwFaultShort,
    kFwFaultNoTerm
};

struct FwFault {
    uint8_t command;  // 0x20 to 0x28
    uint32_t nth;     // 0 means every command of the kind
    uint8_t effect;   // FwFaultEffect
    uint32_t value;   // status=V or short=K
};

// host_fault = OPERATION N: LoadDriver InitMemoryManager MapPhysMem
// UnmapPhysMem AllocPhysMem FreePhysMem MemAlloc MemFree CloseMemoryManager
// UnloadDriver FlushFileToDisk (spelt so); N counts the calls of that operation from 1, or
// '*' for every call. Example: "host_fault = MapPhysMem 2".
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
    kHostFlushFileToDisk,
    kHostOperationCount
};

struct FwHostFault {
    uint8_t operation;  // FwHostOperation
    uint32_t nth;       // 0 means every call
};

// The name of a command 0x20 to 0x28 as fault lines and commands.log spell
// it ("open" ... "dmi"), "unknown" for any other byte.
const char *FwCommandName(uint8_t command);

// The name of a hardware access operation as host_fault spells it.
const char *FwHostOperationName(uint8_t operation);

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
    uint8_t booted;    // FwRegion: primary or secondary
    uint8_t selected;  // FwRegion: primary or secondary
    uint8_t diagIn;
    bool noHeader;
    uint32_t layoutPointerOffset;
    uint32_t layoutOffset;
    uint32_t blockTableOffset;
    uint32_t tableRomKb;
    char dmi[4][kFwDmiSize];  // machine type, box serial, asset tag, unique id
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
int ParseMachineText(MachineConfig *config, const char *fileName, const char *text, uint32_t length,
                     bool isState, char *error, uint32_t errorSize);

// Derives what the files left out (the default block table, table_rom_kb)
// and checks the result; 0 with a message when the description cannot be
// laid out. Call it once, after the last ParseMachineText.
int FinishMachineConfig(MachineConfig *config, char *error, uint32_t errorSize);

// ROM size in bytes and the flash address of its first byte, as the utility
// derives them: 0x100000 - size for a ROM of at most 1 MB, else 0.
uint32_t FwRomSize(const MachineConfig *config);
uint32_t FwRomBase(const MachineConfig *config);

// Writes the state file's text (selected, diag_in, dmi strings, one
// "key = value" line each; bytes below 0x20 or above 0x7E, a backslash and
// leading or trailing blanks escaped as "\xHH" so that the next run reads
// the same strings back); returns its length, or 0 if it does not fit.
uint32_t FormatMachineState(const MachineConfig *config, char *text, uint32_t size);

#endif
