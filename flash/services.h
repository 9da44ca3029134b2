// Dual-BIOS selection, boot status, the diagnostic region switch and the
// DMI strings (commands 0x25 to 0x28).
#ifndef KTQI_SERVICES_H
#define KTQI_SERVICES_H

#include <stdint.h>

enum DmiItem { MachineTypeModel = 1, BoxSerialNumber = 2, AssetTag = 3, UniqueId = 4 };

enum {
    kRegionPrimary = 1,  // SetFlashSelect values
    kRegionSecondary = 0x11,
    kDiagOut = 1,  // SetDiagSelect values
    kDiagIn = 2,
    kDmiFieldSize = 128
};

int GetFlashSelect(uint8_t *selection);
int SetFlashSelect(uint8_t region);
int GetBootStatus(uint8_t *booted);
int SetDiagSelect(uint8_t value);
int GetDmiString(uint8_t item, char *text);
int SetDmiString(uint8_t item, const char *text);
void ReportDmiStrings(void);

#endif
