// Console control events (Ctrl+C, Ctrl+Break, closing the console) must not
// end the process while the flash is being rewritten. The handler is
// installed right after the help check and stays for the whole run.
#include <windows.h>

#include "hwaccess/hwaccess.h"
#include "platform/windows/conctl.h"

// Called by the system on a thread of its own: it touches no state.
BOOL WINAPI ConsoleControlHandler(DWORD)
{
    return TRUE;
}

void PrepareHardwareAccess(void)
{
    SetConsoleCtrlHandler(ConsoleControlHandler, TRUE);
}

void FinishHardwareAccess(void) {}
