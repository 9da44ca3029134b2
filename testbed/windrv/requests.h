// The program's device-control requests: both code sets and the buffer
// sizes. The driver serves either set whatever the platform it is asked on.
//
// Written out here again instead of shared with the program's table
// (platform/windows/requests.cpp), on purpose, as the firmware model reads
// the FlashRequest with little-endian code of its own: each side checks the
// other, and a code or size mistyped on one side fails the tests instead of
// agreeing with itself. Keep the two apart.
#ifndef KTQI_TESTBED_WINDRV_REQUESTS_H
#define KTQI_TESTBED_WINDRV_REQUESTS_H

#include <stdint.h>

enum WinRequest { kReqNone, kReqAlloc, kReqFree, kReqMap, kReqPort };

enum : uint32_t {
    kNtAllocCode = 0xFA002EE0u,
    kNtFreeCode = 0xFA002EE4u,
    kNtMapCode = 0xFA002EE8u,
    kNtPortCode = 0xFA002EF0u,
    k9xMapCode = 1,
    k9xAllocCode = 3,
    k9xFreeCode = 4,
    k9xPortCode = 6
};

enum { kAllocRequestSize = 20, kFreeRequestSize = 4, kMapRequestSize = 20, kPortRequestSize = 16 };

inline WinRequest RequestOf(uint32_t code)
{
    switch (code) {
    case kNtAllocCode:
    case k9xAllocCode:
        return kReqAlloc;
    case kNtFreeCode:
    case k9xFreeCode:
        return kReqFree;
    case kNtMapCode:
    case k9xMapCode:
        return kReqMap;
    case kNtPortCode:
    case k9xPortCode:
        return kReqPort;
    default:
        return kReqNone;
    }
}

#endif
