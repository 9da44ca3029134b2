// The test machine's firmware as an EFI boot-service driver: it publishes
// the Device I/O protocol (which this firmware lacks) on a handle whose
// device path is the end node alone, runs the firmware model on every byte
// written through it, and serves a run's machine directory while the
// program runs: every image the shell starts in a run's copy (a directory
// under \runs on the driver's volume) is the program, and the copy is its
// machine from the image's start to its end. Watching the start, instead of
// a control application before and after each run, spares the shell two
// image loads a run.
#include "testbed/efi/efiheaders.h"
#include "testbed/efi/hostsignal.h"
#include "testbed/efi/legacyram.h"
#include "testbed/efi/servedmachine.h"
#include "testbed/efi/volumefiles.h"
#include "testbed/firmware/fwtext.h"

extern "C" {
#include <efishell.h>
}

namespace {

struct EndOnlyDevicePath {
    EFI_DEVICE_PATH end;
    // The firmware's PS/2 keyboard driver loops forever when it is connected
    // to a handle whose path has nothing behind the first end node.
    EFI_DEVICE_PATH guard;
};

struct TestbedDriver {
    EFI_HANDLE handle;
    EndOnlyDevicePath path;
    EFI_DEVICE_IO_PROTOCOL deviceIo;
    EFI_IMAGE_START originalStartImage;
    ServedMachine machine;
};

TestbedDriver testbedDriver;

EFI_GUID deviceIoGuid = EFI_DEVICE_IO_PROTOCOL_GUID;

const UINTN kDirectorySize = sizeof testbedDriver.machine.directory / sizeof(CHAR16);
const wchar_t kRunsPrefix[] = L"\\runs\\";
const UINTN kRunSize = 12;

// The number of the run being served, as the events name it.
char runNumber[kRunSize];
char keyWaitEvent[40];

void SignalRun(const char *kind, const char *text)
{
    char line[320];
    FormatRunEvent(line, sizeof line, kind, runNumber, text);
    SignalHost(line);
}

// A save is announced before it starts, so that the host takes a copy whose
// save has no end for a half-written one; the event done (with text) ends
// it once the last byte is on the volume. After a failed save the copy is
// broken: nothing more is written, and done follows at once.
void SaveRunMachine(const char *done, const char *text)
{
    ServedMachine *machine = &testbedDriver.machine;
    if (!machine->saveFailed) {
        char error[200];
        SignalRun("SAVING", nullptr);
        if (!SaveServedMachine(machine, error, sizeof error)) {
            machine->saveFailed = true;
            SignalRun("SAVE-FAILED", error);
        }
    }
    SignalRun(done, text);
}

void ResetMachine(void)
{
    SaveRunMachine("RESET", nullptr);
    uefi_call_wrapper(RT->ResetSystem, 4, EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
}

EFI_STATUS EFIAPI IoWrite(EFI_DEVICE_IO_PROTOCOL *, EFI_IO_WIDTH width, UINT64 address, UINTN count,
                          VOID *buffer)
{
    if (width != IO_UINT8 || buffer == nullptr || address > 0xFFFF) {
        return EFI_UNSUPPORTED;
    }
    const uint8_t *bytes = (const uint8_t *)buffer;
    for (UINTN i = 0; i < count; i++) {
        FwPortResult result = ServePortWrite(&testbedDriver.machine, (uint16_t)address, bytes[i]);
        if (result == kFwPortReset) {
            ResetMachine();
        } else if (result == kFwPortCommand && testbedDriver.machine.closed) {
            SaveRunMachine("SAVED", nullptr);
        }
    }
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI IoUnsupported(EFI_DEVICE_IO_PROTOCOL *, EFI_IO_WIDTH, UINT64, UINTN, VOID *)
{
    return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI PciDevicePathUnsupported(EFI_DEVICE_IO_PROTOCOL *, UINT64, EFI_DEVICE_PATH **)
{
    return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI MapUnsupported(EFI_DEVICE_IO_PROTOCOL *, EFI_IO_OPERATION_TYPE,
                                 EFI_PHYSICAL_ADDRESS *, UINTN *, EFI_PHYSICAL_ADDRESS *, VOID **)
{
    return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI UnmapUnsupported(EFI_DEVICE_IO_PROTOCOL *, VOID *)
{
    return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI AllocateBufferUnsupported(EFI_DEVICE_IO_PROTOCOL *, EFI_ALLOCATE_TYPE,
                                            EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS *)
{
    return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FlushNothing(EFI_DEVICE_IO_PROTOCOL *)
{
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FreeBufferUnsupported(EFI_DEVICE_IO_PROTOCOL *, UINTN, EFI_PHYSICAL_ADDRESS)
{
    return EFI_UNSUPPORTED;
}

CHAR16 Lower(CHAR16 c)
{
    return c >= L'A' && c <= L'Z' ? (CHAR16)(c - L'A' + L'a') : c;
}

// The shell's current directory as a path on the driver's volume, when it
// is a run's copy ("FS0:\runs\3" gives "\runs\3").
bool RunDirectory(CHAR16 *directory)
{
    EFI_SHELL_PROTOCOL *shell = nullptr;
    if (EFI_ERROR(uefi_call_wrapper(BS->LocateProtocol, 3, &ShellProtocolGuid, nullptr,
                                    (void **)&shell))) {
        return false;
    }
    const CHAR16 *current = uefi_call_wrapper(shell->GetCurDir, 1, nullptr);
    if (current == nullptr) {
        return false;
    }
    while (*current != 0 && *current != L':') {
        current++;
    }
    if (*current == 0) {
        return false;
    }
    current++;
    for (UINTN i = 0; kRunsPrefix[i] != 0; i++) {
        if (Lower(current[i]) != (CHAR16)kRunsPrefix[i]) {
            return false;
        }
    }
    UINTN n = 0;
    for (; current[n] != 0; n++) {
        if (n + 1 == kDirectorySize) {
            return false;
        }
        directory[n] = current[n];
    }
    directory[n] = 0;
    return true;
}

// The run number the startup script set in the shell variable ktqirun
// ("-" when there is none).
void ReadRunNumber(void)
{
    runNumber[0] = '-';
    runNumber[1] = 0;
    EFI_SHELL_PROTOCOL *shell = nullptr;
    if (EFI_ERROR(uefi_call_wrapper(BS->LocateProtocol, 3, &ShellProtocolGuid, nullptr,
                                    (void **)&shell))) {
        return;
    }
    const CHAR16 *value = uefi_call_wrapper(shell->GetEnv, 1, Ucs2(L"ktqirun"));
    char run[kRunSize];
    UINTN n = 0;
    for (; value != nullptr && value[n] >= L'0' && value[n] <= L'9'; n++) {
        if (n + 1 == kRunSize) {
            return;
        }
        run[n] = (char)value[n];
    }
    if (n == 0 || value[n] != 0) {
        return;
    }
    run[n] = 0;
    CopyMem(runNumber, run, n + 1);
}

// A machine the driver refuses keeps the program from running. An image
// that the program itself starts belongs to the program's run.
EFI_STATUS EFIAPI StartServedImage(EFI_HANDLE image, UINTN *exitDataSize, CHAR16 **exitData)
{
    CHAR16 directory[kDirectorySize];
    if (testbedDriver.machine.loaded || !RunDirectory(directory)) {
        return uefi_call_wrapper(testbedDriver.originalStartImage, 3, image, exitDataSize,
                                 exitData);
    }
    ReadRunNumber();
    char error[256];
    if (!LoadServedMachine(&testbedDriver.machine, directory, error, sizeof error)) {
        SignalRun("REFUSED", error);
        uefi_call_wrapper(BS->UnloadImage, 1, image);
        return EFI_LOAD_ERROR;
    }
    SignalRun("RUN", nullptr);
    FormatRunEvent(keyWaitEvent, sizeof keyWaitEvent, "WAITKEY", runNumber, nullptr);
    ArmKeyWaitSignal(keyWaitEvent);
    EFI_STATUS status =
        uefi_call_wrapper(testbedDriver.originalStartImage, 3, image, exitDataSize, exitData);
    ArmKeyWaitSignal(nullptr);
    char code[16];
    FwText text;
    FwTextStart(&text, code, sizeof code);
    FwTextHex(&text, (uint32_t)status, 1, true);
    SaveRunMachine("END", code);
    UnloadServedMachine(&testbedDriver.machine);
    return status;
}

void FillProtocols(TestbedDriver *driver)
{
    EFI_DEVICE_PATH *nodes[2] = {&driver->path.end, &driver->path.guard};
    for (EFI_DEVICE_PATH *node : nodes) {
        node->Type = END_DEVICE_PATH_TYPE;
        node->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
        node->Length[0] = sizeof(EFI_DEVICE_PATH);
        node->Length[1] = 0;
    }
    EFI_DEVICE_IO_PROTOCOL *io = &driver->deviceIo;
    io->Mem.Read = IoUnsupported;
    io->Mem.Write = IoUnsupported;
    io->Io.Read = IoUnsupported;
    io->Io.Write = IoWrite;
    io->Pci.Read = IoUnsupported;
    io->Pci.Write = IoUnsupported;
    io->Map = MapUnsupported;
    io->PciDevicePath = PciDevicePathUnsupported;
    io->Unmap = UnmapUnsupported;
    io->AllocateBuffer = AllocateBufferUnsupported;
    io->Flush = FlushNothing;
    io->FreeBuffer = FreeBufferUnsupported;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *systemTable)
{
    InitializeLib(image, systemTable);
    testbedDriver.machine.volume = OpenImageVolume(image);
    if (testbedDriver.machine.volume == nullptr) {
        Print(Ucs2(L"ktqifw: cannot open the volume it was loaded from\n"));
        return EFI_NOT_FOUND;
    }
    OpenLegacyRam();
    FillProtocols(&testbedDriver);
    EFI_STATUS status =
        uefi_call_wrapper(BS->InstallMultipleProtocolInterfaces, 6, &testbedDriver.handle,
                          &DevicePathProtocol, &testbedDriver.path, &deviceIoGuid,
                          &testbedDriver.deviceIo, nullptr);
    if (EFI_ERROR(status)) {
        Print(Ucs2(L"ktqifw: cannot install its protocols: %r\n"), status);
        return status;
    }
    testbedDriver.originalStartImage = BS->StartImage;
    BS->StartImage = StartServedImage;
    // Also sums the boot services table again, with the hook in it.
    WatchKeyWaits();
    return EFI_SUCCESS;
}
