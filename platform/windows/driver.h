// The Windows backend's shared state and the steps of loading the driver.
// driverHandle is the one open device of the run; isNtPlatform, set by
// LoadDriver, selects the service path and the request codes. Both live
// from LoadDriver to UnloadDriver.
#ifndef KTQI_WINDOWS_DRIVER_H
#define KTQI_WINDOWS_DRIVER_H

#include <windows.h>

// The name of the service, of the NT driver's device and of the 9x fallback
// device.
#define KTQI_DRIVER_SERVICE "GENERICDRV"

extern bool isNtPlatform;
extern HANDLE driverHandle;

// GetVersionExA with the 148-byte structure, zero-filled, so that a failed
// query reads as platform 0, version 0.
void QueryVersion(OSVERSIONINFOA *version);

// Stops and deletes the service; the result is DeleteService's (0 when the
// service does not exist).
int RemoveDriverService(const char *name);

// Deletes a service of that name, creates and starts it for the driver file
// at path, and opens its device. INVALID_HANDLE_VALUE when the device does
// not open: only the open decides whether the driver is usable.
HANDLE InstallDriverService(const char *name, const char *path);

#endif
