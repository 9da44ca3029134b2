/*
 * Ends the run if the boot blocks' combined range leaves the ROM, before the ROM file is opened.
 */
#include "engine/layoutcheck.h"

#include "flash/biosinfo.h"
#include "frontend/exitcode.h"
#include "frontend/exitrun.h"

void CheckBootBlockArea(void)
{
    uint16_t count = BlockCount();
    uint16_t bootCount = BootBlockCount();
    if (bootCount == 0)
        return;
    // With 8 blocks and 9 boot blocks, GetBootBlockArea's first index would wrap to 65535, past
    // the last entry.
    if (bootCount > count)
        FailRun(kExitNoFlashInterface, "Boot block area does not lie inside the ROM");
    BootBlockArea area = GetBootBlockArea();
    if (area.address < flashInfo.romBase ||
        area.address + area.size > (uint64_t)flashInfo.romBase + flashInfo.romSize)
        FailRun(kExitNoFlashInterface, "Boot block area does not lie inside the ROM");
}
