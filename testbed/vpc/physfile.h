// The machine's physical memory as a sparse file on tmpfs, and the page map
// that the program reads for its own pages, in a private directory that the
// program reaches through an inherited descriptor.
#ifndef KTQI_VPC_PHYSFILE_H
#define KTQI_VPC_PHYSFILE_H

#include <stddef.h>
#include <stdint.h>

#include "testbed/firmware/fwmodel.h"

// Names inside the directory. Each is the tail of the path that the program
// opens, so an open can be redirected without writing into the program.
#define KTQI_VPC_MEM_NAME "mem"          // of "/dev/mem"
#define KTQI_VPC_PAGEMAP_NAME "pagemap"  // of "/proc/self/pagemap"

struct PhysFiles {
    char dirPath[64];
    int dirFd;      // the directory, for the program's redirected opens
    int memFd;      // physical memory, 4 GB, read and write
    int pagemapFd;  // 8 bytes per page of a 32-bit address space
};

int CreatePhysFiles(PhysFiles *files, char *error, size_t errorSize);
void RemovePhysFiles(PhysFiles *files);

// FwMemory over the memory file (context: the PhysFiles).
FwMemory PhysFileMemory(PhysFiles *files);

// The page map entry of virtual page `page`: present at physical `address`,
// or cleared.
int SetPagemapEntry(PhysFiles *files, uint32_t page, uint64_t address);
int ClearPagemapEntry(PhysFiles *files, uint32_t page);

int ReadPhys(PhysFiles *files, uint64_t address, void *destination, size_t length);
int WritePhys(PhysFiles *files, uint64_t address, const void *source, size_t length);

#endif
