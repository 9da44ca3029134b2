// The hardware access operations of the EFI build, apart from the memory
// manager: identity-mapped physical memory, port writes through Device I/O,
// the console key wait and the keyboard-controller reset.
#include "hwaccess/hwaccess.h"

#include "platform/efi/deviceio.h"

extern "C" {
#include <efilib.h>
}

namespace {

EFI_DEVICE_IO_INTERFACE *deviceIo;

const uint16_t kKeyboardControllerPort = 0x64;
const uint8_t kPulseResetLine = 0xFE;

}  // namespace

EFI_STATUS ObtainDeviceIo(void)
{
    // The protocol sits on a handle whose device path is the end node alone.
    EFI_DEVICE_PATH rootPath[1];
    SetDevicePathEndNode(rootPath);
    EFI_DEVICE_PATH *remaining = rootPath;
    EFI_HANDLE device = nullptr;
    EFI_STATUS status = bootServices->LocateDevicePath(&DeviceIoProtocol, &remaining, &device);
    if (EFI_ERROR(status))
        return status;
    return bootServices->HandleProtocol(device, &DeviceIoProtocol, (void **)&deviceIo);
}

int LoadDriver(void)
{
    return 1;
}

int UnloadDriver(void)
{
    return 1;
}

void *MapPhysMem(uint32_t address, uint32_t)
{
    return (void *)(uintptr_t)address;
}

int UnmapPhysMem(void *, uint32_t)
{
    return 1;
}

int OutPortByte(uint16_t port, uint8_t value)
{
    // The firmware acts on the write before it returns; its status tells
    // the program nothing it could act on.
    WritePort(deviceIo, IO_UINT8, port, value);
    return 1;
}

int WaitKey(void)
{
    SIMPLE_INPUT_INTERFACE *input = systemTable->ConIn;
    EFI_INPUT_KEY key;
    // Keys typed before the prompt do not answer it.
    while (!EFI_ERROR(input->ReadKeyStroke(input, &key))) {
    }
    WaitForSingleEvent(input->WaitForKey, 0);
    key.ScanCode = 0;
    key.UnicodeChar = 0;
    input->ReadKeyStroke(input, &key);
    return (int)(((uint32_t)key.ScanCode << 16) | key.UnicodeChar);
}

void RebootSystem(void)
{
    OutPortByte(kKeyboardControllerPort, kPulseResetLine);
}

// The runtime flushes a file stream with the file protocol's Flush, which
// writes the file's data through to the volume.
int FlushFileToDisk(FILE *file)
{
    return fflush(file) == 0;
}

void PrepareHardwareAccess(void) {}

void FinishHardwareAccess(void) {}
