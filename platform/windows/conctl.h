// The console control handler: answers every console control event as
// handled, so that none gets the system's default treatment, which ends
// the process.
#ifndef KTQI_WINDOWS_CONCTL_H
#define KTQI_WINDOWS_CONCTL_H

#include <windows.h>

BOOL WINAPI ConsoleControlHandler(DWORD eventType);

#endif
