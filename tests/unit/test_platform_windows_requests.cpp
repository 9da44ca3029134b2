// The device-control requests of the Windows backend, byte for byte as the
// driver receives them, with the NT and the 9x codes, and what the backend
// makes of the driver's answers.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "hwaccess/hwaccess.h"
#include "winmock.h"

namespace {

// Little-endian bytes, written out independently of the backend's
// structures.
std::string Le32(uint32_t value)
{
    std::string bytes;
    for (int i = 0; i < 4; i++)
        bytes += (char)((value >> (8 * i)) & 0xFF);
    return bytes;
}

void PutLe32(unsigned char *buffer, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        buffer[i] = (unsigned char)((value >> (8 * i)) & 0xFF);
}

struct Codes {
    DWORD platform;
    const char *device;
    DWORD alloc;
    DWORD free;
    DWORD map;
    DWORD port;
};

const Codes kNt = {VER_PLATFORM_WIN32_NT, "\\\\.\\Global\\GENERICDRV",
                   0xFA002EE0u,           0xFA002EE4u,
                   0xFA002EE8u,           0xFA002EF0u};
const Codes k9x = {VER_PLATFORM_WIN32_WINDOWS, "\\\\.\\vrxfldrv.vxd", 3, 4, 1, 6};

class WindowsRequests : public ::testing::TestWithParam<Codes> {
  protected:
    void SetUp() override
    {
        winmock::Reset();
        winmock::os.platformId = GetParam().platform;
        winmock::os.devices = {GetParam().device};
        ASSERT_EQ(LoadDriver(), 1);
        winmock::os.calls.clear();
    }
    void TearDown() override
    {
        UnloadDriver();
    }

    // The one request sent since the last call, checked for the form every
    // request has.
    winmock::DeviceRequest OnlyRequest()
    {
        EXPECT_EQ(winmock::os.requests.size(), 1u);
        if (winmock::os.requests.empty())
            return winmock::DeviceRequest();
        winmock::DeviceRequest request = winmock::os.requests.front();
        winmock::os.requests.clear();
        EXPECT_EQ(request.outSize, request.input.size());
        EXPECT_TRUE(request.sameBuffer);
        EXPECT_FALSE(request.overlapped);
        return request;
    }
};

TEST_P(WindowsRequests, Map)
{
    winmock::os.driver = [](DWORD, unsigned char *buffer, DWORD size) {
        PutLe32(buffer + 16, 0x00A40000u);
        return size;
    };
    EXPECT_EQ(MapPhysMem(0x000F0000u, 0xFFFF), (void *)(uintptr_t)0x00A40000u);
    winmock::DeviceRequest request = OnlyRequest();
    EXPECT_EQ(request.code, GetParam().map);
    EXPECT_EQ(request.input, std::string(8, '\0') + Le32(0xFFFF) + Le32(0x000F0000u) + Le32(0));

    // No answer, or a failed call, maps nothing.
    winmock::os.driver = [](DWORD, unsigned char *buffer, DWORD) {
        PutLe32(buffer + 16, 0x00A40000u);
        return (DWORD)0;
    };
    EXPECT_EQ(MapPhysMem(0x000E0000u, 0xFFFF), nullptr);
    OnlyRequest();
    winmock::os.failing = {"DeviceIoControl"};
    EXPECT_EQ(MapPhysMem(0x000E0000u, 0xFFFF), nullptr);
    OnlyRequest();

    // The program never asks the driver to undo a mapping.
    EXPECT_EQ(UnmapPhysMem((void *)(uintptr_t)0x00A40000u, 0xFFFF), 1);
    EXPECT_TRUE(winmock::os.requests.empty());
}

TEST_P(WindowsRequests, Allocate)
{
    winmock::os.driver = [](DWORD, unsigned char *buffer, DWORD size) {
        PutLe32(buffer + 4, 0x00B30000u);
        PutLe32(buffer + 8, 0x0009F000u);
        return size;
    };
    uint32_t address = 0;
    void *pointer = nullptr;
    ASSERT_EQ(AllocPhysMem(1024, &address, &pointer), 1);
    EXPECT_EQ(address, 0x0009F000u);
    EXPECT_EQ(pointer, (void *)(uintptr_t)0x00B30000u);
    winmock::DeviceRequest request = OnlyRequest();
    EXPECT_EQ(request.code, GetParam().alloc);
    EXPECT_EQ(request.input, Le32(1024) + std::string(16, '\0'));
}

// Whenever no buffer can be delivered, both outputs are 0, whatever they
// held and whatever half an answer the driver gave.
TEST_P(WindowsRequests, AllocateFailure)
{
    struct Case {
        bool callFails;
        uint32_t linear;
        uint32_t physical;
    };
    for (const Case &c : {Case{true, 0x00B30000u, 0x0009F000u}, Case{false, 0, 0x0009F000u},
                          Case{false, 0x00B30000u, 0}}) {
        winmock::os.failing.clear();
        if (c.callFails)
            winmock::os.failing.insert("DeviceIoControl");
        winmock::os.driver = [c](DWORD, unsigned char *buffer, DWORD size) {
            PutLe32(buffer + 4, c.linear);
            PutLe32(buffer + 8, c.physical);
            return size;
        };
        uint32_t address = 0x12345678u;
        void *pointer = &address;
        EXPECT_EQ(AllocPhysMem(1024, &address, &pointer), 0);
        EXPECT_EQ(address, 0u);
        EXPECT_EQ(pointer, nullptr);
        OnlyRequest();
    }
}

TEST_P(WindowsRequests, FreeAlwaysSucceeds)
{
    for (bool callFails : {false, true}) {
        winmock::os.failing.clear();
        if (callFails)
            winmock::os.failing.insert("DeviceIoControl");
        EXPECT_EQ(FreePhysMem(0x0009F000u, 1024), 1);
        winmock::DeviceRequest request = OnlyRequest();
        EXPECT_EQ(request.code, GetParam().free);
        EXPECT_EQ(request.input, std::string(4, '\0'));
    }
}

TEST_P(WindowsRequests, PortWrite)
{
    EXPECT_EQ(OutPortByte(0x00B2, 0x21), 1);
    winmock::DeviceRequest request = OnlyRequest();
    EXPECT_EQ(request.code, GetParam().port);
    EXPECT_EQ(request.input, Le32(0xB2) + Le32(1) + Le32(0) + std::string("\x21\0\0\0", 4));

    winmock::os.failing = {"DeviceIoControl"};
    EXPECT_EQ(OutPortByte(0xFFFF, 0xFF), 0);
    EXPECT_EQ(OnlyRequest().input, Le32(0xFFFF) + Le32(1) + Le32(0) + std::string("\xFF\0\0\0", 4));
}

TEST_P(WindowsRequests, MemoryManagerNeedsNoDriver)
{
    EXPECT_EQ(InitMemoryManager(), 1);
    EXPECT_EQ(CloseMemoryManager(), 1);
    EXPECT_TRUE(winmock::os.calls.empty());
}

INSTANTIATE_TEST_SUITE_P(Platforms, WindowsRequests, ::testing::Values(kNt, k9x),
                         [](const ::testing::TestParamInfo<Codes> &info) {
                             return info.param.platform == VER_PLATFORM_WIN32_NT ? "Nt" : "Win9x";
                         });

// Heap blocks are zero-filled whole words, one more than the size needs:
// every byte up to the next multiple of 4 above the size is there.
TEST(WindowsHeap, ZeroFilledWords)
{
    for (uint32_t size : {0u, 1u, 3u, 4u, 1023u, 1024u, 65536u}) {
        unsigned char *block = (unsigned char *)MemAlloc(size);
        ASSERT_NE(block, nullptr);
        uint32_t words = size / 4 + 1;
        for (uint32_t i = 0; i < words * 4; i++)
            ASSERT_EQ(block[i], 0) << size << " " << i;
        memset(block, 0xA5, words * 4);
        EXPECT_EQ(MemFree(block), 1);
    }
}

}  // namespace
