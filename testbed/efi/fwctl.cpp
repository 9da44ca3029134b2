// The test driver's control application, run from the startup script of a
// serving boot:
//   ktqifwctl receive    wait for efirun's next runs and write their files
//   ktqifwctl send DIR   hand the files under DIR back to efirun
// (through the exchange disk, see exchange.h).
#include "testbed/efi/efiheaders.h"
#include "testbed/efi/exchange.h"
#include "testbed/efi/volumefiles.h"

namespace {

bool SameWord(const CHAR16 *a, const CHAR16 *b)
{
    return StrCmp((CHAR16 *)a, (CHAR16 *)b) == 0;
}

// directory: null to receive, else the directory to send.
EFI_STATUS Exchange(EFI_HANDLE image, const CHAR16 *directory)
{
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

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *systemTable)
{
    InitializeLib(image, systemTable);
    CHAR16 **argv = nullptr;
    INTN argc = GetShellArgcArgv(image, &argv);
    bool receive = argc == 2 && SameWord(argv[1], Ucs2(L"receive"));
    if (receive || (argc == 3 && SameWord(argv[1], Ucs2(L"send")))) {
        return Exchange(image, receive ? nullptr : argv[2]);
    }
    Print(Ucs2(L"usage: ktqifwctl receive | send DIR\n"));
    return EFI_INVALID_PARAMETER;
}
