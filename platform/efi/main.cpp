// The EFI build's main routine: the port access first, then the core.
#include "frontend/mainseq.h"
#include "platform/efi/deviceio.h"

int ProgramMain(int argc, char **argv)
{
    // Without the port access there is nothing this program can do; the
    // firmware's status goes back to the shell before anything is printed.
    EFI_STATUS status = ObtainDeviceIo();
    if (EFI_ERROR(status))
        return (int)status;
    RunMainSequence(argc, argv);
}
