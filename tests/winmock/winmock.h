// What the recording Win32 stand-in does and what it saw. Every call
// appends one line to `calls` ("Name arg arg ...", " failed" when it
// failed); the system it pretends to be is the plain data below. Reset()
// before each test.
#ifndef KTQI_WINMOCK_WINMOCK_H
#define KTQI_WINMOCK_WINMOCK_H

#include <windows.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace winmock {

// One device-control request as the driver received it.
struct DeviceRequest {
    DWORD code;
    std::string input;  // the input bytes
    DWORD outSize;
    bool sameBuffer;  // input and output are one buffer
    bool overlapped;
};

struct System {
    DWORD platformId;
    DWORD majorVersion;
    DWORD minorVersion;
    std::string modulePath;         // what GetModuleFileNameA reports
    std::set<std::string> devices;  // names CreateFileA opens
    std::set<std::string> failing;  // calls that fail, by name
    bool serviceExists;             // "GENERICDRV" is registered
    bool serviceRunning;
    int deleteLingers;  // opens that still succeed after DeleteService
    bool markedForDelete;
    // The driver: answers a request in place, returns the bytes-returned
    // count. The default answers nothing and returns the whole size.
    std::function<DWORD(DWORD code, unsigned char *buffer, DWORD size)> driver;
    int key;  // what _getch returns

    std::vector<std::string> calls;
    std::vector<DeviceRequest> requests;
    PHANDLER_ROUTINE consoleHandler;  // as last registered
};

extern System os;

// An NT 5.1 system with the program at C:\ktqi\ktqiwin.exe, no service and
// no device.
void Reset();

// The console delivers an event: true when a handler took it, false when
// the system's default treatment would end the process.
bool DeliverConsoleEvent(DWORD eventType);

}  // namespace winmock

#endif
