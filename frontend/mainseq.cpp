// The program's spine: the fixed main sequence, the single exit routine and
// the shutdown sequence that releases whatever the run had set up.
#include "frontend/mainseq.h"

#include <stdarg.h>
#include <stdlib.h>

#include "engine/engine.h"
#include "engine/flows.h"
#include "flash/biosinfo.h"
#include "flash/flashifc.h"
#include "flash/services.h"
#include "frontend/console.h"
#include "frontend/exitcode.h"
#include "frontend/runconfig.h"
#include "hwaccess/hwaccess.h"

void RunMainSequence(int argc, char **argv)
{
    if (!ParseOptions(argc, argv)) {
        ShowUsage();
        ExitProgram(kExitUsage);
    }
    ShowBanner();
    if (runConfig.showHelp) {
        ShowUsage();
        ExitProgram(kExitOk);
    }
    PrepareHardwareAccess();

    if (!LoadDriver())
        FailRun(kExitLoadDriver, "Unable to load driver\n");
    if (!InitMemoryManager())
        FailRun(kExitInitMemory, "Unable to initialize memory manager\n");
    int discovery = DiscoverFlashInfo();
    if (discovery != 0)
        FailRun(discovery, "BIOS has no flash information available");
    AllocImageBuffers();

    // Fixed order, whatever the order of the options: the old BIOS is saved
    // before anything can change it.
    if (runConfig.saveRom)
        SaveFlashToFile();
    if (runConfig.backupPrimary)
        BackupPrimaryFlow();
    if (runConfig.updateRom)
        UpdateBiosFlow();
    if (runConfig.diagUpdate)
        DiagImageFlow();
    if (runConfig.machineTypeRequest || runConfig.boxSerialRequest || runConfig.assetTagRequest ||
        runConfig.uniqueIdRequest)
        ReportDmiStrings();
    if (runConfig.reboot)
        RebootSystem();
    ExitProgram(kExitOk);
}

void ExitProgram(int code)
{
    if (code != kExitOk)
        UndoDiagSwitches();
    code = Shutdown(code);
    exit(code);
}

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

void FailRun(int code, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    ReportErrorV(format, args);
    va_end(args);
    ExitProgram(code);
}
