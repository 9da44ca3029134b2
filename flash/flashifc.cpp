// The flash command channel. Every command passes through the FlashRequest
// block in the F000 window and the 1 KB communication buffer; the firmware
// has finished a command when the port write returns.
#include "flash/flashifc.h"

#include <string.h>

#include "flash/biosinfo.h"
#include "frontend/buildinfo.h"
#include "frontend/exitcode.h"
#include "hwaccess/hwaccess.h"

CommBuffer commBuffer;

namespace {

// Set once the backend has refused a command: the channel is not safe to
// use again in this run, and the close fails with the rest.
bool channelRefused;

void SetChunk(uint32_t address)
{
    flashInfo.request->flashAddress = address;
    flashInfo.request->length = kChunkSize;
}

void Report(ProgressFn progress, uint32_t position)
{
    if (progress != nullptr)
        progress(position, flashInfo.romSize);
}

}  // namespace

void SendFlashCommand(uint8_t code)
{
    // Only status and the checksum tell whether a command worked. A backend
    // refuses the port write when the firmware could no longer reach the
    // communication buffer at the address it was given (the Linux backend
    // checks the page before every command); that command and every later
    // one then fail without reaching the firmware.
    if (!channelRefused && OutPortByte(flashInfo.smiPort, code))
        return;
    channelRefused = true;
    flashInfo.request->status = kStatusFailed;
}

int OpenFlashInterface(void)
{
    SendFlashCommand(kCmdOpen);
    if (flashInfo.request->status == kStatusFailed)
        return kExitOpenInterface;
    commBuffer.firmwareOpen = true;
    uint32_t physAddress = 0;
    void *data = nullptr;
    if (!AllocPhysMem(kChunkSize, &physAddress, &data))
        return kExitAllocCommBuffer;
    commBuffer.physAddress = physAddress;
    commBuffer.data = (uint8_t *)data;
    flashInfo.request->bufferAddress = physAddress;
    return 0;
}

int CloseFlashInterface(void)
{
    if (!commBuffer.firmwareOpen)
        return 0;
    SendFlashCommand(kCmdClose);
    if (flashInfo.request->status != kStatusOk)
        return kExitCloseInterface;
    if (commBuffer.physAddress != 0 && !FreePhysMem(commBuffer.physAddress, kChunkSize))
        return kExitFreeCommBuffer;
    commBuffer.physAddress = 0;
    commBuffer.data = nullptr;
    commBuffer.firmwareOpen = false;
    return 0;
}

int EraseFlashBlock(uint32_t address, uint32_t length, ProgressFn progress)
{
    flashInfo.request->flashAddress = address;
    flashInfo.request->length = length;
    Report(progress, address);
    SendFlashCommand(kCmdErase);
    return flashInfo.request->status == kStatusOk;
}

// A trailing partial kilobyte is neither written, read nor verified.
int WriteFlashBlock(uint32_t address, uint32_t length, const uint8_t *source, ProgressFn progress)
{
    KTQI_ASSERT(length % kChunkSize == 0);
    for (uint32_t k = 0; k < length / kChunkSize; k++) {
        uint32_t chunkAddress = address + k * kChunkSize;
        SetChunk(chunkAddress);
        // Word moves inline in every build (the EFI build's memcpy goes byte
        // by byte).
        __builtin_memcpy(commBuffer.data, source + k * kChunkSize, kChunkSize);
        flashInfo.request->checksum = FlashChecksum(commBuffer.data, kChunkSize);
        Report(progress, chunkAddress);
        SendFlashCommand(kCmdWrite);
        if (flashInfo.request->status != kStatusOk)
            return 0;
    }
    return 1;
}

int ReadFlashBlock(uint32_t address, uint32_t length, uint8_t *destination, ProgressFn progress)
{
    KTQI_ASSERT(length % kChunkSize == 0);
    for (uint32_t k = 0; k < length / kChunkSize; k++) {
        uint32_t chunkAddress = address + k * kChunkSize;
        SetChunk(chunkAddress);
        Report(progress, chunkAddress);
        SendFlashCommand(kCmdRead);
        if (flashInfo.request->status != kStatusOk)
            return 0;
        // Data that do not match the firmware's checksum never reach the caller.
        if (FlashChecksum(commBuffer.data, kChunkSize) != flashInfo.request->checksum)
            return 0;
        __builtin_memcpy(destination + k * kChunkSize, commBuffer.data, kChunkSize);
    }
    return 1;
}

int VerifyFlashBlock(uint32_t address, uint32_t length, const uint8_t *expected,
                     ProgressFn progress)
{
    KTQI_ASSERT(length % kChunkSize == 0);
    for (uint32_t k = 0; k < length / kChunkSize; k++) {
        uint32_t chunkAddress = address + k * kChunkSize;
        SetChunk(chunkAddress);
        SendFlashCommand(kCmdRead);
        if (flashInfo.request->status != kStatusOk)
            return 0;
        Report(progress, chunkAddress);
        if (memcmp(commBuffer.data, expected + k * kChunkSize, kChunkSize) != 0)
            return 0;
    }
    return 1;
}

uint32_t SumWords(const uint8_t *data, uint32_t n)
{
    // Every target is x86, where a word load is the little-endian word the
    // firmware sums; the copy keeps any alignment of data well-defined.
    uint32_t sum = 0;
    const uint8_t *end = data + n / 4 * 4;
    for (const uint8_t *p = data; p != end; p += 4) {
        uint32_t word;
        __builtin_memcpy(&word, p, 4);
        sum += word;
    }
    return sum;
}

uint32_t FlashChecksum(const uint8_t *buffer, uint32_t n)
{
    return ~SumWords(buffer, n);
}
