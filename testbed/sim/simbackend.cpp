// The hardware access operations over the in-process machine.
#include "hwaccess/hwaccess.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testbed/sim/simstate.h"

namespace {

const uint8_t kCloseCommand = 0x24;
// The FlashRequest's status byte, where the program reads each command's result.
const uint32_t kRequestStatusOffset = 16;

}  // namespace

// The fault check comes first because it also counts the call; an injected failure leaves the
// state untouched.
int LoadDriver(void)
{
    if (InjectHostFault(kHostLoadDriver)) {
        return 0;
    }
    sim.driverLoaded = true;
    return 1;
}

int UnloadDriver(void)
{
    if (InjectHostFault(kHostUnloadDriver)) {
        return 0;
    }
    sim.driverLoaded = false;
    return 1;
}

int InitMemoryManager(void)
{
    if (InjectHostFault(kHostInitMemoryManager)) {
        printf(" error opening /dev/mem!\n");
        return 0;
    }
    sim.memoryOpen = true;
    return 1;
}

int CloseMemoryManager(void)
{
    if (InjectHostFault(kHostCloseMemoryManager)) {
        return 0;
    }
    sim.memoryOpen = false;
    return 1;
}

// The fault check stands first in the condition so that calls refused for another reason are
// counted too. The sum is taken in 64 bits: 0xFFFFF000 + 0x2000 gives 0x100001000 and is refused,
// where 32 bits would wrap to 0x1000 and pass.
void *MapPhysMem(uint32_t address, uint32_t length)
{
    if (InjectHostFault(kHostMapPhysMem) || !sim.memoryOpen || address % 4096 != 0 || length == 0 ||
        (uint64_t)address + length > kSimMemorySize || sim.windowCount == kSimMaxWindows) {
        return nullptr;
    }
    void *pointer = sim.memory + address;
    // The window points straight into the machine's memory; the entry exists for matching the
    // unmap and for the leak check.
    sim.windows[sim.windowCount++] = SimWindow{pointer, length};
    return pointer;
}

int UnmapPhysMem(void *pointer, uint32_t length)
{
    if (InjectHostFault(kHostUnmapPhysMem)) {
        return 0;
    }
    for (uint32_t i = 0; i < sim.windowCount; i++) {
        if (sim.windows[i].pointer == pointer && sim.windows[i].length == length) {
            // The last entry fills the gap, so the table stays dense but not in order.
            sim.windows[i] = sim.windows[--sim.windowCount];
            return 1;
        }
    }
    // Misuse still reports success to the program; the note surfaces in SimCheckLeaks at the end
    // of the run.
    NoteMisuse("UnmapPhysMem of a window that is not mapped with that length");
    return 1;
}

int AllocPhysMem(uint32_t size, uint32_t *address, void **pointer)
{
    *address = 0;
    *pointer = nullptr;
    if (InjectHostFault(kHostAllocPhysMem) || !sim.memoryOpen) {
        return 0;
    }
    if (sim.commBufferHeld) {
        printf(" call AllocPhysMem only once!\n");
        return 0;
    }
    // The Linux build's buffer is contiguous within one page only.
    if (size > 4096) {
        return 0;
    }
    // The whole page is cleared whatever the size, so nothing of an earlier use shows.
    memset(sim.memory + kSimCommBuffer, 0, 4096);
    sim.commBufferHeld = true;
    // A refused close excuses only the buffer held at that time, not this new one.
    sim.closeRefused = false;
    *address = kSimCommBuffer;
    *pointer = sim.memory + kSimCommBuffer;
    return 1;
}

int FreePhysMem(uint32_t address, uint32_t size)
{
    if (InjectHostFault(kHostFreePhysMem)) {
        return 0;
    }
    if (!sim.commBufferHeld || address != kSimCommBuffer || size == 0 || size > 4096) {
        NoteMisuse("FreePhysMem of a buffer that AllocPhysMem did not hand out");
    }
    sim.commBufferHeld = false;
    return 1;
}

void *MemAlloc(uint32_t size)
{
    if (InjectHostFault(kHostMemAlloc) || sim.blockCount == kSimMaxBlocks) {
        return nullptr;
    }
    // Rounds up to whole zeroed words with at least one: size 10 gives 3 words (12 bytes), size 0
    // gives 4 bytes, so a null result means failure and not an empty block.
    void *block = calloc(size / 4 + 1, 4);
    if (block != nullptr) {
        sim.blocks[sim.blockCount++] = block;
    }
    return block;
}

// An injected failure leaves the block listed; the leak check then overlooks it, and
// CloseSimMachine frees it.
int MemFree(void *pointer)
{
    if (InjectHostFault(kHostMemFree)) {
        return 0;
    }
    for (uint32_t i = 0; i < sim.blockCount; i++) {
        if (sim.blocks[i] == pointer) {
            free(pointer);
            sim.blocks[i] = sim.blocks[--sim.blockCount];
            return 1;
        }
    }
    NoteMisuse("MemFree of a pointer that MemAlloc did not hand out");
    return 1;
}

int OutPortByte(uint16_t port, uint8_t value)
{
    EnsureSimMachine();
    // On a reset nothing below runs, because ResetSimMachine ends the process.
    if (FwPortWrite(&sim.model, port, value) == kFwPortReset) {
        ResetSimMachine();
    }
    // The program keeps the buffer after a close that did not leave status 0,
    // whether the firmware refused it or never heard it (a close on a port
    // where no firmware listens leaves the status as it was).
    if (value == kCloseCommand && sim.commBufferHeld) {
        uint32_t status = sim.model.requestAddress + kRequestStatusOffset;
        // A request address whose status byte lies outside memory counts as not refused. With the
        // request at 0x1000, the byte read is at 0x1010.
        sim.closeRefused = status < kSimMemorySize && sim.memory[status] != 0;
    }
    return 1;
}

int WaitKey(void)
{
    unsigned char key = 0;
    // Unsigned, so that byte 0xFF comes back as 255 and stays distinct from -1, which means end of
    // input or a read error.
    return read(0, &key, 1) == 1 ? key : -1;
}

int FlushFileToDisk(FILE *file)
{
    if (InjectHostFault(kHostFlushFileToDisk)) {
        return 0;
    }
    if (fflush(file) != 0) {
        return 0;
    }
    struct stat status;
    if (fstat(fileno(file), &status) != 0) {
        return 0;
    }
    // fflush only hands the data to the kernel; fsync brings it to the disk. Pipes and terminals
    // do not support fsync, so for them the flush is enough.
    return !S_ISREG(status.st_mode) || fsync(fileno(file)) == 0;
}

// Goes through the model like a port write of the program's own; when the model answers with a
// reset, this does not return.
void RebootSystem(void)
{
    OutPortByte(0x64, 0xFE);
}

void PrepareHardwareAccess(void) {}

void FinishHardwareAccess(void) {}
