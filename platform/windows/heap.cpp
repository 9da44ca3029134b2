// Heap buffers of the core: zero-filled whole 32-bit words, one more than
// the size needs.
#include <stdlib.h>

#include "hwaccess/hwaccess.h"

void *MemAlloc(uint32_t size)
{
    return calloc(size / 4 + 1, 4);
}

int MemFree(void *pointer)
{
    free(pointer);
    return 1;
}
