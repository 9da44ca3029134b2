// The machine's physical memory, the page map that the program reads for
// its own pages and the kernel's flags and map counts of the frames, as
// memory files (memfd) that vpc and the program share.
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
    int memFd;      // physical memory, 4 GB, read and write
    int pagemapFd;  // 8 bytes per page of a 32-bit address space
    // /proc/kpageflags and /proc/kpagecount: 8 bytes per frame below 4 GB.
    // Inherited by the program at these numbers, which the sandbox leaves
    // open, as the others are handed over.
    int kpageflagsFd;
    int kpagecountFd;
    uint8_t *memory;  // memFd mapped whole, shared
};

enum { kTraceeKpageflagsFd = 1018, kTraceeKpagecountFd = 1019 };

int CreatePhysFiles(PhysFiles *files, char *error, size_t errorSize);
void ClosePhysFiles(PhysFiles *files);

// FwMemory over the memory file (context: the PhysFiles).
FwMemory PhysFileMemory(PhysFiles *files);

// The page map entry of virtual page `page`: present at physical `address`,
// or cleared.
int SetPagemapEntry(PhysFiles *files, uint32_t page, uint64_t address);
int ClearPagemapEntry(PhysFiles *files, uint32_t page);

// The frame at address as the kernel shows a locked anonymous page that
// one process maps, or as a frame in no one's use.
int SetFrameLocked(PhysFiles *files, uint64_t address);
int ClearFrame(PhysFiles *files, uint64_t address);

int ReadPhys(PhysFiles *files, uint64_t address, void *destination, size_t length);
int WritePhys(PhysFiles *files, uint64_t address, const void *source, size_t length);

#endif
