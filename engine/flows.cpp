#include "engine/flows.h"

#include "engine/engine.h"
#include "engine/flashpass.h"
#include "engine/flashsave.h"
#include "engine/layoutcheck.h"
#include "engine/romcheck.h"
#include "engine/romread.h"
#include "flash/biosinfo.h"
#include "flash/services.h"
#include "frontend/console.h"
#include "frontend/exitcode.h"
#include "frontend/exitrun.h"
#include "frontend/runconfig.h"

namespace {

// The region selection that DiagImageFlow found; 0 until it has found one.
uint8_t savedSelection;

// The region that a GetFlashSelect answer names, as SetFlashSelect takes it.
uint8_t RegionOf(uint8_t selection)
{
    return selection != 0 ? kRegionSecondary : kRegionPrimary;
}

void ProgramImage(void)
{
    ErasePass();
    WritePass();
    VerifyPass();
}

void ProgramFromRomFile(void)
{
    CheckBootBlockArea();
    if (!OpenRomFile())
        FailRun(kExitOpenFile, "Cannot open %s\n", runConfig.romFileName);
    ReadInputFileIntoImage();
    int r = CheckRomFile();
    if (r != 0)
        ExitProgram(r);
    ProgramImage();
}

// A diagnostic image gets neither the ROM ID nor the boot-block check.
void ProgramFromDiagFile(void)
{
    if (!OpenDiagFile())
        FailRun(kExitOpenFile, "Cannot open %s\n", runConfig.diagFileName);
    ReadInputFileIntoImage();
    ProgramImage();
}

[[noreturn]] void FailBackup(void)
{
    FailRun(kExitBackupFailed, "Backup of the Primary BIOS has failed");
}

}  // namespace

// A machine that booted from the secondary BIOS gets the secondary region
// programmed and is left with the primary region selected.
void UpdateBiosFlow(void)
{
    uint8_t booted = 0;
    if (!GetBootStatus(&booted))
        return;
    if (booted == 0) {
        ProgramFromRomFile();
        return;
    }
    if (!SetFlashSelect(kRegionSecondary))
        return;
    ProgramFromRomFile();
    SetFlashSelect(kRegionPrimary);
}

void BackupPrimaryFlow(void)
{
    uint8_t booted = 0;
    uint8_t selection = 0;
    if (!GetBootStatus(&booted) || !GetFlashSelect(&selection))
        FailBackup();
    if (booted != 0) {
        ReportError("Secondary BIOS booted, backup of Primary BIOS halted");
        return;
    }
    if (!SetFlashSelect(kRegionPrimary))
        FailBackup();
    ReadFlashIntoImage();
    if (!SetFlashSelect(kRegionSecondary))
        FailBackup();
    ProgramImage();
    SetFlashSelect(RegionOf(selection));
    PrintMessage("Backup of the Primary BIOS has succeeded\n");
}

// On any failure after the selection was saved, the exit routine undoes the
// switches (UndoDiagSwitches).
void DiagImageFlow(void)
{
    if (runConfig.diagFileName[0] == '\0') {
        ReportError("Diagnostic Filename information is incorrect/not present.");
        return;
    }
    // A failed query leaves a stale buffer byte as its answer: the exit
    // routine must not restore a region from it.
    uint8_t selection = 0;
    if (!GetFlashSelect(&selection))
        FailRun(kExitDiagFailed, "Update of the Diagnostic Image has failed");
    savedSelection = selection;
    if (!SetDiagSelect(kDiagIn))
        FailRun(kExitDiagFailed, "Update of the Diagnostic Image has failed");
    ProgramFromDiagFile();
    SetDiagSelect(kDiagOut);
    SetFlashSelect(RegionOf(savedSelection));
    PrintMessage("Update of the Diagnostic Image has succeeded\n");
}

// Needs the FlashRequest block, so acts only once discovery has located it.
void UndoDiagSwitches(void)
{
    if (!runConfig.diagUpdate || flashInfo.request == nullptr)
        return;
    SetDiagSelect(kDiagOut);
    SetFlashSelect(RegionOf(savedSelection));
}
