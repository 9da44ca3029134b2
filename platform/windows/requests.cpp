// Memory and port operations as device-control requests to the driver. Each
// request sends one buffer that the driver reads and answers in place.
#include <stdint.h>
#include <string.h>

#include "hwaccess/hwaccess.h"
#include "platform/windows/driver.h"

namespace {

// Little-endian and packed as the driver reads them; the fields the driver
// does not read are sent as zeros.
struct AllocRequest {
    uint32_t size;
    uint32_t linearAddress;
    uint32_t physicalAddress;
    uint32_t reserved[2];
};

struct FreeRequest {
    uint32_t reserved;
};

struct MapRequest {
    uint32_t reserved[2];
    uint32_t length;
    uint32_t physicalAddress;
    uint32_t linearAddress;
};

struct PortRequest {
    uint32_t port;
    uint32_t width;
    uint32_t zero;
    uint8_t value;
    uint8_t reserved[3];
};

static_assert(sizeof(AllocRequest) == 20, "allocate request is 20 bytes");
static_assert(sizeof(FreeRequest) == 4, "free request is 4 bytes");
static_assert(sizeof(MapRequest) == 20, "map request is 20 bytes");
static_assert(sizeof(PortRequest) == 16, "port request is 16 bytes");

struct RequestCode {
    DWORD nt;
    DWORD win9x;
};

// NT: CTL_CODE(0xFA00, 3000 + n, METHOD_BUFFERED, FILE_ANY_ACCESS).
// The test driver keeps a table of its own (testbed/windrv/requests.h) on
// purpose, as the firmware model has its own little-endian code: a code or
// layout mistyped on one side then fails the tests instead of agreeing with
// itself. Keep the two apart.
const RequestCode kAllocRequest = {0xFA002EE0u, 3};
const RequestCode kFreeRequest = {0xFA002EE4u, 4};
const RequestCode kMapRequest = {0xFA002EE8u, 1};
const RequestCode kPortRequest = {0xFA002EF0u, 6};

// One request on the driver's device, the buffer serving as input and
// output. False when the call fails; returned holds the answer's length.
bool DriverRequest(const RequestCode &code, void *buffer, DWORD size, DWORD *returned)
{
    *returned = 0;
    return DeviceIoControl(driverHandle, isNtPlatform ? code.nt : code.win9x, buffer, size, buffer,
                           size, returned, NULL) != 0;
}

}  // namespace

int InitMemoryManager(void)
{
    return 1;
}

int CloseMemoryManager(void)
{
    return 1;
}

void *MapPhysMem(uint32_t address, uint32_t length)
{
    MapRequest request;
    memset(&request, 0, sizeof request);
    request.length = length;
    request.physicalAddress = address;
    DWORD returned;
    if (!DriverRequest(kMapRequest, &request, sizeof request, &returned) || returned == 0)
        return NULL;
    return (void *)(uintptr_t)request.linearAddress;
}

// The driver keeps its mappings for the life of the process.
int UnmapPhysMem(void *, uint32_t)
{
    return 1;
}

int AllocPhysMem(uint32_t size, uint32_t *address, void **pointer)
{
    *address = 0;
    *pointer = NULL;
    AllocRequest request;
    memset(&request, 0, sizeof request);
    request.size = size;
    DWORD returned;
    if (!DriverRequest(kAllocRequest, &request, sizeof request, &returned))
        return 0;
    // An answer without both addresses names no buffer the firmware and
    // the program could share.
    if (request.linearAddress == 0 || request.physicalAddress == 0)
        return 0;
    *address = request.physicalAddress;
    *pointer = (void *)(uintptr_t)request.linearAddress;
    return 1;
}

// There is one buffer per run, so the request names none; the driver's
// answer changes nothing for the run.
int FreePhysMem(uint32_t, uint32_t)
{
    FreeRequest request;
    memset(&request, 0, sizeof request);
    DWORD returned;
    DriverRequest(kFreeRequest, &request, sizeof request, &returned);
    return 1;
}

int OutPortByte(uint16_t port, uint8_t value)
{
    PortRequest request;
    memset(&request, 0, sizeof request);
    request.port = port;
    request.width = 1;
    request.value = value;
    DWORD returned;
    return DriverRequest(kPortRequest, &request, sizeof request, &returned) ? 1 : 0;
}
