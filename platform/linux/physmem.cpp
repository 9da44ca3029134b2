// /dev/mem as the memory manager: physical memory windows are shared
// mappings of the device at the physical address.
#include "platform/linux/physmem.h"

#include <stdio.h>
#include <sys/mman.h>
#include <sys/types.h>

#include "hwaccess/hwaccess.h"

namespace {

FILE *memStream;

}  // namespace

int PhysMemDescriptor(void)
{
    return memStream ? fileno(memStream) : -1;
}

int InitMemoryManager(void)
{
    memStream = fopen("/dev/mem", "r+");
    if (!memStream) {
        printf(" error opening /dev/mem!\n");
        return 0;
    }
    return 1;
}

int CloseMemoryManager(void)
{
    if (memStream) {
        fclose(memStream);
        memStream = nullptr;
    }
    return 1;
}

void *MapPhysMem(uint32_t address, uint32_t length)
{
    if (!memStream)
        return nullptr;
    // off_t is 64 bits wide in this build, so every 32-bit address is a
    // valid offset; the kernel refuses one that is not page aligned.
    void *window = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fileno(memStream),
                        (off_t)address);
    return window == MAP_FAILED ? nullptr : window;
}

int UnmapPhysMem(void *pointer, uint32_t length)
{
    munmap(pointer, length);
    return 1;
}
