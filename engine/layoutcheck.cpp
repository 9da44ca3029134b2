#include "engine/layoutcheck.h"

#include "flash/biosinfo.h"
#include "frontend/exitcode.h"
#include "frontend/mainseq.h"

void CheckBootBlockArea(void)
{
    uint16_t count = BlockCount();
    uint16_t bootCount = BootBlockCount();
    if (bootCount == 0)
        return;
    if (bootCount > count)
        FailRun(kExitNoFlashInterface, "Boot block area does not lie inside the ROM");
    uint16_t firstIndex = static_cast<uint16_t>(count - bootCount);
    uint32_t first = BlockAt(firstIndex).address;
    // 64-bit, so that no sum of sizes wraps back into the image.
    uint64_t end = first;
    for (uint16_t i = firstIndex; i < count; i++)
        end += BlockAt(i).size;
    if (first < flashInfo.romBase ||
        end > static_cast<uint64_t>(flashInfo.romBase) + flashInfo.romSize)
        FailRun(kExitNoFlashInterface, "Boot block area does not lie inside the ROM");
}
