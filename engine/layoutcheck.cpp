#include "engine/layoutcheck.h"

#include "flash/biosinfo.h"
#include "frontend/exitcode.h"
#include "frontend/mainseq.h"

// True when offset to offset + length lies within the image; 64-bit so that
// no sum wraps.
static bool InsideImage(uint64_t offset, uint64_t length)
{
    return offset + length <= flashInfo.romSize;
}

void CheckBlockLayout(void)
{
    for (uint16_t i = 0; i < BlockCount(); i++) {
        BlockEntry block = BlockAt(i);
        if (block.address < flashInfo.romBase ||
            !InsideImage(block.address - flashInfo.romBase, block.size))
            FailRun(kExitNoFlashInterface, "Flash block 0x%08lX lies outside the ROM\n",
                    static_cast<unsigned long>(block.address));
    }
}

void CheckRomLayout(void)
{
    if (flashInfo.romSize < 32)
        FailRun(kExitNoFlashInterface, "ROM ID lies outside the ROM\n");

    uint16_t count = BlockCount();
    uint16_t bootCount = BootBlockCount();
    if (bootCount == 0)
        return;
    if (bootCount > count)
        FailRun(kExitNoFlashInterface, "Boot block area lies outside the ROM\n");
    uint32_t first = BlockAt(static_cast<uint16_t>(count - bootCount)).address;
    uint64_t total = 0;
    for (uint16_t i = static_cast<uint16_t>(count - bootCount); i < count; i++)
        total += BlockAt(i).size;
    if (first < flashInfo.romBase || !InsideImage(first - flashInfo.romBase, total))
        FailRun(kExitNoFlashInterface, "Boot block area lies outside the ROM\n");
}
