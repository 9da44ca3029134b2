// The test machine's firmware as an EFI boot-service driver: it publishes
// the Device I/O protocol (which this firmware lacks) on a handle whose
// device path is the end node alone, runs the firmware model on every byte
// written through it, and serves the machine directory that the control
// application names.
#include "testbed/efi/control.h"
#include "testbed/efi/efiheaders.h"
#include "testbed/efi/hostsignal.h"
#include "testbed/efi/legacyram.h"
#include "testbed/efi/servedmachine.h"
#include "testbed/efi/volumefiles.h"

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
    KtqiTestbedControl control;
    ServedMachine machine;
};

TestbedDriver gDriver;

EFI_GUID gDeviceIoGuid = EFI_DEVICE_IO_PROTOCOL_GUID;
EFI_GUID gControlGuid = KTQI_TESTBED_CONTROL_GUID;

void CopyMessage(CHAR8 *message, UINTN size, const char *text) {
    if (size == 0) {
        return;
    }
    UINTN i = 0;
    for (; text[i] != 0 && i + 1 < size; i++) {
        message[i] = static_cast<CHAR8>(text[i]);
    }
    message[i] = 0;
}

void ResetMachine(void) {
    char error[160];
    if (!SaveServedMachine(&gDriver.machine, error, sizeof error)) {
        SignalHost("KTQI-SAVE-FAILED");
    }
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

EFI_STATUS EFIAPI LoadMachine(KtqiTestbedControl *, CHAR16 *directory, CHAR8 *message,
                              UINTN messageSize) {
    char error[256];
    ArmKeyWaitSignal(false);
    if (!LoadServedMachine(&gDriver.machine, directory, error, sizeof error)) {
        CopyMessage(message, messageSize, error);
        return EFI_LOAD_ERROR;
    }
    CopyMessage(message, messageSize, "");
    ArmKeyWaitSignal(true);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SaveMachine(KtqiTestbedControl *, CHAR8 *message, UINTN messageSize) {
    char error[256];
    ArmKeyWaitSignal(false);
    int saved = SaveServedMachine(&gDriver.machine, error, sizeof error);
    UnloadServedMachine(&gDriver.machine);
    CopyMessage(message, messageSize, saved ? "" : error);
    return saved ? EFI_SUCCESS : EFI_DEVICE_ERROR;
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
    driver->control.loadMachine = LoadMachine;
    driver->control.saveMachine = SaveMachine;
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
        BS->InstallMultipleProtocolInterfaces, 8, &gDriver.handle, &DevicePathProtocol,
        &gDriver.path, &gDeviceIoGuid, &gDriver.deviceIo, &gControlGuid, &gDriver.control,
        nullptr);
    if (EFI_ERROR(status)) {
        Print(Ucs2(L"ktqifw: cannot install its protocols: %r\n"), status);
        return status;
    }
    WatchKeyWaits();
    return EFI_SUCCESS;
}
