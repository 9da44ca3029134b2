// The EFI memory manager: every page allocation of the run is recorded in a
// fixed table, so that closing the memory manager can give back whatever the
// program still holds.
#ifndef KTQI_EFI_MEMMGR_H
#define KTQI_EFI_MEMMGR_H

#include <stdint.h>

enum { kAllocationCapacity = 128, kPageSize = 4096 };

// address 0 and pages 0: an empty record.
struct AllocationRecord {
    uint64_t address;
    uint32_t pages;
};

// Records 0 to allocationCount - 1 are in use, in the order they were made.
extern uint8_t allocationCount;
extern AllocationRecord allocations[kAllocationCapacity];

// Records an allocation; a full table ends the image at once.
void AddAllocation(uint64_t address, uint32_t pages);
// The pages recorded for address, 0 when there is no such record.
uint32_t FindAllocation(uint64_t address);
// Drops the record of address and closes the gap behind it.
void RemoveAllocation(uint64_t address);

#endif
