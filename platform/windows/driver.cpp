// LoadDriver and UnloadDriver: the NT platform installs vrxfldrv.sys from
// the program's directory as a kernel-driver service for the run; the 9x
// platform opens vrxfldrv.vxd, which the system loads on demand.
#include "platform/windows/driver.h"

#include <string.h>

#include "hwaccess/hwaccess.h"

bool isNtPlatform;
HANDLE driverHandle;

namespace {

const DWORD kModulePathSize = 260;
const char kDriverBaseName[] = "vrxfldrv";

// The directory part of the program path keeps its backslash; the driver's
// name with its ending always fits behind the longest module path.
char driverPath[kModulePathSize + sizeof "vrxfldrv.sys"];

// The program's own path, cut after its last backslash, with the driver's
// base name appended. False when there is no such path.
bool BuildDriverPath(void)
{
    DWORD length = GetModuleFileNameA(GetModuleHandleA(NULL), driverPath, kModulePathSize);
    // A path that filled the whole buffer was cut, and may lack its
    // terminator: it cannot name the program's directory.
    if (length == 0 || length >= kModulePathSize)
        return false;
    char *backslash = strrchr(driverPath, '\\');
    if (backslash == NULL)
        return false;
    backslash[1] = '\0';
    strcat(driverPath, kDriverBaseName);
    return true;
}

HANDLE OpenNtDriver(void)
{
    strcat(driverPath, ".sys");
    // A service that a killed run left behind is cleared first.
    RemoveDriverService(KTQI_DRIVER_SERVICE);
    HANDLE handle = InstallDriverService(KTQI_DRIVER_SERVICE, driverPath);
    // A driver that was installed but gives no device (a missing or broken
    // driver file) is not left registered for the next boot.
    if (handle == INVALID_HANDLE_VALUE)
        RemoveDriverService(KTQI_DRIVER_SERVICE);
    return handle;
}

HANDLE Open9xDriver(void)
{
    HANDLE handle = CreateFileA("\\\\.\\vrxfldrv.vxd", 0, 0, NULL, 0, 0, NULL);
    if (handle == INVALID_HANDLE_VALUE)
        handle = CreateFileA("\\\\.\\" KTQI_DRIVER_SERVICE, 0, 0, NULL, 0,
                             FILE_FLAG_DELETE_ON_CLOSE, NULL);
    return handle;
}

}  // namespace

void QueryVersion(OSVERSIONINFOA *version)
{
    memset(version, 0, sizeof *version);
    version->dwOSVersionInfoSize = sizeof *version;
    GetVersionExA(version);
}

int LoadDriver(void)
{
    static_assert(sizeof(OSVERSIONINFOA) == 148, "the version query passes 148 bytes");
    OSVERSIONINFOA version;
    QueryVersion(&version);
    isNtPlatform = version.dwPlatformId == VER_PLATFORM_WIN32_NT;

    if (!BuildDriverPath())
        return 0;
    HANDLE handle = isNtPlatform ? OpenNtDriver() : Open9xDriver();
    if (handle == INVALID_HANDLE_VALUE)
        return 0;
    driverHandle = handle;
    return 1;
}

int UnloadDriver(void)
{
    if (driverHandle == 0)
        return 1;
    HANDLE handle = driverHandle;
    driverHandle = 0;
    if (isNtPlatform) {
        CloseHandle(handle);
        return RemoveDriverService(KTQI_DRIVER_SERVICE);
    }
    return CloseHandle(handle) ? 1 : 0;
}
