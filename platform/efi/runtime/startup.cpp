// The image's entry point: prepares the environment the program expects and
// runs its main routine.
#include <stdlib.h>

#include "platform/efi/runtime/cmdline.h"
#include "platform/efi/runtime/efienv.h"

extern "C" {
#include <efilib.h>
}

EFI_HANDLE imageHandle;
EFI_SYSTEM_TABLE *systemTable;
EFI_BOOT_SERVICES *bootServices;

namespace {

char *noArguments[] = {nullptr};

// The shell hands the command line as typed in the load options.
char **BuildArguments(int *argc)
{
    *argc = 0;
    EFI_LOADED_IMAGE *image = nullptr;
    if (EFI_ERROR(bootServices->HandleProtocol(imageHandle, &LoadedImageProtocol,
                                               (void **)&image)) ||
        !image->LoadOptions || image->LoadOptionsSize < sizeof(CHAR16))
        return noArguments;
    size_t length = image->LoadOptionsSize / sizeof(CHAR16);
    char *storage = (char *)AllocatePool(CommandLineStorageSize(length));
    char **argv = (char **)AllocatePool(CommandLineVectorSize(length) * sizeof(char *));
    if (!storage || !argv)
        return noArguments;
    *argc = SplitCommandLine((const uint16_t *)image->LoadOptions, length, storage, argv);
    return argv;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *table)
{
    imageHandle = image;
    systemTable = table;
    bootServices = table->BootServices;
    // A flash update outlasts the firmware's watchdog period.
    bootServices->SetWatchdogTimer(0, 0, 0, nullptr);
    InitializeLib(image, table);
    int argc = 0;
    char **argv = BuildArguments(&argc);
    exit(ProgramMain(argc, argv));
}
