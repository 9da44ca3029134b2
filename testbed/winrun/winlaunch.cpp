// winlaunch.exe: winrun's side inside Wine. One launcher serves every run of
// a batch, so Wine starts once. For each run winrun writes a spec into the
// launcher's directory (launchkeys.h); the launcher sets the run up, starts
// the program on the console it shares with it, watches the machine area
// while the program runs, and answers with the run's result.
//
// Spec:
//   version nt40|win2k|winxp|win7|win98  what Wine reports to the program
//   mode nt|9x        9x: the NT driver is started before the run (the 9x
//                     program's fallback device) and removed after it
//   service none|left|stuck  left: a running "GENERICDRV" service is in
//                     place before the run, as a killed run leaves it; stuck:
//                     the same, but its driver refuses to stop (winrun ends
//                     Wine after such a run)
//   area PATH         NT path of the machine area, for the driver
//   program PATH      the program file
//   cwd PATH          the program's current directory
//   stdout PATH, stderr PATH  files for the program's output
//   keys HEX          bytes typed on the console before the program starts
//   event KIND CMD N  KIND ctrlc|ctrlbreak|kill, when the Nth command CMD
//                     (a byte, 0x20 to 0x28) has been carried out; the
//                     driver holds that request until the event is sent
//   trace 0|1         1: the program's calls of the driver interface are
//                     traced to its stderr file
//   cmdline HEX       the command line, the program's name first
// Result: "code N" (the full 32-bit exit status), "seconds S" (the program's
// time from its start to its end), "reset 0|1", "event
// none|sent|failed ERROR", "service none|running|stopped" (after the run),
// "error TEXT" when the program could not be started.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "testbed/windrv/area.h"
#include "testbed/winrun/launchkeys.h"

namespace {

const char kService[] = "GENERICDRV";
// How long a stopping service may take to go, and its driver to record the
// unload; a guard only, the waits end as soon as that has happened.
const ULONGLONG kSettleMs = 30000;
const char kRelayInclude[] =
    "kernel32.GetVersionExA;kernel32.GetModuleFileNameA;kernel32.CreateFileA;"
    "kernel32.CloseHandle;kernel32.DeviceIoControl;advapi32.OpenSCManagerA;"
    "advapi32.OpenServiceA;advapi32.CreateServiceA;advapi32.StartServiceA;"
    "advapi32.ControlService;advapi32.DeleteService;advapi32.CloseServiceHandle;"
    "advapi32.OpenProcessToken;advapi32.LookupPrivilegeValueA;"
    "advapi32.AdjustTokenPrivileges;user32.ExitWindowsEx;kernel32.SetConsoleCtrlHandler";

struct Spec {
    char version[16];
    char mode[8];
    char service[8];
    char area[1024];
    char program[1024];
    char cwd[1024];
    char out[1024];
    char err[1024];
    char keys[512];
    unsigned keyCount;
    char eventKind[16];
    unsigned eventCommand;
    unsigned eventNth;
    int trace;
    char cmdline[8192];
};

struct Outcome {
    DWORD code;
    double seconds;  // from the program's start to its end
    int reset;
    char event[64];
    char error[256];
};

BOOL WINAPI IgnoreConsoleEvent(DWORD)
{
    return TRUE;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

unsigned FromHex(const char *hex, char *out, unsigned size)
{
    unsigned count = 0;
    while (hex[0] && hex[1] && count + 1 < size) {
        int high = HexValue(hex[0]), low = HexValue(hex[1]);
        if (high < 0 || low < 0)
            break;
        out[count++] = (char)(high << 4 | low);
        hex += 2;
    }
    out[count] = 0;
    return count;
}

void CopyField(char *to, size_t size, const char *value)
{
    snprintf(to, size, "%s", value);
}

// 0: not there yet; 1: a run; 2: the end.
int ReadSpec(const char *path, Spec *spec)
{
    FILE *file = fopen(path, "r");
    if (!file)
        return 0;
    memset(spec, 0, sizeof *spec);
    strcpy(spec->mode, "nt");
    strcpy(spec->service, "none");
    static char line[20000];
    int result = 1;
    while (fgets(line, sizeof line, file)) {
        line[strcspn(line, "\r\n")] = 0;
        char *value = strchr(line, ' ');
        if (value)
            *value++ = 0;
        else
            value = line + strlen(line);
        if (strcmp(line, kSpecEnd) == 0)
            result = 2;
        else if (strcmp(line, kSpecVersion) == 0)
            CopyField(spec->version, sizeof spec->version, value);
        else if (strcmp(line, kSpecMode) == 0)
            CopyField(spec->mode, sizeof spec->mode, value);
        else if (strcmp(line, kSpecService) == 0)
            CopyField(spec->service, sizeof spec->service, value);
        else if (strcmp(line, kSpecArea) == 0)
            CopyField(spec->area, sizeof spec->area, value);
        else if (strcmp(line, kSpecProgram) == 0)
            CopyField(spec->program, sizeof spec->program, value);
        else if (strcmp(line, kSpecCwd) == 0)
            CopyField(spec->cwd, sizeof spec->cwd, value);
        else if (strcmp(line, kSpecStdout) == 0)
            CopyField(spec->out, sizeof spec->out, value);
        else if (strcmp(line, kSpecStderr) == 0)
            CopyField(spec->err, sizeof spec->err, value);
        else if (strcmp(line, kSpecKeys) == 0)
            spec->keyCount = FromHex(value, spec->keys, sizeof spec->keys);
        else if (strcmp(line, kSpecEvent) == 0)
            sscanf(value, "%15s %i %u", spec->eventKind, (int *)&spec->eventCommand,
                   &spec->eventNth);
        else if (strcmp(line, kSpecTrace) == 0)
            spec->trace = atoi(value);
        else if (strcmp(line, kSpecCmdline) == 0)
            FromHex(value, spec->cmdline, sizeof spec->cmdline);
    }
    fclose(file);
    return result;
}

void SetStringValue(HKEY root, const char *key, const char *name, const char *value)
{
    HKEY handle;
    if (RegCreateKeyExA(root, key, 0, NULL, 0, KEY_SET_VALUE, NULL, &handle, NULL) != 0)
        return;
    RegSetValueExA(handle, name, 0, REG_SZ, (const BYTE *)value, (DWORD)strlen(value) + 1);
    RegCloseKey(handle);
}

void ProgramDirectory(const char *program, char *path, size_t size, const char *file)
{
    snprintf(path, size, "%s", program);
    char *slash = strrchr(path, '\\');
    if (slash)
        slash[1] = 0;
    strncat(path, file, size - strlen(path) - 1);
}

const char *ProgramName(const char *program)
{
    const char *slash = strrchr(program, '\\');
    return slash ? slash + 1 : program;
}

void RemoveService(void)
{
    SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    if (!manager)
        return;
    SC_HANDLE service = OpenServiceA(manager, kService, SERVICE_ALL_ACCESS);
    if (service) {
        SERVICE_STATUS status;
        ControlService(service, SERVICE_CONTROL_STOP, &status);
        DeleteService(service);
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
}

int StartService(const char *program)
{
    char driver[1100];
    ProgramDirectory(program, driver, sizeof driver, "vrxfldrv.sys");
    SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    if (!manager)
        return 0;
    SC_HANDLE service = CreateServiceA(manager, kService, kService, SERVICE_ALL_ACCESS,
                                       SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                                       SERVICE_ERROR_NORMAL, driver, NULL, NULL, NULL, NULL, NULL);
    int started = 0;
    if (service) {
        started =
            StartServiceA(service, 0, NULL) || GetLastError() == ERROR_SERVICE_ALREADY_RUNNING;
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return started;
}

// "none", "running" or "stopped"; waits a while for a stop in progress, so
// that the driver has finished its unload when the run is over.
const char *ServiceAfterRun(void)
{
    SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    if (!manager)
        return "none";
    const char *result = "none";
    for (ULONGLONG end = GetTickCount64() + kSettleMs; GetTickCount64() < end;) {
        SC_HANDLE service = OpenServiceA(manager, kService, SERVICE_QUERY_STATUS);
        if (!service) {
            result = "none";
            break;
        }
        SERVICE_STATUS status = {};
        QueryServiceStatus(service, &status);
        CloseServiceHandle(service);
        if (status.dwCurrentState == SERVICE_RUNNING) {
            result = "running";
            break;
        }
        result = "stopped";
        if (status.dwCurrentState == SERVICE_STOPPED)
            break;
        Sleep(1);
    }
    CloseServiceHandle(manager);
    return result;
}

void TypeKeys(HANDLE input, const Spec *spec)
{
    for (unsigned i = 0; i < spec->keyCount; i++) {
        INPUT_RECORD records[2] = {};
        for (int j = 0; j < 2; j++) {
            records[j].EventType = KEY_EVENT;
            records[j].Event.KeyEvent.bKeyDown = j == 0;
            records[j].Event.KeyEvent.wRepeatCount = 1;
            records[j].Event.KeyEvent.uChar.AsciiChar = spec->keys[i];
        }
        DWORD written;
        WriteConsoleInputA(input, records, 2, &written);
    }
}

HANDLE OpenForChild(const char *path, DWORD access, DWORD disposition)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    return CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, disposition,
                       FILE_ATTRIBUTE_NORMAL, NULL);
}

// The machine area as the driver sees it, for the events and the reset.
WinAreaHeader *MapArea(const char *ntPath, HANDLE *file, HANDLE *mapping)
{
    const char *dosPath = strncmp(ntPath, "\\??\\", 4) == 0 ? ntPath + 4 : ntPath;
    *file = CreateFileA(dosPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (*file == INVALID_HANDLE_VALUE)
        return NULL;
    *mapping = CreateFileMappingA(*file, NULL, PAGE_READWRITE, 0, 0, NULL);
    if (!*mapping) {
        CloseHandle(*file);
        return NULL;
    }
    return (WinAreaHeader *)MapViewOfFile(*mapping, FILE_MAP_WRITE, 0, 0, 0);
}

// A driver that was started for the run and is now stopping records its
// unload a moment after the service is gone; the host reads the area only
// after that.
void WaitForUnload(const WinAreaHeader *area, const char *service)
{
    if (strcmp(service, "running") == 0)
        return;
    const WinRequestRecord *records =
        (const WinRequestRecord *)((const uint8_t *)area + area->requestOffset);
    for (ULONGLONG end = GetTickCount64() + kSettleMs; GetTickCount64() < end;) {
        uint32_t count = area->requestCount;
        if (count > area->requestCapacity)
            return;
        bool loaded = false;
        for (uint32_t i = 0; i < count; i++) {
            if (records[i].kind == kRequestLoad)
                loaded = records[i].status == 0;
            else if (records[i].kind == kRequestUnload)
                loaded = false;
        }
        if (!loaded)
            return;
        Sleep(1);
    }
}

void Fire(const Spec *spec, HANDLE process, Outcome *outcome)
{
    BOOL ok;
    if (strcmp(spec->eventKind, "kill") == 0) {
        ok = TerminateProcess(process, 0xDEAD);
        WaitForSingleObject(process, INFINITE);
    } else
        ok = GenerateConsoleCtrlEvent(strcmp(spec->eventKind, "ctrlbreak") == 0 ? CTRL_BREAK_EVENT
                                                                                : CTRL_C_EVENT,
                                      0);
    if (ok)
        strcpy(outcome->event, "sent");
    else
        snprintf(outcome->event, sizeof outcome->event, "failed %lu", GetLastError());
}

void Run(const Spec *spec, HANDLE console, Outcome *outcome, const char **service)
{
    *service = "none";
    memset(outcome, 0, sizeof *outcome);
    strcpy(outcome->event, "none");
    char key[256];
    snprintf(key, sizeof key, "Software\\Wine\\AppDefaults\\%s", ProgramName(spec->program));
    SetStringValue(HKEY_CURRENT_USER, key, "Version", spec->version);
    SetStringValue(HKEY_LOCAL_MACHINE, "Software\\KtqiTestbed", "Area", spec->area);
    if (spec->trace)
        SetStringValue(HKEY_CURRENT_USER, "Software\\Wine\\Debug", "RelayInclude", kRelayInclude);
    bool ownService = strcmp(spec->mode, "9x") == 0;
    bool leftOver = strcmp(spec->service, "left") == 0 || strcmp(spec->service, "stuck") == 0;
    if ((ownService || leftOver) && !StartService(spec->program)) {
        snprintf(outcome->error, sizeof outcome->error, "cannot start the driver: %lu",
                 GetLastError());
        RemoveService();
        return;
    }

    HANDLE areaFile = INVALID_HANDLE_VALUE, areaMapping = NULL;
    WinAreaHeader *area = MapArea(spec->area, &areaFile, &areaMapping);
    if (area && spec->eventKind[0]) {
        area->eventCommand = spec->eventCommand;
        area->eventNth = spec->eventNth;
    }
    HANDLE out = OpenForChild(spec->out, GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE err = OpenForChild(spec->err, GENERIC_WRITE, CREATE_ALWAYS);
    FlushConsoleInputBuffer(console);
    TypeKeys(console, spec);

    // The program inherits the launcher's environment; the trace is its own.
    SetEnvironmentVariableA("WINEDEBUG", spec->trace ? "-all,+relay" : "-all");
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = console;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION child = {};
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    static char cmdline[8192];
    strcpy(cmdline, spec->cmdline);
    BOOL started = area && out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
                   CreateProcessA(spec->program, cmdline, NULL, NULL, TRUE, 0, NULL, spec->cwd,
                                  &startup, &child);
    SetEnvironmentVariableA("WINEDEBUG", "-all");
    if (!started) {
        snprintf(outcome->error, sizeof outcome->error, "cannot start %s: %lu", spec->program,
                 GetLastError());
    } else {
        // The driver holds the request that reset the machine or made the
        // event due until it is released here, once the program is gone or
        // has been sent its event.
        volatile uint32_t *hold = &area->hold;
        bool fired = !spec->eventKind[0];
        while (WaitForSingleObject(child.hProcess, fired ? 50 : 1) == WAIT_TIMEOUT) {
            if (*hold != kHoldWaiting)
                continue;
            if (area->reset) {
                TerminateProcess(child.hProcess, 0);
                WaitForSingleObject(child.hProcess, INFINITE);
                outcome->reset = 1;
            } else if (!fired) {
                Fire(spec, child.hProcess, outcome);
                fired = true;
            }
            *hold = kHoldReleased;
        }
        // A program that ended otherwise leaves no request held.
        if (*hold == kHoldWaiting)
            *hold = kHoldReleased;
        QueryPerformanceCounter(&end);
        outcome->seconds = (double)(end.QuadPart - start.QuadPart) / frequency.QuadPart;
        GetExitCodeProcess(child.hProcess, &outcome->code);
        outcome->reset |= area->reset ? 1 : 0;
        CloseHandle(child.hThread);
        CloseHandle(child.hProcess);
    }
    if (ownService)
        RemoveService();
    *service = ServiceAfterRun();
    if (area)
        WaitForUnload(area, *service);
    if (out != INVALID_HANDLE_VALUE)
        CloseHandle(out);
    if (err != INVALID_HANDLE_VALUE)
        CloseHandle(err);
    if (area)
        UnmapViewOfFile(area);
    if (areaMapping)
        CloseHandle(areaMapping);
    if (areaFile != INVALID_HANDLE_VALUE)
        CloseHandle(areaFile);
}

void WriteResult(const char *directory, unsigned index, const Outcome *outcome, const char *service)
{
    char path[1200], temporary[1200];
    snprintf(path, sizeof path, "%s\\" KTQI_LAUNCH_RESULT_FILE, directory, index);
    snprintf(temporary, sizeof temporary, "%s.part", path);
    FILE *file = fopen(temporary, "w");
    if (!file)
        return;
    fprintf(file, "%s %lu\n%s %.6f\n%s %d\n%s %s\n%s %s\n", kResultCode, outcome->code,
            kResultSeconds, outcome->seconds, kResultReset, outcome->reset, kResultEvent,
            outcome->event, kResultService, service);
    if (outcome->error[0])
        fprintf(file, "%s %s\n", kResultError, outcome->error);
    fclose(file);
    MoveFileExA(temporary, path, MOVEFILE_REPLACE_EXISTING);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: winlaunch SESSION-DIRECTORY\n");
        return 2;
    }
    // Console events reach every process on the console; the launcher must
    // survive the ones it sends to the program.
    SetConsoleCtrlHandler(IgnoreConsoleEvent, TRUE);
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    HANDLE console =
        CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, OPEN_EXISTING, 0, NULL);
    // A service that an earlier Wine session could not remove (its driver
    // refused to stop) is still registered: every session starts without.
    RemoveService();
    static Spec spec;
    for (unsigned index = 0;; index++) {
        char path[1200];
        snprintf(path, sizeof path, "%s\\" KTQI_LAUNCH_SPEC_FILE, argv[1], index);
        int kind;
        while ((kind = ReadSpec(path, &spec)) == 0)
            Sleep(1);
        if (kind == 2)
            return 0;
        Outcome outcome;
        const char *service;
        Run(&spec, console, &outcome, &service);
        WriteResult(argv[1], index, &outcome, service);
    }
}
