// The program's spine: the fixed main sequence of a run, whatever the order
// of its options.
#include "frontend/mainseq.h"

#include "engine/engine.h"
#include "engine/flows.h"
#include "flash/biosinfo.h"
#include "flash/services.h"
#include "frontend/console.h"
#include "frontend/exitcode.h"
#include "frontend/exitrun.h"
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
