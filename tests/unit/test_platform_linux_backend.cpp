// The Linux backend's operations where the core cannot reach them: a second
// AllocPhysMem, a new one after FreePhysMem, the buffer's pin, unaligned
// windows, the I/O privilege guard. Built as a 32-bit program with the
// backend and run only under vpc (the backend writes to I/O ports).
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "hwaccess/hwaccess.h"
#include "platform/linux/bufpage.h"
#include "platform/linux/commbuf.h"
#include "platform/linux/physmem.h"

namespace {

const uint32_t kPageSize = 4096;

class LinuxBackend : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_EQ(InitMemoryManager(), 1);
    }
    void TearDown() override
    {
        EXPECT_EQ(CloseMemoryManager(), 1);
    }
};

// What /dev/mem shows at a physical address.
std::string PhysicalBytes(uint32_t address, size_t length)
{
    std::string bytes(length, '\0');
    EXPECT_EQ(pread(PhysMemDescriptor(), &bytes[0], length, (off_t)address), (ssize_t)length);
    return bytes;
}

TEST_F(LinuxBackend, BufferIsThePhysicalPageItNames)
{
    uint32_t address = 0;
    void *pointer = nullptr;
    ASSERT_EQ(AllocPhysMem(1024, &address, &pointer), 1);
    EXPECT_NE(address, 0u);
    EXPECT_EQ(address % kPageSize, 0u);
    EXPECT_EQ((uintptr_t)pointer % kPageSize, 0u);
    EXPECT_EQ(memcmp(pointer, "$KTQLNX$", 8), 0);
    // What the program writes the firmware reads at the physical address.
    memcpy(pointer, "written by the program", 22);
    EXPECT_EQ(PhysicalBytes(address, 22), "written by the program");
    EXPECT_EQ(FreePhysMem(address, 1024), 1);
}

TEST_F(LinuxBackend, SecondAllocationIsRefused)
{
    uint32_t first = 0;
    void *firstPointer = nullptr;
    ASSERT_EQ(AllocPhysMem(1024, &first, &firstPointer), 1);

    uint32_t address = 0x12345000;
    void *pointer = &address;
    testing::internal::CaptureStdout();
    EXPECT_EQ(AllocPhysMem(1024, &address, &pointer), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), " call AllocPhysMem only once!\n");
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(pointer, nullptr);

    // The first buffer is still the one the firmware sees.
    memcpy(firstPointer, "still shared", 12);
    EXPECT_EQ(PhysicalBytes(first, 12), "still shared");
    EXPECT_EQ(FreePhysMem(0, 0), 1);

    // Once freed, a new buffer is accepted.
    ASSERT_EQ(AllocPhysMem(1024, &address, &pointer), 1);
    EXPECT_NE(address, 0u);
    EXPECT_EQ(memcmp(pointer, "$KTQLNX$", 8), 0);
    EXPECT_EQ(FreePhysMem(address, 1024), 1);
}

// vpc lets the program have no io_uring, so under vpc the page is held by
// the lock alone and served all the same (tests/native/buffer_pin.cpp shows
// the pin itself, natively).
TEST_F(LinuxBackend, BufferPageIsHeldByTheLockWhereNoRingIsThere)
{
    BufferPage held;
    ASSERT_EQ(HoldBufferPage(1024, &held), kHoldOk);
    EXPECT_EQ(held.pinRing, -1);
    uint32_t address = PagemapAddress(&held);
    ASSERT_NE(address, 0u);
    memcpy(held.page, "locked page", 11);
    EXPECT_EQ(PhysicalBytes(address, 11), "locked page");
    ReleaseBufferPage(&held);
    EXPECT_EQ(held.block, nullptr);
}

TEST_F(LinuxBackend, PortWritesPassWhileTheBufferStays)
{
    EXPECT_EQ(CommBufferInPlace(), 1);
    uint32_t address = 0;
    void *pointer = nullptr;
    ASSERT_EQ(AllocPhysMem(1024, &address, &pointer), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(CommBufferInPlace(), 1);
    EXPECT_EQ(CommBufferInPlace(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(FreePhysMem(address, 1024), 1);
}

TEST_F(LinuxBackend, WindowsStartOnPageBoundaries)
{
    uint8_t *window = (uint8_t *)MapPhysMem(0xF0000, 0xFFFF);
    ASSERT_NE(window, nullptr);
    // The machine's "$ASF" header sits at offset 0x4000 of the F000 segment.
    EXPECT_EQ(memcmp(window + 0x4000, "$ASF", 4), 0);
    EXPECT_EQ(window[0xFFFE], (uint8_t)PhysicalBytes(0xFFFFE, 1)[0]);
    EXPECT_EQ(UnmapPhysMem(window, 0xFFFF), 1);

    EXPECT_EQ(MapPhysMem(0xE0100, 0xFFFF), nullptr);
    EXPECT_EQ(MapPhysMem(0xFFF0, 0xFFFF), nullptr);
}

TEST(LinuxBackendClosed, NothingWorksWithoutTheDevice)
{
    EXPECT_EQ(MapPhysMem(0xF0000, 0xFFFF), nullptr);
    EXPECT_EQ(CloseMemoryManager(), 1);
    EXPECT_EQ(UnloadDriver(), 1);
}

TEST(LinuxBackendPrivilege, NoPortWriteWithoutThePrivilege)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(LoadDriver(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), " error getting I/O privilege level!\n");
    // Without the privilege the write would fault; it is not attempted.
    EXPECT_EQ(OutPortByte(0x80, 0), 0);

    PrepareHardwareAccess();
    EXPECT_EQ(LoadDriver(), 1);
    EXPECT_EQ(OutPortByte(0x80, 0), 1);
    FinishHardwareAccess();
    EXPECT_EQ(OutPortByte(0x80, 0), 0);
}

TEST(LinuxBackendHeap, BlocksAreZeroFilled)
{
    uint8_t *block = (uint8_t *)MemAlloc(4099);
    ASSERT_NE(block, nullptr);
    for (uint32_t i = 0; i < 4100; i++)
        ASSERT_EQ(block[i], 0) << i;
    EXPECT_EQ(MemFree(block), 1);
    void *empty = MemAlloc(0);
    EXPECT_NE(empty, nullptr);
    EXPECT_EQ(MemFree(empty), 1);
}

}  // namespace
