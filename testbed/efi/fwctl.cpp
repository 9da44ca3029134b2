// The test driver's control application, run from the startup script:
//   ktqifwctl load DIR   serve the machine directory DIR (absolute, on the
//                        driver's volume) from now on
//   ktqifwctl save       write the run's results into it and stop serving
// A refused machine prints its message and ends with an error status, so
// that the script skips the program's run.
#include "testbed/efi/control.h"
#include "testbed/efi/efiheaders.h"

namespace {

bool SameWord(const CHAR16 *a, const CHAR16 *b) {
    return StrCmp(const_cast<CHAR16 *>(a), const_cast<CHAR16 *>(b)) == 0;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *systemTable) {
    InitializeLib(image, systemTable);
    CHAR16 **argv = nullptr;
    INTN argc = GetShellArgcArgv(image, &argv);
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
        Print(Ucs2(L"usage: ktqifwctl load DIR | save\n"));
        return EFI_INVALID_PARAMETER;
    }
    if (EFI_ERROR(status)) {
        Print(Ucs2(L"%a\n"), message);
    }
    return status;
}
