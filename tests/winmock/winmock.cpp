// The recording Win32 stand-in of winmock.h.
#include "winmock.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace winmock {

// The state that the test and the pretended system share. A test calls Reset(), sets fields here,
// runs the program's code, then reads `calls` and `requests`. The Win32 functions below mostly
// follow one path: build an argument string, pass it to Call(), which logs it and applies
// `failing`, then answer from these fields.
System os;

namespace {

// Handles are tags: the log says which kind of handle a call closes.
HANDLE const kModule = (HANDLE)0x1000;
// Handle values just need to be distinct, so that HandleName() can turn them back into words. They
// are compared and never dereferenced.
HANDLE const kDevice = (HANDLE)0x2000;
SC_HANDLE const kManager = (SC_HANDLE)0x3000;
SC_HANDLE const kService = (SC_HANDLE)0x4000;
// The same value as INVALID_HANDLE_VALUE. HandleName() has no case for it, so closing either one
// is logged as "unknown".
HANDLE const kProcess = (HANDLE)(intptr_t)-1;
HANDLE const kToken = (HANDLE)0x5000;

std::string Hex(DWORD value)
{
    // The longest result is "0x" with eight digits and the terminator, 11 bytes. Zero gives "0x0".
    char text[16];
    snprintf(text, sizeof text, "0x%X", value);
    return text;
}

std::string Text(LPCSTR text)
{
    // Building a std::string from a null pointer is undefined, so null becomes a word that can be
    // logged.
    return text != NULL ? text : "NULL";
}

std::string HandleName(HANDLE handle)
{
    if (handle == kDevice)
        return "device";
    if (handle == kManager)
        return "manager";
    if (handle == kService)
        return "service";
    if (handle == kToken)
        return "token";
    return "unknown";
}

// Logs the call and tells whether the test wants it to fail.
bool Call(const char *name, const std::string &arguments = "")
{
    // Failure goes by function name, not by call: while a name is in `failing`, each call of that
    // function fails.
    bool fails = os.failing.count(name) != 0;
    std::string line = name;
    if (!arguments.empty())
        line += " " + arguments;
    if (fails)
        line += " failed";
    // Logged before returning, so the line is already the last one when the caller goes on to use
    // Failed().
    os.calls.push_back(line);
    return !fails;
}

// Marks the last logged call as failed for a reason of the pretended
// system itself.
void Failed()
{
    // Needs a preceding Call() that returned true in the same function. Otherwise there may be no
    // line to extend, or the suffix would appear twice.
    os.calls.back() += " failed";
}

}  // namespace

void Reset()
{
    // Value-initialisation zeroes the plain fields, so flags, counters, `key` and the console
    // handler need no lines of their own. It also empties the logs left by the previous test.
    os = System();
    os.platformId = VER_PLATFORM_WIN32_NT;
    os.majorVersion = 5;
    os.minorVersion = 1;
    os.modulePath = "C:\\ktqi\\ktqiwin.exe";
    // An empty std::function would throw when DeviceIoControl calls it, so a default is installed.
    // It leaves the buffer untouched.
    os.driver = [](DWORD, unsigned char *, DWORD size) { return size; };
}

bool DeliverConsoleEvent(DWORD eventType)
{
    return os.consoleHandler != NULL && os.consoleHandler(eventType);
}

}  // namespace winmock

using winmock::os;

BOOL GetVersionExA(OSVERSIONINFOA *version)
{
    // The caller is to pass a zero-filled structure with only its size set.
    OSVERSIONINFOA zeroed;
    // memset also covers any padding, which lets the whole structure be compared bytewise.
    memset(&zeroed, 0, sizeof zeroed);
    zeroed.dwOSVersionInfoSize = version->dwOSVersionInfoSize;
    // Must run before the version fields are filled in below. It reads the full structure whatever
    // size the caller stated.
    bool clean = memcmp(&zeroed, version, sizeof zeroed) == 0;
    if (!winmock::Call("GetVersionExA", std::to_string(version->dwOSVersionInfoSize) +
                                            (clean ? " zeroed" : " dirty")))
        return FALSE;
    version->dwPlatformId = os.platformId;
    version->dwMajorVersion = os.majorVersion;
    version->dwMinorVersion = os.minorVersion;
    return TRUE;
}

HMODULE GetModuleHandleA(LPCSTR name)
{
    winmock::Call("GetModuleHandleA", winmock::Text(name));
    return name == NULL ? winmock::kModule : NULL;
}

// As Windows XP does: a path that does not fit is cut to the buffer's size
// without a terminator.
DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size)
{
    // Call() stands first so that a call with a foreign module handle is still logged; it then
    // returns 0 without the " failed" mark.
    if (!winmock::Call("GetModuleFileNameA", std::to_string(size)) || module != winmock::kModule)
        return 0;
    DWORD length = (DWORD)os.modulePath.size();
    // Equality counts as not fitting, because the terminator needs a byte too. The default path
    // has 19 characters: size 20 copies all with the terminator and returns 19, while size 19
    // copies 19 bytes unterminated and also returns 19. A caller must compare the result with its
    // size.
    if (length >= size) {
        memcpy(buffer, os.modulePath.data(), size);
        return size;
    }
    memcpy(buffer, os.modulePath.c_str(), length + 1);
    return length;
}

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flags, HANDLE pattern)
{
    std::string arguments = std::string(name) + " " + winmock::Hex(access) + " " +
                            winmock::Hex(share) + " " + (security ? "security" : "NULL") + " " +
                            std::to_string(disposition) + " " + winmock::Hex(flags) + " " +
                            (pattern ? "template" : "NULL");
    if (!winmock::Call("CreateFileA", arguments))
        return INVALID_HANDLE_VALUE;
    // The name must match an entry of `devices` exactly, including case.
    if (os.devices.count(name) == 0) {
        winmock::Failed();
        return INVALID_HANDLE_VALUE;
    }
    return winmock::kDevice;
}

BOOL CloseHandle(HANDLE handle)
{
    return winmock::Call("CloseHandle", winmock::HandleName(handle));
}

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                     LPDWORD returned, LPOVERLAPPED overlapped)
{
    winmock::DeviceRequest request;
    request.code = code;
    // Copied with an explicit length, so zero bytes survive, and before the driver runs, since the
    // driver may overwrite the same buffer with its answer.
    request.input.assign((const char *)in, inSize);
    request.outSize = outSize;
    request.sameBuffer = in == out;
    request.overlapped = overlapped != NULL;
    // Recorded ahead of Call(), so requests that are made to fail show up here as well.
    os.requests.push_back(request);
    if (!winmock::Call("DeviceIoControl", winmock::HandleName(device) + " " + winmock::Hex(code)))
        return FALSE;
    *returned = os.driver(code, (unsigned char *)out, outSize);
    return TRUE;
}

SC_HANDLE OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD access)
{
    if (!winmock::Call("OpenSCManagerA", winmock::Text(machine) + " " + winmock::Text(database) +
                                             " " + winmock::Hex(access)))
        return NULL;
    return winmock::kManager;
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR name, DWORD access)
{
    if (!winmock::Call("OpenServiceA",
                       winmock::HandleName(manager) + " " + name + " " + winmock::Hex(access)))
        return NULL;
    // Counts down a pending deletion. With deleteLingers at 2, DeleteService only marks the entry,
    // the next two opens succeed (2 to 1, 1 to 0), and the third removes it and fails.
    if (os.serviceExists && os.markedForDelete) {
        if (os.deleteLingers == 0) {
            os.serviceExists = false;
            os.markedForDelete = false;
        } else {
            os.deleteLingers--;
        }
    }
    // Checked after the countdown, so the open that removes the entry already reports it as gone.
    if (!os.serviceExists) {
        winmock::Failed();
        return NULL;
    }
    return winmock::kService;
}

SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR name, LPCSTR displayName, DWORD access,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCSTR binaryPath,
                         LPCSTR loadOrderGroup, LPDWORD tagId, LPCSTR dependencies, LPCSTR account,
                         LPCSTR password)
{
    std::string arguments = winmock::HandleName(manager) + " " + name + " " + displayName + " " +
                            winmock::Hex(access) + " " + std::to_string(serviceType) + " " +
                            std::to_string(startType) + " " + std::to_string(errorControl) + " " +
                            binaryPath + " " + winmock::Text(loadOrderGroup) + " " +
                            (tagId ? "tag" : "NULL") + " " + winmock::Text(dependencies) + " " +
                            winmock::Text(account) + " " + winmock::Text(password);
    if (!winmock::Call("CreateServiceA", arguments))
        return NULL;
    // A service marked for deletion still counts as existing. Creating does not advance the
    // countdown; opening does, so code that waits for the name to become free has to keep trying
    // OpenServiceA.
    if (os.serviceExists) {
        winmock::Failed();
        return NULL;
    }
    os.serviceExists = true;
    return winmock::kService;
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS *status)
{
    if (!winmock::Call("ControlService",
                       winmock::HandleName(service) + " " + std::to_string(control)) ||
        status == NULL)
        return FALSE;
    // Stopping a service that is not running succeeds too. Other control codes are logged and
    // change nothing.
    if (control == SERVICE_CONTROL_STOP)
        os.serviceRunning = false;
    return TRUE;
}

BOOL DeleteService(SC_HANDLE service)
{
    if (!winmock::Call("DeleteService", winmock::HandleName(service)))
        return FALSE;
    // An entry that handles elsewhere keep open is only marked, and goes
    // later.
    if (os.deleteLingers == 0)
        os.serviceExists = false;
    else
        os.markedForDelete = true;
    return TRUE;
}

BOOL StartServiceA(SC_HANDLE service, DWORD argumentCount, LPCSTR *arguments)
{
    if (!winmock::Call("StartServiceA", winmock::HandleName(service) + " " +
                                            std::to_string(argumentCount) + " " +
                                            (arguments ? "arguments" : "NULL")))
        return FALSE;
    // Deleting a service does not clear this flag, so a service deleted while running and created
    // again still counts as started until it is stopped.
    if (os.serviceRunning) {
        winmock::Failed();
        return FALSE;
    }
    os.serviceRunning = true;
    return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE handle)
{
    return winmock::Call("CloseServiceHandle", winmock::HandleName(handle));
}

int wsprintfA(LPSTR buffer, LPCSTR format, ...)
{
    // Formats for real through the C library and bypasses Call(), so it leaves no log line and
    // `failing` has no effect on it. The buffer must have room for the whole text and its
    // terminator.
    va_list args;
    va_start(args, format);
    int length = vsprintf(buffer, format, args);
    va_end(args);
    return length;
}

HANDLE GetCurrentProcess(void)
{
    return winmock::kProcess;
}

BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token)
{
    // A foreign process handle is not refused, just logged as "other", leaving the judgement to
    // the test.
    if (!winmock::Call("OpenProcessToken",
                       std::string(process == winmock::kProcess ? "current" : "other") + " " +
                           winmock::Hex(access)))
        return FALSE;
    *token = winmock::kToken;
    return TRUE;
}

BOOL LookupPrivilegeValueA(LPCSTR systemName, LPCSTR name, LUID *luid)
{
    if (!winmock::Call("LookupPrivilegeValueA", winmock::Text(systemName) + " " + name))
        return FALSE;
    // A fixed value for whatever name is asked. It reappears as "19:0" in the
    // AdjustTokenPrivileges line, which shows that the caller passed on what it looked up.
    luid->LowPart = 19;
    luid->HighPart = 0;
    return TRUE;
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, TOKEN_PRIVILEGES *state,
                           DWORD previousSize, TOKEN_PRIVILEGES *previous, LPDWORD returned)
{
    // Only the first privilege is logged, so `state` must hold at least one. One entry with
    // attributes 2 and no previous state reads "token 0 1 19:0 2 0 NULL NULL". Nothing is written
    // back through `previous` or `returned`.
    std::string arguments = winmock::HandleName(token) + " " + std::to_string(disableAll) + " " +
                            std::to_string(state->PrivilegeCount) + " " +
                            std::to_string(state->Privileges[0].Luid.LowPart) + ":" +
                            std::to_string(state->Privileges[0].Luid.HighPart) + " " +
                            std::to_string(state->Privileges[0].Attributes) + " " +
                            std::to_string(previousSize) + " " + (previous ? "previous" : "NULL") +
                            " " + (returned ? "returned" : "NULL");
    return winmock::Call("AdjustTokenPrivileges", arguments);
}

BOOL ExitWindowsEx(unsigned flags, DWORD reason)
{
    // Only the log line tells that a shutdown was asked for; the call returns to the program as
    // usual.
    return winmock::Call("ExitWindowsEx", std::to_string(flags) + " " + std::to_string(reason));
}

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add)
{
    if (!winmock::Call("SetConsoleCtrlHandler",
                       std::string(handler ? "handler" : "NULL") + " " + std::to_string(add)))
        return FALSE;
    // One handler is held, so a later registration replaces the earlier one. DeliverConsoleEvent()
    // calls it directly, on the test's own thread.
    if (add)
        os.consoleHandler = handler;
    return TRUE;
}

int _getch(void)
{
    // Returns at once instead of waiting for a key; the log line shows that the program paused
    // here. After Reset() the key is 0.
    winmock::Call("_getch");
    return os.key;
}
