// The memory manager and the allocations of the hardware access operations:
// whole firmware pages from the boot services, recorded in a table of 128.
#include "platform/efi/memmgr.h"

#include <stdio.h>

#include "hwaccess/hwaccess.h"
#include "platform/efi/runtime/efienv.h"

uint8_t allocationCount;
AllocationRecord allocations[kAllocationCapacity];

namespace {

// The communication buffer must lie below 1 MB.
const EFI_PHYSICAL_ADDRESS kLowMemoryLimit = 0xFFFFF;

uint32_t PagesFor(uint32_t size)
{
    return size / kPageSize + 1;
}

// Memory at address 0 reads as "no buffer" everywhere; it is given back
// rather than lost.
void ReturnPageZero(uint32_t pages)
{
    bootServices->FreePages(0, pages);
}

}  // namespace

void AddAllocation(uint64_t address, uint32_t pages)
{
    if (allocationCount >= kAllocationCapacity) {
        printf("\nERROR! Trying to allocate more then the capacity of memory manager\n");
        fflush(stdout);
        // No exit code of the program covers this; the image still ends with
        // an error status rather than success.
        bootServices->Exit(imageHandle, EFI_OUT_OF_RESOURCES, 0, nullptr);
        return;
    }
    allocations[allocationCount].address = address;
    allocations[allocationCount].pages = pages;
    allocationCount++;
}

uint32_t FindAllocation(uint64_t address)
{
    for (unsigned i = 0; i < allocationCount && i < kAllocationCapacity; i++)
        if (allocations[i].address == address)
            return allocations[i].pages;
    return 0;
}

void RemoveAllocation(uint64_t address)
{
    unsigned count = allocationCount;
    if (count > kAllocationCapacity)
        count = kAllocationCapacity;
    for (unsigned i = 0; i < count; i++) {
        if (allocations[i].address != address)
            continue;
        for (unsigned j = i; j + 1 < count; j++)
            allocations[j] = allocations[j + 1];
        allocations[count - 1].address = 0;
        allocations[count - 1].pages = 0;
        allocationCount--;
        return;
    }
}

int InitMemoryManager(void)
{
    for (AllocationRecord &record : allocations) {
        record.address = 0;
        record.pages = 0;
    }
    allocationCount = 0;
    return 1;
}

int CloseMemoryManager(void)
{
    for (unsigned i = 0; i < allocationCount && i < kAllocationCapacity; i++) {
        const AllocationRecord &record = allocations[i];
        if (record.address == 0 && record.pages == 0)
            continue;
        if (bootServices->FreePages(record.address, record.pages) != EFI_SUCCESS)
            return 0;
    }
    return InitMemoryManager();
}

int AllocPhysMem(uint32_t size, uint32_t *address, void **pointer)
{
    // A failed call leaves no output that could pass for a buffer.
    *address = 0;
    *pointer = nullptr;
    uint32_t pages = PagesFor(size);
    EFI_PHYSICAL_ADDRESS base = kLowMemoryLimit;
    if (EFI_ERROR(bootServices->AllocatePages(AllocateMaxAddress, EfiLoaderData, pages, &base)))
        return 0;
    if (base == 0) {
        ReturnPageZero(pages);
        return 0;
    }
    AddAllocation(base, pages);
    *address = (uint32_t)base;
    *pointer = (void *)(uintptr_t)base;
    return 1;
}

int FreePhysMem(uint32_t address, uint32_t size)
{
    RemoveAllocation(address);
    return bootServices->FreePages(address, PagesFor(size)) == EFI_SUCCESS ? 1 : 0;
}

void *MemAlloc(uint32_t size)
{
    uint32_t pages = PagesFor(size);
    EFI_PHYSICAL_ADDRESS base = 0;
    if (EFI_ERROR(bootServices->AllocatePages(AllocateAnyPages, EfiLoaderData, pages, &base)))
        return nullptr;
    if (base == 0) {
        ReturnPageZero(pages);
        return nullptr;
    }
    AddAllocation(base, pages);
    return (void *)(uintptr_t)base;
}

int MemFree(void *pointer)
{
    uint64_t address = (uintptr_t)pointer;
    uint32_t pages = FindAllocation(address);
    if (pages == 0)
        return 0;
    RemoveAllocation(address);
    return bootServices->FreePages(address, pages) == EFI_SUCCESS ? 1 : 0;
}
