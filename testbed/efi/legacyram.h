// The legacy memory below 1 MB that the firmware interface lives in: the
// F000 segment and the table segment must be plain writable RAM.
#ifndef KTQI_TESTBED_EFI_LEGACYRAM_H
#define KTQI_TESTBED_EFI_LEGACYRAM_H

#include "testbed/efi/efiheaders.h"

// Switches 0xC0000-0xFFFFF from the firmware's read-only shadow to writable
// RAM through the chipset's PAM registers (host bridge 0:0.0, 0x90-0x96).
void OpenLegacyRam(void);

// Memory that one machine's tables occupy outside the PAM area.
struct TableWindow {
    EFI_PHYSICAL_ADDRESS address;  // page-aligned start of what was reserved
    UINTN pages;                   // 0: nothing reserved
};

// Makes the 0xFFFF-byte window of a table segment usable: inside the PAM
// area nothing is needed; in conventional memory the pages are reserved so
// that no allocation of the program lands on the tables. 0 when they are
// taken.
int ReserveTableWindow(uint32_t segment, TableWindow *window);

// Gives reserved pages back; safe on a window that reserved nothing.
void ReleaseTableWindow(TableWindow *window);

// Clears what a machine laid out at a table segment and in the F000 segment,
// so that the next machine does not find a stale header or table.
void ClearLegacyWindows(uint32_t tableSegment);

#endif
