// drvclient: a small Windows program for the tests of the test driver
// itself. It installs the driver as the program does (or opens the 9x
// fallback device), sends requests given on the command line and prints
// every answer, so that a test can compare them with what the driver
// recorded.
//
//   drvclient [--9x] [--keep] REQUEST...
//     map:PHYS:LENGTH     map request; prints the address and the first bytes
//     alloc:SIZE          allocate request
//     free                free request
//     port:PORT:VALUE[:WIDTH]  port request
//     ports:PORT:COUNT    COUNT port requests of the byte 0, printing nothing
//     code:CODE:INLEN     any code, INLEN zero bytes
//     show:FILE           prints the file
//     writable:FILE       whether the file opens for writing
//     create:FILE         creates the file with the line "left"
//     regkey:KEY          creates HKEY_LOCAL_MACHINE\KEY; prints whether it
//                         was there already
//     chmod:NAME:MODE     changes the mode (octal) of NAME in the current
//                         directory by a Linux system call, past Wine, as a
//                         hostile program could
//     exit:CODE           ends with CODE
//     flash               the first steps of a run: find "$ASF" in the F000
//                         window, allocate the buffer, open the channel, read
//                         the ROM's last kilobyte and close the channel
//   --9x opens "\\.\GENERICDRV" with FILE_FLAG_DELETE_ON_CLOSE instead of
//   installing the service; --keep leaves the service installed and running;
//   --none opens no device (for the requests that need none).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "testbed/windrv/requests.h"

namespace {

// The service's name only: the device paths in InstallAndOpen and main spell the same word out
// themselves and do not follow a change here.
const char kService[] = "GENERICDRV";

// Selects the code set that Map, Alloc, Port and Free send: true for the kNt codes, false for the
// k9x ones. main sets it once, before the first request; "code:" requests bypass it.
bool ntCodes = true;

// A service that does not exist ends this at the open, so it can be called whether or not anything
// is installed.
void RemoveService(SC_HANDLE manager)
{
    SC_HANDLE service = OpenServiceA(manager, kService, SERVICE_ALL_ACCESS);
    if (!service)
        return;
    SERVICE_STATUS status;
    // The result is ignored because stopping a service that is not running fails, and the deletion
    // must still follow.
    ControlService(service, SERVICE_CONTROL_STOP, &status);
    // Windows only marks the service here; it disappears once it has stopped and its last handle
    // is closed, so the close below is part of the removal.
    DeleteService(service);
    CloseServiceHandle(service);
}

// Expects the driver file in the directory of this executable. Returns the open device, or
// INVALID_HANDLE_VALUE when a step before the open or the open itself fails.
HANDLE InstallAndOpen(void)
{
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(NULL, path, sizeof path);
    char *slash = strrchr(path, '\\');
    if (!length || !slash)
        return INVALID_HANDLE_VALUE;
    // Overwrites the file name behind the last backslash: "C:\t\drvclient.exe" becomes
    // "C:\t\vrxfldrv.sys".
    strcpy(slash + 1, "vrxfldrv.sys");
    SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    if (!manager)
        return INVALID_HANDLE_VALUE;
    // An earlier run with --keep may have left the service behind, and CreateServiceA fails on a
    // name that exists.
    RemoveService(manager);
    SC_HANDLE service = CreateServiceA(manager, kService, kService, SERVICE_ALL_ACCESS,
                                       SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                                       SERVICE_ERROR_NORMAL, path, NULL, NULL, NULL, NULL, NULL);
    // Failing to create or start the service does not end the function: the open below decides the
    // result that main tests.
    if (service) {
        if (!StartServiceA(service, 0, NULL) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
            printf("start failed: %lu\n", GetLastError());
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    // The "Global\" part looks the device name up in the system-wide namespace, whatever session
    // the program runs in.
    return CreateFileA("\\\\.\\Global\\GENERICDRV", GENERIC_READ | GENERIC_WRITE, 0, NULL,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
}

void Uninstall(void)
{
    SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    if (manager) {
        RemoveService(manager);
        CloseServiceHandle(manager);
    }
}

// Request and answer share one buffer of one size, so a successful call overwrites the request and
// callers read the answer from the same array. Without an OVERLAPPED the call returns only when it
// is complete. A failure is printed here, so callers need not report it again.
int Send(HANDLE device, uint32_t code, uint8_t *buffer, DWORD size, DWORD *returned)
{
    *returned = 0;
    BOOL ok = DeviceIoControl(device, code, buffer, size, buffer, size, returned, NULL);
    if (!ok)
        printf("request 0x%08X failed: %lu\n", (unsigned)code, GetLastError());
    return ok;
}

// Offsets count bytes, not words. The copy avoids any demand on alignment, and the value has the
// machine's own byte order, little-endian on x86.
uint32_t Word(const uint8_t *bytes, int offset)
{
    uint32_t value;
    memcpy(&value, bytes + offset, 4);
    return value;
}

void PutWord(uint8_t *bytes, int offset, uint32_t value)
{
    memcpy(bytes + offset, &value, 4);
}

// Length goes in at byte 8 and the physical address at 12; the mapped address comes back at 16 as
// 32 bits. NULL means that the request failed or that it succeeded without returning any bytes.
uint8_t *Map(HANDLE device, uint32_t physical, uint32_t length)
{
    uint8_t request[kMapRequestSize] = {};
    PutWord(request, 8, length);
    PutWord(request, 12, physical);
    DWORD returned;
    if (!Send(device, ntCodes ? kNtMapCode : k9xMapCode, request, sizeof request, &returned))
        return NULL;
    printf("map 0x%X:0x%X returned %lu\n", (unsigned)physical, (unsigned)length, returned);
    return returned ? (uint8_t *)(uintptr_t)Word(request, 16) : NULL;
}

// The size goes in at byte 0; the address this process can use comes back at 4 and the physical
// one at 8. When the request fails, neither output is written.
int Alloc(HANDLE device, uint32_t size, uint32_t *physical, uint8_t **data)
{
    uint8_t request[kAllocRequestSize] = {};
    PutWord(request, 0, size);
    DWORD returned;
    if (!Send(device, ntCodes ? kNtAllocCode : k9xAllocCode, request, sizeof request, &returned))
        return 0;
    *data = (uint8_t *)(uintptr_t)Word(request, 4);
    *physical = Word(request, 8);
    printf("alloc %u returned %lu: physical 0x%X\n", (unsigned)size, returned, (unsigned)*physical);
    return 1;
}

// Port at byte 0, width at 4, value at 12; the rest stays zero. The value is a single byte
// whatever the width says.
int Port(HANDLE device, uint32_t port, uint8_t value, uint32_t width)
{
    uint8_t request[kPortRequestSize] = {};
    PutWord(request, 0, port);
    PutWord(request, 4, width);
    request[12] = value;
    DWORD returned;
    return Send(device, ntCodes ? kNtPortCode : k9xPortCode, request, sizeof request, &returned);
}

void Free(HANDLE device)
{
    uint8_t request[kFreeRequestSize] = {};
    DWORD returned;
    Send(device, ntCodes ? kNtFreeCode : k9xFreeCode, request, sizeof request, &returned);
}

void Dump(const char *label, const uint8_t *bytes, int count)
{
    printf("%s", label);
    for (int i = 0; i < count; i++)
        printf(" %02X", bytes[i]);
    printf("\n");
}

// Port results are not tested: a failed one is printed by Send and the steps go on. So 1 means
// that the sequence reached its end, not that each printed status was good.
int Flash(HANDLE device)
{
    uint8_t *segment = Map(device, 0xF0000, 0xFFFF);
    if (!segment)
        return 0;
    uint8_t *header = NULL;
    // The bound keeps all 14 header bytes inside the 0xFFFF mapped ones: the last offset tried is
    // 0xFFF1, whose byte 13 is at 0xFFFE. The search stops at the first match.
    for (int offset = 0; offset + 14 <= 0xFFFF && !header; offset++)
        if (memcmp(segment + offset, "$ASF", 4) == 0)
            header = segment + offset;
    if (!header) {
        printf("no $ASF\n");
        return 0;
    }
    // Byte 4 of the header is the distance from the header to the request block. In that block the
    // code below uses the buffer address at 0, the ROM address at 4, the length at 8, the checksum
    // at 12 and the status at 16.
    uint8_t *request = header + header[4];
    // Low byte first: bytes B2 00 give port 0x00B2.
    uint16_t port = (uint16_t)(header[12] | header[13] << 8);
    printf("header at 0x%X, port 0x%X\n", (unsigned)(0xF0000 + (header - segment)), port);
    uint32_t physical = 0;
    uint8_t *buffer = NULL;
    if (!Alloc(device, 1024, &physical, &buffer))
        return 0;
    // The block needs the physical address, while this process reads the data through buffer; both
    // name the same allocation. It must be in place before the port write that opens the channel.
    PutWord(request, 0, physical);
    Port(device, port, 0x20, 1);
    printf("open status %u\n", request[16]);
    // 0xFFC00 plus 1024 is 0x100000, the end of the first megabyte.
    PutWord(request, 4, 0xFFC00);
    PutWord(request, 8, 1024);
    Port(device, port, 0x21, 1);
    printf("read status %u checksum 0x%08X\n", request[16], (unsigned)Word(request, 12));
    // Offset 992 of the buffer corresponds to ROM address 0xFFFE0, 32 bytes before the end.
    Dump("rom id", buffer + 992, 8);
    Port(device, port, 0x24, 1);
    printf("close status %u\n", request[16]);
    Free(device);
    return 1;
}

// The current directory as Linux names it (Wine's Z: drive is /).
int RawChmod(const char *name, unsigned mode)
{
    char path[MAX_PATH + 64];
    DWORD length = GetCurrentDirectoryA(MAX_PATH, path);
    // GetCurrentDirectoryA returns 0 on failure and the needed size when the buffer is too small;
    // both are turned away here, as is any drive but Z:.
    if (length < 2 || length >= MAX_PATH || strncmp(path, "Z:", 2) != 0)
        return -1;
    snprintf(path + length, sizeof path - length, "\\%s", name);
    // Skipping the drive and turning the slashes makes "Z:\tmp\x" into "/tmp/x".
    char *unixPath = path + 2;
    for (char *c = unixPath; *c; c++)
        if (*c == '\\')
            *c = '/';
    int result;
    // On 32-bit x86 Linux, call 15 is chmod, with the path in ebx and the mode in ecx. The result
    // is 0 or a negative error number, errno being untouched. The "memory" clobber makes the
    // compiler store the path before the call.
    __asm__ volatile("int $0x80" : "=a"(result) : "a"(15), "b"(unixPath), "c"(mode) : "memory");
    return result;
}

}  // namespace

// Requests run in the order given, and a failing one does not stop those after it. The exit code
// is 16 when the device does not open, 1 after a failed flash, 2 after an unknown request,
// otherwise 0; a later failure replaces an earlier one.
int main(int argc, char **argv)
{
    int first = 1;
    bool fallback = false, keep = false, none = false;
    for (; first < argc && strncmp(argv[first], "--", 2) == 0; first++) {
        if (strcmp(argv[first], "--9x") == 0)
            fallback = true;
        else if (strcmp(argv[first], "--keep") == 0)
            keep = true;
        else if (strcmp(argv[first], "--none") == 0)
            none = true;
    }
    ntCodes = !fallback;
    // With --none the handle is NULL, which differs from INVALID_HANDLE_VALUE and so passes the
    // test below.
    HANDLE device = none       ? NULL
                    : fallback ? CreateFileA("\\\\.\\GENERICDRV", 0, 0, NULL, 0,
                                             FILE_FLAG_DELETE_ON_CLOSE, NULL)
                               : InstallAndOpen();
    if (device == INVALID_HANDLE_VALUE) {
        // Printed before Uninstall, whose own calls would change the last error.
        printf("open failed: %lu\n", GetLastError());
        // The service may have been created although its device did not open.
        if (!fallback && !keep)
            Uninstall();
        return 16;
    }
    int result = 0;
    for (int i = first; i < argc; i++) {
        // Reset for each request, so that "port:0x70:5", which fills only two values, gets width
        // 1.
        unsigned a = 0, b = 0, c = 1;
        if (sscanf(argv[i], "map:%i:%i", (int *)&a, (int *)&b) == 2) {
            uint8_t *mapped = Map(device, a, b);
            if (mapped)
                Dump("bytes", mapped, 16);
        } else if (sscanf(argv[i], "alloc:%i", (int *)&a) == 1) {
            uint32_t physical;
            uint8_t *data;
            Alloc(device, a, &physical, &data);
        } else if (strcmp(argv[i], "free") == 0) {
            Free(device);
        } else if (sscanf(argv[i], "ports:%i:%i", (int *)&a, (int *)&b) == 2) {
            for (unsigned k = 0; k < b; k++)
                Port(device, a, 0, 1);
        } else if (sscanf(argv[i], "port:%i:%i:%i", (int *)&a, (int *)&b, (int *)&c) >= 2) {
            Port(device, a, (uint8_t)b, c);
        } else if (strncmp(argv[i], "code:", 5) == 0) {
            char *end;
            // strtoul takes codes beyond the range of an int, such as 0xFA002EE0; base 0 accepts
            // decimal, octal and hexadecimal. Without a second number the input length is 0.
            a = (unsigned)strtoul(argv[i] + 5, &end, 0);
            b = *end == ':' ? (unsigned)strtoul(end + 1, NULL, 0) : 0;
            uint8_t request[64] = {};
            DWORD returned;
            // The length is capped at the array: "code:1:100" sends 64 bytes.
            if (b > sizeof request)
                b = sizeof request;
            if (Send(device, a, request, b, &returned))
                printf("code 0x%X returned %lu\n", a, returned);
        } else if (strncmp(argv[i], "show:", 5) == 0) {
            FILE *file = fopen(argv[i] + 5, "r");
            char line[256];
            while (file && fgets(line, sizeof line, file))
                fputs(line, stdout);
            if (file)
                fclose(file);
        } else if (strncmp(argv[i], "writable:", 9) == 0) {
            // OPEN_EXISTING never creates the file, and a missing one also prints "refused".
            HANDLE file = CreateFileA(argv[i] + 9, GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, NULL);
            printf("%s: %s\n", argv[i] + 9, file == INVALID_HANDLE_VALUE ? "refused" : "writable");
            if (file != INVALID_HANDLE_VALUE)
                CloseHandle(file);
        } else if (strncmp(argv[i], "create:", 7) == 0) {
            FILE *file = fopen(argv[i] + 7, "w");
            bool created = file && fputs("left\n", file) >= 0;
            // Buffered text may fail to reach the disk until the close, so its result counts too.
            // fclose stands first in the condition so that it runs even after a failed write.
            if (file)
                created = fclose(file) == 0 && created;
            printf("%s: %s\n", argv[i] + 7, created ? "created" : "refused");
        } else if (strncmp(argv[i], "regkey:", 7) == 0) {
            HKEY key;
            DWORD disposition = 0;
            LONG status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, argv[i] + 7, 0, NULL, 0,
                                          KEY_ALL_ACCESS, NULL, &key, &disposition);
            if (status == ERROR_SUCCESS)
                RegCloseKey(key);
            printf("HKLM\\%s: %s\n", argv[i] + 7,
                   status != ERROR_SUCCESS                  ? "refused"
                   : disposition == REG_OPENED_EXISTING_KEY ? "there"
                                                            : "created");
        } else if (strncmp(argv[i], "chmod:", 6) == 0 && strchr(argv[i] + 6, ':')) {
            char name[MAX_PATH];
            const char *colon = strchr(argv[i] + 6, ':');
            // The precision cuts the name at the colon: "chmod:foo:644" copies 3 characters,
            // "foo".
            snprintf(name, sizeof name, "%.*s", (int)(colon - argv[i] - 6), argv[i] + 6);
            int status = RawChmod(name, (unsigned)strtoul(colon + 1, NULL, 8));
            if (status == 0)
                printf("%s: mode %s\n", name, colon + 1);
            else
                printf("%s: mode %s refused (%d)\n", name, colon + 1, -status);
        } else if (sscanf(argv[i], "exit:%i", (int *)&a) == 1) {
            // ExitProcess does not flush the C runtime's buffers, so output to a pipe or file
            // would be lost. Later requests and Uninstall do not run either, which leaves an
            // installed service in place.
            fflush(stdout);
            ExitProcess(a);
        } else if (strcmp(argv[i], "flash") == 0) {
            if (!Flash(device))
                result = 1;
        } else {
            printf("unknown request %s\n", argv[i]);
            result = 2;
        }
    }
    if (none)
        return result;
    // A driver cannot unload while a handle to its device is open, so this comes before the
    // service is stopped.
    CloseHandle(device);
    if (!fallback && !keep)
        Uninstall();
    return result;
}
