// The driver's kernel-driver service on the NT platform: removed, created,
// started and its device opened for each run, removed again at its end.
#include "platform/windows/driver.h"

namespace {

// Deleting a service only marks it; the wait for the entry to go is
// bounded so that a service held open elsewhere cannot stall the run.
const int kDeleteWaitTries = 4096;

const DWORD kMajorVersionGlobalNames = 5;

void StopDriverService(SC_HANDLE manager, const char *name)
{
    SC_HANDLE service = OpenServiceA(manager, name, SERVICE_ALL_ACCESS);
    if (service == NULL)
        return;
    SERVICE_STATUS status;
    ControlService(service, SERVICE_CONTROL_STOP, &status);
    CloseServiceHandle(service);
}

int DeleteDriverService(SC_HANDLE manager, const char *name)
{
    SC_HANDLE service = OpenServiceA(manager, name, SERVICE_ALL_ACCESS);
    if (service == NULL)
        return 0;
    int deleted = DeleteService(service) ? 1 : 0;
    CloseServiceHandle(service);
    // An entry that was not deleted will not go.
    for (int i = 0; deleted && i < kDeleteWaitTries; i++) {
        service = OpenServiceA(manager, name, SERVICE_ALL_ACCESS);
        if (service == NULL)
            break;
        CloseServiceHandle(service);
    }
    return deleted;
}

void CreateDriverService(SC_HANDLE manager, const char *name, const char *path)
{
    SC_HANDLE service = CreateServiceA(manager, name, name, SERVICE_ALL_ACCESS,
                                       SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                                       SERVICE_ERROR_NORMAL, path, NULL, NULL, NULL, NULL, NULL);
    if (service != NULL)
        CloseServiceHandle(service);
}

void StartDriverService(SC_HANDLE manager, const char *name)
{
    SC_HANDLE service = OpenServiceA(manager, name, SERVICE_ALL_ACCESS);
    if (service == NULL)
        return;
    // A failed start, also one other than "already running", is not an
    // error of its own: the device open that follows decides.
    StartServiceA(service, 0, NULL);
    CloseServiceHandle(service);
}

// NT 4 has one name space for devices; from Windows 2000 on a service's
// device is reached through the global one, also from a terminal session.
HANDLE OpenDriverDevice(const char *name)
{
    OSVERSIONINFOA version;
    QueryVersion(&version);
    DWORD major =
        version.dwPlatformId == VER_PLATFORM_WIN32_NT ? version.dwMajorVersion : 0xFFFFFFFFu;
    char devicePath[64];
    if (major < kMajorVersionGlobalNames)
        wsprintfA(devicePath, "\\\\.\\%s", name);
    else
        wsprintfA(devicePath, "\\\\.\\Global\\%s", name);
    return CreateFileA(devicePath, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, NULL);
}

}  // namespace

int RemoveDriverService(const char *name)
{
    SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    if (manager == NULL)
        return 0;
    StopDriverService(manager, name);
    int deleted = DeleteDriverService(manager, name);
    CloseServiceHandle(manager);
    return deleted;
}

HANDLE InstallDriverService(const char *name, const char *path)
{
    // Without the manager no service can be set up, but a device that is
    // already there still serves the run.
    SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    if (manager != NULL) {
        DeleteDriverService(manager, name);
        CreateDriverService(manager, name, path);
        StartDriverService(manager, name);
    }
    HANDLE device = OpenDriverDevice(name);
    if (manager != NULL)
        CloseServiceHandle(manager);
    return device;
}
