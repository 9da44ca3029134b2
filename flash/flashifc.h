// The flash command channel: the FlashRequest parameter block, the 1 KB
// communication buffer and the one-byte commands written to the SMI port.
#ifndef KTQI_FLASHIFC_H
#define KTQI_FLASHIFC_H

#include <stdint.h>

#include "frontend/progress.h"

#pragma pack(push, 1)
struct FlashRequest {
    uint32_t bufferAddress;
    uint32_t flashAddress;
    uint32_t length;
    uint32_t checksum;
    uint8_t status;
};
#pragma pack(pop)

// The status values the program tests: the open and the services of
// services.h fail only on kStatusFailed, every other command succeeds only
// on kStatusOk.
const uint8_t kStatusOk = 0;
const uint8_t kStatusFailed = 1;

enum FlashCommand {
    kCmdOpen = 0x20,
    kCmdRead = 0x21,
    kCmdErase = 0x22,
    kCmdWrite = 0x23,
    kCmdClose = 0x24,
    kCmdFlashSelect = 0x25,
    kCmdBootStatus = 0x26,
    kCmdDiagSelect = 0x27,
    kCmdDmiString = 0x28
};

const uint32_t kChunkSize = 1024;

struct CommBuffer {
    uint32_t physAddress;  // 0 while no buffer is held
    uint8_t *data;
    // Set once the firmware has taken the open command. It is then prepared
    // for flash work, with or without a buffer, until a close ends it; that
    // close goes out at shutdown, after every other command of the run.
    bool firmwareOpen;
};

extern CommBuffer commBuffer;

void SendFlashCommand(uint8_t code);
int OpenFlashInterface(void);
int CloseFlashInterface(void);
int EraseFlashBlock(uint32_t address, uint32_t length, ProgressFn progress);
int WriteFlashBlock(uint32_t address, uint32_t length, const uint8_t *source, ProgressFn progress);
int ReadFlashBlock(uint32_t address, uint32_t length, uint8_t *destination, ProgressFn progress);
int VerifyFlashBlock(uint32_t address, uint32_t length, const uint8_t *expected,
                     ProgressFn progress);
// The 32-bit sum of the whole little-endian words in n bytes; a tail shorter
// than a word is not summed.
uint32_t SumWords(const uint8_t *data, uint32_t n);
uint32_t FlashChecksum(const uint8_t *buffer, uint32_t n);

#endif
