/*
 * Backs a 4 GB physical address space, and three tables with one 8-byte word per 4096-byte page,
 * with sealed memory files. CreatePhysFiles has to succeed first: ReadPhys and WritePhys copy
 * through the mapping it makes, while the page map and frame setters write through its
 * descriptors. The callbacks that PhysFileMemory hands out lead to the same two copy functions,
 * with the PhysFiles as context.
 */
#include "testbed/vpc/physfile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

const uint64_t kPhysSize = 0x100000000ull;
const uint64_t kPageSize = 4096;
// 4 GB holds 1048576 pages, so each table takes 8 MB.
const uint64_t kPagemapSize = kPhysSize / kPageSize * 8;
const uint64_t kFrameFileSize = kPhysSize / kPageSize * 8;

// The bits of /proc/kpageflags that a locked anonymous page shows:
// uptodate, lru, mmap, anon, swapbacked, unevictable, mlocked.
const uint64_t kLockedAnonFlags = (1ull << 3) | (1ull << 5) | (1ull << 11) | (1ull << 12) |
                                  (1ull << 14) | (1ull << 18) | (1ull << 33);

// Shared memory is sparse: only pages that are written take memory. The
// size is sealed at its least, and no further seal can follow (one that
// stopped writes would stop the firmware model's too).
int CreateSized(const char *name, uint64_t size, char *error, size_t errorSize)
{
    int fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0 || ftruncate(fd, (off_t)size) != 0 ||
        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
        // The message is built before close, which could overwrite errno.
        snprintf(error, errorSize, "cannot create the %s file: %s", name, strerror(errno));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// A frame file at the number the program inherits it under (no
// close-on-exec there).
int CreateFrameFile(const char *name, int number, char *error, size_t errorSize)
{
    int fd = CreateSized(name, kFrameFileSize, error, errorSize);
    if (fd < 0)
        return -1;
    // dup2 closes whatever was open at number, and its copy does not inherit close-on-exec.
    if (dup2(fd, number) != number) {
        snprintf(error, errorSize, "cannot pass the %s file on: %s", name, strerror(errno));
        close(fd);
        return -1;
    }
    close(fd);
    return number;
}

int WriteFrameWord(int fd, uint64_t address, uint64_t word)
{
    // Dividing first drops the offset within the page: 0x12345678 is frame 0x12345, whose word
    // lies at 0x91A28.
    off_t where = (off_t)(address / kPageSize * 8);
    return pwrite(fd, &word, sizeof word, where) == (ssize_t)sizeof word;
}

// The 32-bit address widens to 64 bits here, so a range running past 4 GB is refused instead of
// wrapping to 0.
int FileRead(void *context, uint32_t address, void *destination, uint32_t length)
{
    return ReadPhys((PhysFiles *)context, address, destination, length);
}

int FileWrite(void *context, uint32_t address, const void *source, uint32_t length)
{
    return WritePhys((PhysFiles *)context, address, source, length);
}

}  // namespace

int CreatePhysFiles(PhysFiles *files, char *error, size_t errorSize)
{
    // ClosePhysFiles tells what exists by these values, so they are set before the first step that
    // can fail.
    files->memory = nullptr;
    files->pagemapFd = files->kpageflagsFd = files->kpagecountFd = -1;
    files->memFd = CreateSized("vpc-mem", kPhysSize, error, errorSize);
    if (files->memFd >= 0)
        files->pagemapFd = CreateSized("vpc-pagemap", kPagemapSize, error, errorSize);
    if (files->pagemapFd >= 0)
        files->kpageflagsFd =
            CreateFrameFile("vpc-kpageflags", kTraceeKpageflagsFd, error, errorSize);
    if (files->kpageflagsFd >= 0)
        files->kpagecountFd =
            CreateFrameFile("vpc-kpagecount", kTraceeKpagecountFd, error, errorSize);
    // Each step runs only if the one before it succeeded, so this last descriptor stands for all
    // four.
    if (files->kpagecountFd < 0) {
        ClosePhysFiles(files);
        return 0;
    }
    // MAP_SHARED lets stores reach the other holders of the file; MAP_NORESERVE avoids reserving
    // swap for all 4 GB.
    void *memory = mmap(nullptr, kPhysSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE,
                        files->memFd, 0);
    if (memory == MAP_FAILED) {
        snprintf(error, errorSize, "cannot map the vpc-mem file: %s", strerror(errno));
        ClosePhysFiles(files);
        return 0;
    }
    files->memory = (uint8_t *)memory;
    return 1;
}

void ClosePhysFiles(PhysFiles *files)
{
    if (files->memory != nullptr)
        munmap(files->memory, kPhysSize);
    if (files->memFd >= 0)
        close(files->memFd);
    if (files->pagemapFd >= 0)
        close(files->pagemapFd);
    if (files->kpageflagsFd >= 0)
        close(files->kpageflagsFd);
    if (files->kpagecountFd >= 0)
        close(files->kpagecountFd);
    // A second call then finds nothing to release.
    files->memory = nullptr;
    files->memFd = files->pagemapFd = files->kpageflagsFd = files->kpagecountFd = -1;
}

// The result keeps the pointer, so files must outlive it and stay at the same address.
FwMemory PhysFileMemory(PhysFiles *files)
{
    FwMemory memory;
    memory.context = files;
    memory.read = FileRead;
    memory.write = FileWrite;
    return memory;
}

int ReadPhys(PhysFiles *files, uint64_t address, void *destination, size_t length)
{
    // Subtracting avoids overflow in address + length. At 0xFFFFFFF8 only 8 bytes remain, so a
    // length of 16 is refused and nothing is copied.
    if (address > kPhysSize || length > kPhysSize - address)
        return 0;
    memcpy(destination, files->memory + address, length);
    return 1;
}

int WritePhys(PhysFiles *files, uint64_t address, const void *source, size_t length)
{
    if (address > kPhysSize || length > kPhysSize - address)
        return 0;
    memcpy(files->memory + address, source, length);
    return 1;
}

int SetPagemapEntry(PhysFiles *files, uint32_t page, uint64_t address)
{
    // Bit 63: present; bits 0 to 54: the page frame number.
    uint64_t entry = (1ull << 63) | (address / kPageSize);
    // page is a virtual address, not an index: 0x08049000 has its entry at 0x40248.
    off_t where = (off_t)(page / kPageSize * 8);
    return pwrite(files->pagemapFd, &entry, sizeof entry, where) == (ssize_t)sizeof entry;
}

int ClearPagemapEntry(PhysFiles *files, uint32_t page)
{
    // Zero also clears the present bit, so the page reads as not present.
    uint64_t entry = 0;
    off_t where = (off_t)(page / kPageSize * 8);
    return pwrite(files->pagemapFd, &entry, sizeof entry, where) == (ssize_t)sizeof entry;
}

int SetFrameLocked(PhysFiles *files, uint64_t address)
{
    // If the flags cannot be written, the count is left alone; if only the count fails, the new
    // flags stay.
    return WriteFrameWord(files->kpageflagsFd, address, kLockedAnonFlags) &&
           WriteFrameWord(files->kpagecountFd, address, 1);
}

int ClearFrame(PhysFiles *files, uint64_t address)
{
    return WriteFrameWord(files->kpageflagsFd, address, 0) &&
           WriteFrameWord(files->kpagecountFd, address, 0);
}
