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
const uint64_t kPagemapSize = kPhysSize / kPageSize * 8;

// Shared memory is sparse: only pages that are written take memory. The
// size is sealed at its least, and no further seal can follow (one that
// stopped writes would stop the firmware model's too).
int CreateSized(const char *name, uint64_t size, char *error, size_t errorSize)
{
    int fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0 || ftruncate(fd, (off_t)size) != 0 ||
        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
        snprintf(error, errorSize, "cannot create the %s file: %s", name, strerror(errno));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

int FileRead(void *context, uint32_t address, void *destination, uint32_t length)
{
    return ReadPhys((PhysFiles *)context, address, destination, length);
}

int FileWrite(void *context, uint32_t address, const void *source, uint32_t length)
{
    return WritePhys((PhysFiles *)context, address, source, length);
}

} // namespace

int CreatePhysFiles(PhysFiles *files, char *error, size_t errorSize)
{
    files->memory = nullptr;
    files->memFd = CreateSized("vpc-mem", kPhysSize, error, errorSize);
    files->pagemapFd = -1;
    if (files->memFd >= 0)
        files->pagemapFd = CreateSized("vpc-pagemap", kPagemapSize, error, errorSize);
    if (files->pagemapFd < 0) {
        ClosePhysFiles(files);
        return 0;
    }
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
    files->memory = nullptr;
    files->memFd = files->pagemapFd = -1;
}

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
    off_t where = (off_t)(page / kPageSize * 8);
    return pwrite(files->pagemapFd, &entry, sizeof entry, where) == (ssize_t)sizeof entry;
}

int ClearPagemapEntry(PhysFiles *files, uint32_t page)
{
    uint64_t entry = 0;
    off_t where = (off_t)(page / kPageSize * 8);
    return pwrite(files->pagemapFd, &entry, sizeof entry, where) == (ssize_t)sizeof entry;
}
