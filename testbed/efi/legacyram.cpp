/*
 * Turns the legacy area below 1 MB into RAM and looks after the table segment. OpenLegacyRam must
 * come first, because the clearing writes to the area it opens. ReserveTableWindow and
 * ReleaseTableWindow form a pair around one machine's stay, joined by the TableWindow record.
 */
#include "testbed/efi/legacyram.h"

#include "testbed/efi/portio.h"

namespace {

const uint32_t kWindowLength = 0xFFFF;
const uint32_t kPamStart = 0xC0000;
const uint32_t kConventionalEnd = 0xA0000;

void WriteHostBridgeByte(uint8_t offset, uint8_t value)
{
    // The address port selects an aligned dword and the low two bits pick the byte in the data
    // port: offset 0x91 writes 0x80000090 to 0xCF8, then the value to 0xCFD.
    PortOutLong(0xCF8, 0x80000000u | (offset & 0xFCu));
    PortOutByte((uint16_t)(0xCFC + (offset & 3u)), value);
}

}  // namespace

void OpenLegacyRam(void)
{
    // PAM0 holds only the F0000 segment in its high nibble; PAM1-PAM6 hold
    // two 16 KB ranges each. 3 = reads and writes go to RAM.
    WriteHostBridgeByte(0x90, 0x30);
    for (uint8_t offset = 0x91; offset <= 0x96; offset++) {
        WriteHostBridgeByte(offset, 0x33);
    }
}

int ReserveTableWindow(uint32_t segment, TableWindow *window)
{
    window->address = 0;
    window->pages = 0;
    uint32_t start = segment * 16;
    if (start >= kConventionalEnd) {
        return 1;
    }
    uint32_t end = start + kWindowLength;
    if (end > kConventionalEnd) {
        end = kConventionalEnd;
    }
    EFI_PHYSICAL_ADDRESS first = start & ~0xFFFu;
    // Rounds up to whole pages from the aligned start: segment 0x9FC0 starts at 0x9FC00, is cut at
    // 0xA0000, and takes the one page at 0x9F000.
    UINTN pages = (end - (uint32_t)first + 0xFFF) / 0x1000;
    EFI_STATUS status = uefi_call_wrapper(BS->AllocatePages, 4, AllocateAddress,
                                          EfiBootServicesData, pages, &first);
    if (EFI_ERROR(status)) {
        return 0;
    }
    window->address = first;
    window->pages = pages;
    return 1;
}

void ReleaseTableWindow(TableWindow *window)
{
    if (window->pages != 0) {
        uefi_call_wrapper(BS->FreePages, 2, window->address, window->pages);
    }
    window->address = 0;
    window->pages = 0;
}

void ClearLegacyWindows(uint32_t tableSegment)
{
    SetMem((void *)(UINTN)0xF0000, 0x10000, 0);
    uint32_t start = tableSegment * 16;
    if (start >= kPamStart && start < 0x100000) {
        uint32_t end = start + kWindowLength;
        if (end > 0x100000) {
            end = 0x100000;
        }
        SetMem((void *)(UINTN)start, end - start, 0);
    }
}
