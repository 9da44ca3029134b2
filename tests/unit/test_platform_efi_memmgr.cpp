// The EFI memory manager against a fake of the firmware's boot services:
// page counts, the record table, and the end of the image when it is full.
#include <setjmp.h>

#include <gtest/gtest.h>

#include <vector>

#include "hwaccess/hwaccess.h"
#include "platform/efi/memmgr.h"
#include "platform/efi/runtime/efienv.h"

// Runs the memory manager with bootServices pointing at fake functions that log each call and
// return a status chosen by the test. The fakes must have the firmware's plain function
// signatures, so they reach the test's state through the global pointer fake, which SetUp aims at
// the fixture's FakeFirmware. Tests compare the logged calls with the manager's own globals,
// allocations and allocationCount. Those outlive a test, so SetUp initializes the manager each
// time.
EFI_HANDLE imageHandle;
EFI_SYSTEM_TABLE *systemTable;
EFI_BOOT_SERVICES *bootServices;

namespace {

struct AllocateCall {
    EFI_ALLOCATE_TYPE type;
    EFI_MEMORY_TYPE memoryType;
    UINTN pages;
    EFI_PHYSICAL_ADDRESS limit;  // the address passed in
};

struct FreeCall {
    EFI_PHYSICAL_ADDRESS address;
    UINTN pages;
};

// Everything succeeds by default; a test changes a field before the call it wants to fail.
struct FakeFirmware {
    std::vector<AllocateCall> allocations;
    std::vector<FreeCall> frees;
    EFI_STATUS allocateStatus = EFI_SUCCESS;
    EFI_STATUS freeStatus = EFI_SUCCESS;
    // The default matches no index a test can reach, so no call is singled out.
    size_t failFreeAt = (size_t)-1;  // index of the FreePages call that fails
    EFI_PHYSICAL_ADDRESS nextAddress = 0x10000000;
    EFI_PHYSICAL_ADDRESS lowAddress = 0x9F000;
    bool exited = false;
    EFI_HANDLE exitImage = nullptr;
    EFI_STATUS exitStatus = EFI_SUCCESS;
    // Filled by the test with setjmp before it provokes an exit; FakeExit jumps back to it.
    jmp_buf exitJump;
};

FakeFirmware *fake;

EFI_STATUS EFIAPI FakeAllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                    EFI_PHYSICAL_ADDRESS *address)
{
    // Logged before the status is looked at, so refused requests count too, and before the address
    // is overwritten with the result.
    fake->allocations.push_back({type, memoryType, pages, *address});
    // A warning is not an error for EFI_ERROR, so it falls through and still hands out an address.
    if (EFI_ERROR(fake->allocateStatus))
        return fake->allocateStatus;
    if (type == AllocateMaxAddress) {
        *address = fake->lowAddress;
    } else {
        *address = fake->nextAddress;
        // The step only keeps the addresses distinct. The fake puts no memory behind them, so
        // tests compare these pointers and do not read through them.
        fake->nextAddress += 0x100000;
    }
    return fake->allocateStatus;
}

EFI_STATUS EFIAPI FakeFreePages(EFI_PHYSICAL_ADDRESS address, UINTN pages)
{
    fake->frees.push_back({address, pages});
    // The call was just logged, so size - 1 is its index: failFreeAt = 1 refuses the second call.
    if (fake->frees.size() - 1 == fake->failFreeAt)
        return EFI_INVALID_PARAMETER;
    return fake->freeStatus;
}

EFI_STATUS EFIAPI FakeExit(EFI_HANDLE image, EFI_STATUS status, UINTN, CHAR16 *)
{
    fake->exited = true;
    fake->exitImage = image;
    fake->exitStatus = status;
    // The caller does not expect Exit to return, so control goes straight back to the test's
    // setjmp.
    longjmp(fake->exitJump, 1);
}

class MemoryManager : public testing::Test {
  protected:
    void SetUp() override
    {
        fake = &firmware;
        services.AllocatePages = FakeAllocatePages;
        services.FreePages = FakeFreePages;
        services.Exit = FakeExit;
        // Only the three services set above can be called; the others are null.
        bootServices = &services;
        imageHandle = (EFI_HANDLE)0x1234;
        // Leftovers of another test must not count.
        allocationCount = 77;
        allocations[3] = {0x5000, 9};
        ASSERT_EQ(1, InitMemoryManager());
    }

    void TearDown() override
    {
        bootServices = nullptr;
    }

    std::vector<AllocationRecord> Records() const
    {
        return std::vector<AllocationRecord>(allocations, allocations + allocationCount);
    }

    // GoogleTest builds a new fixture object for each test, so logs and statuses start fresh.
    FakeFirmware firmware;
    EFI_BOOT_SERVICES services = {};
};

// Goes through uintptr_t so that a pointer of any width compares with the 64-bit addresses in
// records and calls.
uint64_t AddressOf(void *pointer)
{
    return (uintptr_t)pointer;
}

TEST_F(MemoryManager, InitEmptiesTheWholeTable)
{
    EXPECT_EQ(0, allocationCount);
    for (const AllocationRecord &record : allocations) {
        EXPECT_EQ(0u, record.address);
        EXPECT_EQ(0u, record.pages);
    }
}

TEST_F(MemoryManager, MemAllocTakesWholePagesPlusOne)
{
    // The count is size / 4096 + 1, so an exact multiple gets one page more than it needs: 8191
    // gives 2, 8192 gives 3, and 0x100000 gives 256 + 1 = 257.
    struct Case {
        uint32_t size;
        uint32_t pages;
    } cases[] = {{4096, 2}, {4095, 1}, {0, 1}, {1024, 1}, {8191, 2}, {8192, 3}, {0x100000, 257}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        // Empties the table, so each row finds its record at index 0.
        ASSERT_EQ(1, InitMemoryManager());
        firmware.allocations.clear();
        void *pointer = MemAlloc(c.size);
        ASSERT_NE(nullptr, pointer);
        ASSERT_EQ(1u, firmware.allocations.size());
        EXPECT_EQ(AllocateAnyPages, firmware.allocations[0].type);
        EXPECT_EQ(EfiLoaderData, firmware.allocations[0].memoryType);
        EXPECT_EQ(c.pages, firmware.allocations[0].pages);
        ASSERT_EQ(1, allocationCount);
        EXPECT_EQ(AddressOf(pointer), allocations[0].address);
        EXPECT_EQ(c.pages, allocations[0].pages);
    }
}

TEST_F(MemoryManager, MemAllocFailureRecordsNothing)
{
    firmware.allocateStatus = EFI_OUT_OF_RESOURCES;
    EXPECT_EQ(nullptr, MemAlloc(4096));
    EXPECT_EQ(0, allocationCount);
}

TEST_F(MemoryManager, MemAllocTakesAWarningAsSuccess)
{
    // A warning still delivers the pages, so the block must be recorded and returned; MemFree
    // treats the same status as failure.
    firmware.allocateStatus = EFI_WARN_DELETE_FAILURE;
    void *pointer = MemAlloc(100);
    EXPECT_NE(nullptr, pointer);
    EXPECT_EQ(1, allocationCount);
}

TEST_F(MemoryManager, AllocPhysMemTakesOnePageBelowOneMegabyte)
{
    uint32_t address = 0;
    void *pointer = nullptr;
    ASSERT_EQ(1, AllocPhysMem(1024, &address, &pointer));
    ASSERT_EQ(1u, firmware.allocations.size());
    EXPECT_EQ(AllocateMaxAddress, firmware.allocations[0].type);
    EXPECT_EQ(EfiLoaderData, firmware.allocations[0].memoryType);
    // For AllocateMaxAddress the address passed in is an upper limit, here the last byte below one
    // megabyte.
    EXPECT_EQ(0xFFFFFu, firmware.allocations[0].limit);
    EXPECT_EQ(1u, firmware.allocations[0].pages);
    EXPECT_EQ(0x9F000u, address);
    EXPECT_EQ(AddressOf(pointer), address);
    ASSERT_EQ(1, allocationCount);
    EXPECT_EQ(0x9F000u, allocations[0].address);
    EXPECT_EQ(1u, allocations[0].pages);
}

TEST_F(MemoryManager, AllocPhysMemFailureClearsTheOutputs)
{
    // Both outputs start non-zero, so the checks prove that the failing call cleared them.
    uint32_t address = 0xAAAA;
    void *pointer = &address;
    firmware.allocateStatus = EFI_NOT_FOUND;
    EXPECT_EQ(0, AllocPhysMem(1024, &address, &pointer));
    EXPECT_EQ(0u, address);
    EXPECT_EQ(nullptr, pointer);
    EXPECT_EQ(0, allocationCount);
}

TEST_F(MemoryManager, PageZeroIsGivenBackNotHandedOut)
{
    // The firmware grants address 0, which callers could not tell from a null pointer, so the call
    // has to fail.
    firmware.lowAddress = 0;
    uint32_t address = 0xAAAA;
    void *pointer = &address;
    EXPECT_EQ(0, AllocPhysMem(1024, &address, &pointer));
    EXPECT_EQ(0u, address);
    EXPECT_EQ(nullptr, pointer);
    EXPECT_EQ(0, allocationCount);
    // The granted page must go back to the firmware, as no record is left that could free it
    // later.
    ASSERT_EQ(1u, firmware.frees.size());
    EXPECT_EQ(0u, firmware.frees[0].address);
    EXPECT_EQ(1u, firmware.frees[0].pages);
}

TEST_F(MemoryManager, FreeingTheMiddleOfThreeKeepsTheOrder)
{
    // The sizes take 1, 2 and 3 pages, so the page counts alone show which record sits where.
    void *first = MemAlloc(100);
    void *second = MemAlloc(5000);
    void *third = MemAlloc(9000);
    ASSERT_EQ(3, allocationCount);

    EXPECT_EQ(1, MemFree(second));
    ASSERT_EQ(2, allocationCount);
    EXPECT_EQ(AddressOf(first), allocations[0].address);
    EXPECT_EQ(1u, allocations[0].pages);
    EXPECT_EQ(AddressOf(third), allocations[1].address);
    EXPECT_EQ(3u, allocations[1].pages);
    // The last record moved down one place, and its old slot is zeroed.
    EXPECT_EQ(0u, allocations[2].address);
    EXPECT_EQ(0u, allocations[2].pages);
    ASSERT_EQ(1u, firmware.frees.size());
    EXPECT_EQ(AddressOf(second), firmware.frees[0].address);
    EXPECT_EQ(2u, firmware.frees[0].pages);
}

TEST_F(MemoryManager, MemFreeOfAnUnknownPointerChangesNothing)
{
    void *held = MemAlloc(100);
    int local = 0;
    EXPECT_EQ(0, MemFree(&local));
    // Only the exact start address of a block is accepted; this one lies one page further on.
    EXPECT_EQ(0, MemFree((char *)held + 4096));
    EXPECT_TRUE(firmware.frees.empty());
    ASSERT_EQ(1, allocationCount);
    EXPECT_EQ(AddressOf(held), allocations[0].address);
}

TEST_F(MemoryManager, MemFreeDropsTheRecordEvenWhenTheFirmwareRefuses)
{
    // Only plain success counts for MemFree: a warning also returns 0, and the record is gone in
    // both cases.
    struct Case {
        const char *name;
        EFI_STATUS status;
    } cases[] = {{"error", EFI_INVALID_PARAMETER}, {"warning", EFI_WARN_DELETE_FAILURE}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(1, InitMemoryManager());
        void *pointer = MemAlloc(100);
        firmware.freeStatus = c.status;
        EXPECT_EQ(0, MemFree(pointer));
        EXPECT_EQ(0, allocationCount);
        // The second attempt finds no record, so a block the firmware refused cannot be freed
        // again through the manager.
        EXPECT_EQ(0, MemFree(pointer));
    }
}

TEST_F(MemoryManager, FreePhysMemGivesBackThePagesOfTheSize)
{
    uint32_t address = 0;
    void *pointer = nullptr;
    // Takes record 0, so the physical page is record 1 and its release must leave this one in
    // place.
    void *heap = MemAlloc(100);
    ASSERT_EQ(1, AllocPhysMem(1024, &address, &pointer));
    EXPECT_EQ(1, FreePhysMem(address, 1024));
    ASSERT_EQ(1u, firmware.frees.size());
    EXPECT_EQ(address, firmware.frees[0].address);
    EXPECT_EQ(1u, firmware.frees[0].pages);
    ASSERT_EQ(1, allocationCount);
    EXPECT_EQ(AddressOf(heap), allocations[0].address);

    firmware.freeStatus = EFI_WARN_DELETE_FAILURE;
    ASSERT_EQ(1, AllocPhysMem(1024, &address, &pointer));
    EXPECT_EQ(0, FreePhysMem(address, 1024));
    // The heap block is the one left: the page's record was dropped despite the warning.
    EXPECT_EQ(1, allocationCount);
}

TEST_F(MemoryManager, CloseWithAnEmptyTableCallsNoFirmware)
{
    EXPECT_EQ(1, CloseMemoryManager());
    EXPECT_TRUE(firmware.frees.empty());
    EXPECT_TRUE(firmware.allocations.empty());
}

TEST_F(MemoryManager, CloseGivesBackEveryRecordInOrder)
{
    // Sizes 0 and 4096 take 1 and 2 pages, which tells the first two releases apart.
    void *a = MemAlloc(0);
    void *b = MemAlloc(4096);
    uint32_t address = 0;
    void *pointer = nullptr;
    ASSERT_EQ(1, AllocPhysMem(1024, &address, &pointer));
    EXPECT_EQ(1, CloseMemoryManager());
    ASSERT_EQ(3u, firmware.frees.size());
    EXPECT_EQ(AddressOf(a), firmware.frees[0].address);
    EXPECT_EQ(1u, firmware.frees[0].pages);
    EXPECT_EQ(AddressOf(b), firmware.frees[1].address);
    EXPECT_EQ(2u, firmware.frees[1].pages);
    EXPECT_EQ(address, firmware.frees[2].address);
    EXPECT_EQ(0, allocationCount);
    // The table is empty by now, so a second close succeeds without another firmware call.
    EXPECT_EQ(1, CloseMemoryManager());
    EXPECT_EQ(3u, firmware.frees.size());
}

TEST_F(MemoryManager, CloseStopsAtTheFirstRefusal)
{
    MemAlloc(0);
    MemAlloc(0);
    MemAlloc(0);
    // The second of three releases fails: the third is not tried, and the count stays at 3
    // although the first block was given back.
    firmware.failFreeAt = 1;
    EXPECT_EQ(0, CloseMemoryManager());
    EXPECT_EQ(2u, firmware.frees.size());
    EXPECT_EQ(3, allocationCount);
}

TEST_F(MemoryManager, TheHundredTwentyNinthAllocationEndsTheImage)
{
    for (int i = 0; i < kAllocationCapacity; i++)
        ASSERT_NE(nullptr, MemAlloc(100));
    ASSERT_EQ(kAllocationCapacity, allocationCount);
    // A copy, to show afterwards that the request too many did not overwrite the last slot.
    AllocationRecord last = allocations[kAllocationCapacity - 1];

    testing::internal::CaptureStdout();
    // setjmp returns 0 first, so MemAlloc runs. FakeExit's longjmp then makes it return 1 and the
    // branch is skipped. Should MemAlloc return normally, exited stays false and the check below
    // fails.
    if (setjmp(firmware.exitJump) == 0)
        MemAlloc(100);
    std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_TRUE(firmware.exited);
    EXPECT_EQ(imageHandle, firmware.exitImage);
    EXPECT_TRUE(EFI_ERROR(firmware.exitStatus));
    EXPECT_EQ("\nERROR! Trying to allocate more then the capacity of memory manager\n", printed);
    EXPECT_EQ(kAllocationCapacity, allocationCount);
    EXPECT_EQ(last.address, allocations[kAllocationCapacity - 1].address);
    // The image ends with its blocks still recorded; nothing is freed on this path.
    EXPECT_TRUE(firmware.frees.empty());
}

}  // namespace
