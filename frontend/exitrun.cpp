// The exit routine and the shutdown sequence that releases, in reverse
// order, whatever the run had set up.
#include "frontend/exitrun.h"

#include <stdarg.h>
#include <stdlib.h>

#include "engine/engine.h"
#include "engine/flows.h"
#include "flash/biosinfo.h"
#include "flash/flashifc.h"
#include "frontend/console.h"
#include "frontend/exitcode.h"
#include "hwaccess/hwaccess.h"

namespace {

// Returns the code the process reports.
int Shutdown(int code)
{
    // The code passed in always wins; failures here only fill an empty code,
    // but each of them is still reported.
    FreeImageBuffers();
    int result = CloseFlashInterface();
    if (result != 0) {
        ReportError("Unable to close BIOS flash interface\n");
        if (code == kExitOk)
            code = result;
    }
    result = ReleaseFlashInfo();
    if (result != 0) {
        ReportError("Unable to close BIOS mapping\n");
        if (code == kExitOk)
            code = result;
    }
    if (!CloseMemoryManager()) {
        ReportError("Unable to close memory manager\n");
        if (code == kExitOk)
            code = kExitCloseMemory;
    }
    if (!UnloadDriver()) {
        ReportError("Unable to unload driver\n");
        if (code == kExitOk)
            code = kExitUnloadDriver;
    }
    CloseInputFile();
    FinishHardwareAccess();
    return code;
}

}  // namespace

void ExitProgram(int code)
{
    if (code != kExitOk)
        UndoDiagSwitches();
    code = Shutdown(code);
    exit(code);
}

void FailRun(int code, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    ReportErrorV(format, args);
    va_end(args);
    ExitProgram(code);
}
