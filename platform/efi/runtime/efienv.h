// The firmware's handles that the whole program reaches: recorded once at
// start-up and valid until the image exits.
#ifndef KTQI_EFI_EFIENV_H
#define KTQI_EFI_EFIENV_H

extern "C" {
#include <efi.h>
}

extern EFI_HANDLE imageHandle;
extern EFI_SYSTEM_TABLE *systemTable;
extern EFI_BOOT_SERVICES *bootServices;

// The program's own main routine, called by the start-up code with the
// arguments of the command line; its result becomes the image's status.
int ProgramMain(int argc, char **argv);

#endif
