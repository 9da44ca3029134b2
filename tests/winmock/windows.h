// The few Win32 declarations the Windows backend uses, for building it on
// the 64-bit host against winmock.cpp, which records every call. Types keep
// their Win32 widths (DWORD is 32 bits); calling conventions do not matter
// on the host.
#ifndef KTQI_WINMOCK_WINDOWS_H
#define KTQI_WINMOCK_WINDOWS_H

#include <stddef.h>
#include <stdint.h>

#define WINAPI
#define TRUE 1
#define FALSE 0

typedef int BOOL;
// Fixed-width types, because long has 64 bits on many 64-bit hosts and would change the structure
// sizes and request layouts.
typedef int32_t LONG;
typedef uint32_t DWORD;
typedef DWORD *LPDWORD;
// Module, service and token handles are all plain void pointers here, so the compiler does not
// notice when one kind is passed for another.
typedef void *HANDLE;
typedef HANDLE HMODULE;
typedef HANDLE SC_HANDLE;
typedef HANDLE *PHANDLE;
typedef char *LPSTR;
typedef const char *LPCSTR;
typedef void *LPVOID;
typedef struct _SECURITY_ATTRIBUTES *LPSECURITY_ATTRIBUTES;
typedef struct _OVERLAPPED *LPOVERLAPPED;

// CreateFileA reports failure with this value and not with NULL, unlike the service calls; going
// through intptr_t sets every bit of a 64-bit pointer.
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_PLATFORM_WIN32_NT 2

// Five DWORDs and 128 characters give 5 * 4 + 128 = 148 bytes, the size the driver tests expect in
// the recorded GetVersionExA call. The caller stores it in dwOSVersionInfoSize before the call.
typedef struct {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    char szCSDVersion[128];
} OSVERSIONINFOA;

BOOL GetVersionExA(OSVERSIONINFOA *version);
HMODULE GetModuleHandleA(LPCSTR name);
// Returns the length without the terminator, so 260 bytes hold a path of at most 259 characters; a
// result equal to size means the path was cut.
DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size);

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define OPEN_EXISTING 3
#define FILE_ATTRIBUTE_NORMAL 0x80
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flags, HANDLE pattern);
BOOL CloseHandle(HANDLE handle);
// in and out may be the same buffer, in which case the answer overwrites the request.
BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                     LPDWORD returned, LPOVERLAPPED overlapped);

#define SC_MANAGER_ALL_ACCESS 0xF003F
#define SERVICE_ALL_ACCESS 0xF01FF
#define SERVICE_KERNEL_DRIVER 1
#define SERVICE_DEMAND_START 3
#define SERVICE_ERROR_NORMAL 1
#define SERVICE_CONTROL_STOP 1

typedef struct {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
} SERVICE_STATUS;

SC_HANDLE OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD access);
SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR name, DWORD access);
SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR name, LPCSTR displayName, DWORD access,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCSTR binaryPath,
                         LPCSTR loadOrderGroup, LPDWORD tagId, LPCSTR dependencies, LPCSTR account,
                         LPCSTR password);
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS *status);
// Only marks the service; its entry goes once the service has stopped and its open handles are
// closed.
BOOL DeleteService(SC_HANDLE service);
BOOL StartServiceA(SC_HANDLE service, DWORD argumentCount, LPCSTR *arguments);
BOOL CloseServiceHandle(SC_HANDLE handle);

int wsprintfA(LPSTR buffer, LPCSTR format, ...);

#define TOKEN_ADJUST_PRIVILEGES 0x20
#define SE_PRIVILEGE_ENABLED 2
#define EWX_REBOOT 2

typedef struct {
    DWORD LowPart;
    LONG HighPart;
} LUID;

typedef struct {
    LUID Luid;
    DWORD Attributes;
} LUID_AND_ATTRIBUTES;

// The array has room for one entry, so PrivilegeCount must not exceed 1 without a larger
// allocation.
typedef struct {
    DWORD PrivilegeCount;
    LUID_AND_ATTRIBUTES Privileges[1];
} TOKEN_PRIVILEGES;

HANDLE GetCurrentProcess(void);
BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token);
BOOL LookupPrivilegeValueA(LPCSTR system, LPCSTR name, LUID *luid);
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, TOKEN_PRIVILEGES *state,
                           DWORD previousSize, TOKEN_PRIVILEGES *previous, LPDWORD returned);
BOOL ExitWindowsEx(unsigned flags, DWORD reason);

#define CTRL_C_EVENT 0
#define CTRL_BREAK_EVENT 1
#define CTRL_CLOSE_EVENT 2
#define CTRL_LOGOFF_EVENT 5
#define CTRL_SHUTDOWN_EVENT 6

// A nonzero result means the event was handled; zero passes it on to the next handler.
typedef BOOL (*PHANDLER_ROUTINE)(DWORD eventType);
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);

#endif
