// The machine's physical memory and the page map that the program reads for
// its own pages, as two memory files (memfd) that vpc and the program share.
// They have no name in any file system: they go away with the last process
// that holds them, however vpc ends. vpc reaches physical memory through a
// mapping of the whole file, since the firmware model reads and writes it
// several times a command; the file is sealed against shrinking, so that
// nothing the program does to it can take pages from under that mapping.
#ifndef KTQI_VPC_PHYSFILE_H
#define KTQI_VPC_PHYSFILE_H

#include <stddef.h>
#include <stdint.h>

#include "testbed/firmware/fwmodel.h"

struct PhysFiles {
    int memFd;        // physical memory, 4 GB, read and write
    int pagemapFd;    // 8 bytes per page of a 32-bit address space
    uint8_t *memory;  // memFd mapped whole, shared
};

int CreatePhysFiles(PhysFiles *files, char *error, size_t errorSize);
void ClosePhysFiles(PhysFiles *files);

// FwMemory over the memory file (context: the PhysFiles).
FwMemory PhysFileMemory(PhysFiles *files);

// The page map entry of virtual page `page`: present at physical `address`,
// or cleared.
int SetPagemapEntry(PhysFiles *files, uint32_t page, uint64_t address);
int ClearPagemapEntry(PhysFiles *files, uint32_t page);

int ReadPhys(PhysFiles *files, uint64_t address, void *destination, size_t length);
int WritePhys(PhysFiles *files, uint64_t address, const void *source, size_t length);

#endif
