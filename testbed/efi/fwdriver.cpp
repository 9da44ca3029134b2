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

TestbedDriver gDriver;

EFI_GUID gDeviceIoGuid = EFI_DEVICE_IO_PROTOCOL_GUID;

const UINTN kDirectorySize = sizeof gDriver.machine.directory / sizeof(CHAR16);
const wchar_t kRunsPrefix[] = L"\\runs\\";

// A failed save is marked last in the run's output, on the console, so that
// the host charges it to that run however late it reads the output; the
// host takes the mark off again.
void SaveRunMachine(void) {
    char error[160];
    if (!SaveServedMachine(&gDriver.machine, error, sizeof error) ||
        gDriver.machine.saveFailed) {
        Print(Ucs2(L"KTQIMARK SAVE-FAILED\n"));
    }
}

void ResetMachine(void) {
    SaveRunMachine();
    SignalHost("KTQI-RESET");
    uefi_call_wrapper(RT->ResetSystem, 4, EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
}

EFI_STATUS EFIAPI IoWrite(EFI_DEVICE_IO_PROTOCOL *, EFI_IO_WIDTH width, UINT64 address,
                          UINTN count, VOID *buffer) {
    if (width != IO_UINT8 || buffer == nullptr || address > 0xFFFF) {
        return EFI_UNSUPPORTED;
    }
    const uint8_t *bytes = static_cast<const uint8_t *>(buffer);
    for (UINTN i = 0; i < count; i++) {
        if (ServePortWrite(&gDriver.machine, static_cast<uint16_t>(address), bytes[i]) ==
            kFwPortReset) {
            ResetMachine();
        }
    }
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI IoUnsupported(EFI_DEVICE_IO_PROTOCOL *, EFI_IO_WIDTH, UINT64, UINTN, VOID *) {
    return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI PciDevicePathUnsupported(EFI_DEVICE_IO_PROTOCOL *, UINT64,
                                           EFI_DEVICE_PATH **) {
    return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI MapUnsupported(EFI_DEVICE_IO_PROTOCOL *, EFI_IO_OPERATION_TYPE,
                                 EFI_PHYSICAL_ADDRESS *, UINTN *, EFI_PHYSICAL_ADDRESS *,
                                 VOID **) {
    return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI UnmapUnsupported(EFI_DEVICE_IO_PROTOCOL *, VOID *) {
    return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI AllocateBufferUnsupported(EFI_DEVICE_IO_PROTOCOL *, EFI_ALLOCATE_TYPE,
                                            EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS *) {
    return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FlushNothing(EFI_DEVICE_IO_PROTOCOL *) {
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FreeBufferUnsupported(EFI_DEVICE_IO_PROTOCOL *, UINTN, EFI_PHYSICAL_ADDRESS) {
    return EFI_UNSUPPORTED;
}

CHAR16 Lower(CHAR16 c) {
    return c >= L'A' && c <= L'Z' ? static_cast<CHAR16>(c - L'A' + L'a') : c;
}

// The shell's current directory as a path on the driver's volume, when it
// is a run's copy ("FS0:\runs\3" gives "\runs\3").
bool RunDirectory(CHAR16 *directory) {
    EFI_SHELL_PROTOCOL *shell = nullptr;
    if (EFI_ERROR(uefi_call_wrapper(BS->LocateProtocol, 3, &ShellProtocolGuid, nullptr,
                                    reinterpret_cast<void **>(&shell)))) {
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
        if (Lower(current[i]) != static_cast<CHAR16>(kRunsPrefix[i])) {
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

// A machine the driver refuses keeps the program from running: a mark and
// its message are all the run prints. The mark is on the console, not the
// debug port, so that the host finds the refusal inside the run's output
// however far the shell got before it read the debug port. An image that
// the program itself starts belongs to the program's run.
EFI_STATUS EFIAPI StartServedImage(EFI_HANDLE image, UINTN *exitDataSize, CHAR16 **exitData) {
    CHAR16 directory[kDirectorySize];
    if (gDriver.machine.loaded || !RunDirectory(directory)) {
        return uefi_call_wrapper(gDriver.originalStartImage, 3, image, exitDataSize, exitData);
    }
    char error[256];
    if (!LoadServedMachine(&gDriver.machine, directory, error, sizeof error)) {
        Print(Ucs2(L"KTQIMARK REFUSED\n%a\n"), error);
        uefi_call_wrapper(BS->UnloadImage, 1, image);
        return EFI_LOAD_ERROR;
    }
    ArmKeyWaitSignal(true);
    EFI_STATUS status =
        uefi_call_wrapper(gDriver.originalStartImage, 3, image, exitDataSize, exitData);
    ArmKeyWaitSignal(false);
    SaveRunMachine();
    UnloadServedMachine(&gDriver.machine);
    return status;
}

void FillProtocols(TestbedDriver *driver) {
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

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *systemTable) {
    InitializeLib(image, systemTable);
    gDriver.machine.volume = OpenImageVolume(image);
    if (gDriver.machine.volume == nullptr) {
        Print(Ucs2(L"ktqifw: cannot open the volume it was loaded from\n"));
        return EFI_NOT_FOUND;
    }
    OpenLegacyRam();
    FillProtocols(&gDriver);
    EFI_STATUS status = uefi_call_wrapper(
        BS->InstallMultipleProtocolInterfaces, 6, &gDriver.handle, &DevicePathProtocol,
        &gDriver.path, &gDeviceIoGuid, &gDriver.deviceIo, nullptr);
    if (EFI_ERROR(status)) {
        Print(Ucs2(L"ktqifw: cannot install its protocols: %r\n"), status);
        return status;
    }
    gDriver.originalStartImage = BS->StartImage;
    BS->StartImage = StartServedImage;
    // Also sums the boot services table again, with the hook in it.
    WatchKeyWaits();
    return EFI_SUCCESS;
}
