// The port access of the EFI build: the Device I/O protocol that the
// firmware publishes on the root device path.
#ifndef KTQI_EFI_DEVICEIO_H
#define KTQI_EFI_DEVICEIO_H

#include "platform/efi/runtime/efienv.h"

// Finds the protocol and keeps it for every port write of the run; returns
// the firmware's status.
EFI_STATUS ObtainDeviceIo(void);

#endif
