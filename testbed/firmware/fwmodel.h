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

// Behaviour, for the commands written to smi_port (FlashRequest fields as
// the utility left them; "fails" = status 1, nothing changed):
//   0x20 open, 0x24 close: status 0.
//   0x21 read: length must be 1024, the KB must lie inside the ROM and
//        bufferAddress must be set (nonzero, backed memory), else fails;
//        copies the KB of the addressed region into the buffer, checksum =
//        FwChecksum of it, status 0.
//   0x22 erase: flashAddress and length must equal one BlockTable entry that
//        lies inside the ROM, else fails; the block becomes 0xFF, status 0.
//   0x23 write: as read for length, range and buffer; a checksum that does
//        not match the buffer fails; else new = old AND data, status 0.
//   0x25 select: status 0 query (buffer byte 0 = 0 primary, 1 secondary,
//        needs the buffer), 1 primary, 0x11 secondary; status 0 on success,
//        any other subfunction fails.
//   0x26 boot status: buffer byte 0 = 0 primary booted, 1 secondary; 0.
//   0x27 diag: 1 switches the diagnostic region out, 0x11 in; 0, else fails.
//   0x28 dmi: 0x09/0x19/0x29/0x39 get machine type, box serial, asset tag,
//        unique id into buffer bytes 0..127 (zero-padded); 0x0A/0x1A/0x2A/
//        0x3A set from them (up to the first zero, at most 127 bytes); 0.
//   Read, erase and write address the diagnostic region while it is switched
//   in, else the selected region. Commands are accepted whether or not the
//   channel is open. Any other byte on smi_port is logged as "unknown" and
//   leaves status alone. The byte 0xFE on port 0x64 resets the machine.
//
// commands.log: one line per command, fields separated by one space:
//   cmd=0x21 name=read sub=0x00 addr=0x000FFC00 len=0x00000400 status=0x00 region=primary
// cmd: command byte; name: FwCommandName; sub: status byte on the way in
// (the subfunction of 0x25, 0x27, 0x28); addr, len: flashAddress and length
// as the utility left them (also for commands that do not use them); status:
// status byte on the way out; region: primary, secondary or diag, the
// region a flash command addresses (for the others the same rule). A reset:
//   cmd=0xFE name=reset port=0x64
// One handled command, as commands.log shows it.
struct FwLogEntry {
    uint8_t command;
    uint8_t subfunction;  // status byte on the way in
    uint32_t address;     // flashAddress
    uint32_t length;
    uint8_t status;  // status byte on the way out
    uint8_t region;  // FwRegion the command addressed
    bool reset;      // 0xFE to port 0x64 instead of a command
};

struct FwModel {
    MachineConfig *config;             // the machine, and its state as it changes
    uint8_t *regions[kFwRegionCount];  // romKb * 1024 bytes each, owned by the host
    FwMemory memory;
    void (*log)(void *context, const FwLogEntry *entry);
    void *logContext;
    uint32_t requestAddress;    // physical address of the FlashRequest
    uint32_t commandCounts[9];  // per command 0x20 to 0x28, for faults
    bool channelOpen;
    uint16_t faultedCommands;  // bit n: a fault fired on command 0x20 + n
    // The erase lookup, set up by FwInit: the block table's indices by
    // address (ties in table order), and the table index after the block
    // erased last, where an erase pass in table order finds its next block.
    uint16_t blocksByAddress[kFwMaxBlocks];
    uint32_t nextErase;
};

enum FwPortResult {
    kFwPortIgnored = 0,  // not a port the machine reacts to
    kFwPortCommand = 1,  // a flash command was carried out
    kFwPortReset = 2     // the keyboard controller reset the machine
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

// The pattern content of FwMakeValidImage alone.
void FwFillPattern(const MachineConfig *config, uint8_t *image);

// Bitwise NOT of the sum of the length / 4 little-endian 32-bit words.
uint32_t FwChecksum(const uint8_t *data, uint32_t length);

// Image offset and length of the boot-block area (from the first boot
// block's address, the sizes of the last boot_blocks entries summed); 0 when
// there are no boot blocks or the area does not lie inside the image.
int FwBootBlockArea(const MachineConfig *config, uint32_t *offset, uint32_t *length);

// Makes the boot-block area's 32-bit word sum 0 by setting one of its words
// (the first that does not overlap the ROM ID field); 0 when there is no
// such area or word.
int FwBalanceBootBlock(const MachineConfig *config, uint8_t *image);

// Image bytes [offset, offset + length).
struct FwRange {
    uint32_t offset;
    uint32_t length;
};

// As FwBalanceBootBlock, with the word also kept off the given ranges (such
// as non-critical block headers); its image offset goes to fixedOffset.
int FwBalanceBootBlockAvoiding(const MachineConfig *config, uint8_t *image, const FwRange *keep,
                               uint32_t keepCount, uint32_t *fixedOffset);

#endif
