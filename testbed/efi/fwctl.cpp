// The test driver's control application, run from the startup script:
//   ktqifwctl load DIR   serve the machine directory DIR (absolute, on the
//                        driver's volume) from now on
//   ktqifwctl save       write the run's results into it and stop serving
//   ktqifwctl receive    wait for efirun's next run and write its files
//   ktqifwctl send DIR   hand the files under DIR back to efirun
// (the last two through the exchange disk, see exchange.h). A refused
// machine prints its message and ends with an error status, so that the
// script skips the program's run.
#include "testbed/efi/control.h"
#include "testbed/efi/efiheaders.h"
#include "testbed/efi/exchange.h"
#include "testbed/efi/volumefiles.h"

namespace {

bool SameWord(const CHAR16 *a, const CHAR16 *b) {
    return StrCmp(const_cast<CHAR16 *>(a), const_cast<CHAR16 *>(b)) == 0;
}

// directory: null to receive, else the directory to send.
EFI_STATUS Exchange(EFI_HANDLE image, const CHAR16 *directory) {
    EFI_FILE_HANDLE root = OpenImageVolume(image);
    if (root == nullptr) {
        Print(Ucs2(L"ktqifwctl: cannot open its volume\n"));
        return EFI_NOT_FOUND;
    }
    char message[160];
    int ok = directory == nullptr ? ReceiveFiles(root, message, sizeof message)
                                  : SendFiles(root, directory, message, sizeof message);
    uefi_call_wrapper(root->Close, 1, root);
    if (!ok) {
        Print(Ucs2(L"%a\n"), message);
    }
    return ok ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *systemTable) {
    InitializeLib(image, systemTable);
    CHAR16 **argv = nullptr;
    INTN argc = GetShellArgcArgv(image, &argv);
    bool receive = argc == 2 && SameWord(argv[1], Ucs2(L"receive"));
    if (receive || (argc == 3 && SameWord(argv[1], Ucs2(L"send")))) {
        return Exchange(image, receive ? nullptr : argv[2]);
    }
    EFI_GUID controlGuid = KTQI_TESTBED_CONTROL_GUID;
    KtqiTestbedControl *control = nullptr;
    if (EFI_ERROR(uefi_call_wrapper(BS->LocateProtocol, 3, &controlGuid, nullptr,
                                    reinterpret_cast<void **>(&control)))) {
        Print(Ucs2(L"ktqifwctl: the test driver is not loaded\n"));
        return EFI_NOT_FOUND;
    }
    CHAR8 message[512];
    EFI_STATUS status;
    if (argc == 3 && SameWord(argv[1], Ucs2(L"load"))) {
        status = control->loadMachine(control, argv[2], message, sizeof message);
    } else if (argc == 2 && SameWord(argv[1], Ucs2(L"save"))) {
        status = control->saveMachine(control, message, sizeof message);
    } else {
        Print(Ucs2(L"usage: ktqifwctl load DIR | save | receive | send DIR\n"));
        return EFI_INVALID_PARAMETER;
    }
    if (EFI_ERROR(status)) {
        Print(Ucs2(L"%a\n"), message);
    }
    return status;
}
