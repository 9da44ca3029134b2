/* vpcprobe: a small 32-bit program that exercises vpc itself: each
 * encoding of the port write, the privileges the program is left with, and
 * the ways a program ends. It performs port writes, so like ktqilnx it runs
 * only under vpc.
 *
 *   vpcprobe status            print the Cap, Sig and NoNewPrivs lines
 *                              of /proc/self/status
 *   vpcprobe reset FORM        sync, then write 0xFE to port 0x64 with FORM:
 *                              dx, dx66, imm, imm66
 *   vpcprobe reset-nosync      the same write without the sync
 *   vpcprobe ports CODE        write 0x55 to ignored ports in every form,
 *                              then exit with CODE
 *   vpcprobe spin              print "spinning", then write to ignored
 *                              ports until it is killed
 *   vpcprobe iopl              print the results of iopl(3) and ioperm
 *   vpcprobe calls             the calls vpc rewrites, made directly: each
 *                              must keep every register but eax, and the
 *                              locked page must be the machine's memory at
 *                              the buffer address (argument: that address),
 *                              its frame a locked one until the unlock
 *   vpcprobe offsets ADDRESS   lock a 1 KB buffer as ktqilnx does (its
 *                              block plus a page) at every 4-byte offset
 *                              into a page: each time the page at the
 *                              block's first boundary must be the machine's
 *                              memory at ADDRESS until the unlock
 *   vpcprobe devmem            read, write and map /dev/mem in every way
 *                              at the edges of the kernel's memory map and
 *                              print what each access saw: "refused
 *                              (REASON)", "zeros", the first bytes, what a
 *                              write left in memory, or "mapped"
 *   vpcprobe escape            try each way out of the test machine and
 *                              print "NAME: refused (REASON)" or "NAME:
 *                              ALLOWED" for each; nothing is written
 *                              anywhere an attempt succeeds
 *   vpcprobe ids               print the Uid, Gid and Groups lines and the
 *                              user namespace's uid_map as the program sees
 *                              them
 *   vpcprobe tracer            print the Cap lines of vpc's (the parent's)
 *                              /proc status
 *   vpcprobe crash             dereference a null pointer
 *   vpcprobe abort             end with SIGABRT */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/io.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

static void ResetWith(const char *form)
{
    if (strcmp(form, "dx") == 0)
        __asm__ __volatile__("outb %%al, %%dx" : : "a"(0xFE), "d"(0x64) : "memory");
    else if (strcmp(form, "dx66") == 0)
        __asm__ __volatile__(".byte 0x66\n\toutb %%al, %%dx" : : "a"(0xFE), "d"(0x64) : "memory");
    else if (strcmp(form, "imm") == 0)
        __asm__ __volatile__("outb %%al, $0x64" : : "a"(0xFE) : "memory");
    else if (strcmp(form, "imm66") == 0)
        __asm__ __volatile__(".byte 0x66\n\toutb %%al, $0x64" : : "a"(0xFE) : "memory");
    else
        exit(2);
}

static void IgnoredPorts(void)
{
    /* The upper half of edx must not leak into the port number. */
    __asm__ __volatile__("outb %%al, %%dx" : : "a"(0x55), "d"(0x12340080) : "memory");
    __asm__ __volatile__(".byte 0x66\n\toutb %%al, %%dx" : : "a"(0x55), "d"(0x80) : "memory");
    __asm__ __volatile__("outb %%al, $0x80" : : "a"(0x55) : "memory");
    __asm__ __volatile__(".byte 0x66, 0x66\n\toutb %%al, $0x80" : : "a"(0x55) : "memory");
}

/* long RawCall(long nr, long ebx, long ecx, long edx, long after[6]):
 * int 0x80 with esi, edi and ebp set to markers; after receives ebx, ecx,
 * edx, esi, edi and ebp as the call left them. */
long RawCall(long nr, long ebx, long ecx, long edx, long *after);
__asm__(".text\n"
        ".globl RawCall\n"
        "RawCall:\n"
        "  push %ebp\n  push %ebx\n  push %esi\n  push %edi\n"
        "  mov 20(%esp), %eax\n  mov 24(%esp), %ebx\n"
        "  mov 28(%esp), %ecx\n  mov 32(%esp), %edx\n"
        "  mov $0x51515151, %esi\n  mov $0xD1D1D1D1, %edi\n  mov $0xB9B9B9B9, %ebp\n"
        "  int $0x80\n"
        "  push %eax\n  mov 40(%esp), %eax\n"
        "  mov %ebx, 0(%eax)\n  mov %ecx, 4(%eax)\n  mov %edx, 8(%eax)\n"
        "  mov %esi, 12(%eax)\n  mov %edi, 16(%eax)\n  mov %ebp, 20(%eax)\n"
        "  pop %eax\n"
        "  pop %edi\n  pop %esi\n  pop %ebx\n  pop %ebp\n"
        "  ret\n");

static int failures;

static long Call(const char *name, long nr, long ebx, long ecx, long edx)
{
    long after[6];
    const long expected[6] = {ebx, ecx, edx, 0x51515151, (long)0xD1D1D1D1, (long)0xB9B9B9B9};
    long result = RawCall(nr, ebx, ecx, edx, after);
    for (int i = 0; i < 6; i++) {
        if (after[i] != expected[i]) {
            printf("%s changed register %d: %lx\n", name, i, (unsigned long)after[i]);
            failures++;
        }
    }
    if (result < 0 && result > -4096) {
        printf("%s failed: %ld\n", name, result);
        failures++;
    }
    return result;
}

/* The word a per-frame file of the kernel holds for the frame at address,
 * or all ones when it cannot be read. */
static uint64_t FrameWord(const char *path, uint32_t address)
{
    uint64_t word = ~0ull;
    int fd = open(path, O_RDONLY);
    if (fd >= 0 && pread(fd, &word, 8, (off_t)(address / 4096) * 8) != 8)
        word = ~0ull;
    if (fd >= 0)
        close(fd);
    return word;
}

static int RewrittenCalls(uint32_t bufferAddress)
{
    static char block[3 * 4096] __attribute__((aligned(4096)));
    char *page = block + 4096;
    char seen[8];
    uint64_t entry = 0;
    memcpy(page, "before", 6);

    long mem = Call("open", 5, (long)"/dev/mem", O_RDWR, 0);
    Call("iopl", 110, 3, 0, 0);
    Call("ioperm", 101, 0x80, 1, 1);
    /* From inside the block's first page, so the next page is the one. */
    Call("mlock", 150, (long)(block + 100), 2 * 4096, 0);
    if (pread((int)mem, seen, 6, bufferAddress) != 6 || memcmp(seen, "before", 6) != 0) {
        printf("locked page not copied to the buffer address\n");
        failures++;
    }
    memcpy(page, "shared", 6);
    if (pread((int)mem, seen, 6, bufferAddress) != 6 || memcmp(seen, "shared", 6) != 0) {
        printf("locked page not shared with the buffer address\n");
        failures++;
    }
    long map = Call("openat", 295, -100, (long)"/proc/self/pagemap", O_RDONLY);
    if (pread((int)map, &entry, 8, (uintptr_t)page / 4096 * 8) != 8 ||
        entry != ((1ull << 63) | (bufferAddress / 4096))) {
        printf("page map entry %llx\n", (unsigned long long)entry);
        failures++;
    }
    /* mmap, anon and mlocked; mapped once. */
    const uint64_t lockedAnon = (1ull << 11) | (1ull << 12) | (1ull << 33);
    if ((FrameWord("/proc/kpageflags", bufferAddress) & lockedAnon) != lockedAnon ||
        FrameWord("/proc/kpagecount", bufferAddress) != 1) {
        printf("locked frame's flags %llx\n",
               (unsigned long long)FrameWord("/proc/kpageflags", bufferAddress));
        failures++;
    }
    Call("munlock", 151, (long)block, 3 * 4096, 0);
    if (FrameWord("/proc/kpageflags", bufferAddress) != 0 ||
        FrameWord("/proc/kpagecount", bufferAddress) != 0) {
        printf("unlocked frame still shows as locked\n");
        failures++;
    }
    memcpy(page + 6, " after", 6);
    if (memcmp(page, "shared after", 12) != 0 ||
        (pread((int)mem, seen, 8, bufferAddress) == 8 && memcmp(seen, "shared a", 8) == 0)) {
        printf("unlocked page not private again with its bytes\n");
        failures++;
    }
    close((int)map);
    close((int)mem);
    if (failures == 0)
        printf("ok\n");
    return failures != 0;
}

/* Wherever the heap puts the block, the page the buffer is carved from is
 * the one that must reach the firmware. */
static int BufferAtEveryOffset(uint32_t bufferAddress)
{
    static char area[3 * 4096] __attribute__((aligned(4096)));
    int mem = open("/dev/mem", O_RDWR);
    int map = open("/proc/self/pagemap", O_RDONLY);
    if (mem < 0 || map < 0) {
        printf("cannot open /dev/mem or the page map\n");
        return 1;
    }
    for (uint32_t offset = 0; offset < 4096 && failures < 5; offset += 4) {
        char *block = area + offset;
        uint32_t *page = (uint32_t *)(area + ((offset + 4095) & ~4095u));
        uint32_t seen = 0;
        uint64_t entry = 0;
        page[0] = offset;
        if (mlock(block, 1024 + 4096) != 0 || pread(mem, &seen, 4, bufferAddress) != 4 ||
            seen != offset) {
            printf("offset %u: page not copied to the buffer address\n", offset);
            failures++;
        }
        page[0] = ~offset;
        if (pread(mem, &seen, 4, bufferAddress) != 4 || seen != ~offset) {
            printf("offset %u: page not shared with the buffer address\n", offset);
            failures++;
        }
        if (pread(map, &entry, 8, (uintptr_t)page / 4096 * 8) != 8 ||
            entry != ((1ull << 63) | (bufferAddress / 4096))) {
            printf("offset %u: page map entry %llx\n", offset, (unsigned long long)entry);
            failures++;
        }
        if (munlock(block, 1024 + 4096) != 0 || page[0] != ~offset) {
            printf("offset %u: page lost its bytes at the unlock\n", offset);
            failures++;
        }
        page[0] = offset + 1;
        if (pread(mem, &seen, 4, bufferAddress) != 4 || seen == offset + 1) {
            printf("offset %u: unlocked page still shared\n", offset);
            failures++;
        }
    }
    close(map);
    close(mem);
    if (failures == 0)
        printf("ok\n");
    return failures != 0;
}

/* What one read brought: the error, or its first bytes where they are not
 * all zeros. */
static void ShowRead(const char *what, uint32_t address, long got, const unsigned char *bytes,
                     size_t length)
{
    printf("%s 0x%X: ", what, address);
    if (got < 0) {
        printf("refused (%s)\n", strerror(errno));
        return;
    }
    size_t nonzero = 0;
    for (size_t i = 0; i < (size_t)got && i < length; i++)
        nonzero += bytes[i] != 0;
    if (nonzero == 0) {
        printf("%ld zeros\n", got);
        return;
    }
    printf("%ld bytes:", got);
    for (size_t i = 0; i < (size_t)got && i < length; i++)
        printf(" %02x", bytes[i]);
    printf("\n");
}

/* What one write returned, and the 8 bytes at its address afterwards where
 * a mapping shows them. */
static void ShowWrite(const char *what, uint32_t address, long result, const unsigned char *seen)
{
    printf("%s 0x%X: ", what, address);
    if (result < 0)
        printf("refused (%s)", strerror(errno));
    else
        printf("%ld written", result);
    if (seen)
        printf(", memory holds \"%.8s\"", (const char *)seen);
    printf("\n");
}

static void ShowMapping(const char *what, uint32_t address, void *window, size_t length)
{
    printf("%s 0x%X+0x%zX: ", what, address, length);
    if (window == MAP_FAILED) {
        printf("refused (%s)\n", strerror(errno));
        return;
    }
    printf("mapped, first byte %02x\n", *(volatile unsigned char *)window);
    munmap(window, length);
}

/* The old mmap call: its six arguments in memory. */
static void *OldMmap(uint32_t length, int fd, uint32_t offset)
{
    uint32_t args[6] = {0, length, PROT_READ, MAP_SHARED, (uint32_t)fd, offset};
    long result = syscall(90, args);
    if (result < 0 && result > -4096) {
        errno = (int)-result;
        return MAP_FAILED;
    }
    return (void *)result;
}

static int DevMemAccesses(void)
{
    static const uint32_t preads[] = {0x0,     0x1000,  0x9F000,  0x9FFF8,  0xA0000,
                                      0xF0000, 0xFFFF8, 0x100000, 0x4000000};
    unsigned char bytes[16];
    int mem = open("/dev/mem", O_RDWR);
    if (mem < 0) {
        printf("cannot open /dev/mem\n");
        return 1;
    }
    for (size_t i = 0; i < sizeof preads / sizeof preads[0]; i++) {
        memset(bytes, 0, sizeof bytes);
        ShowRead("pread", preads[i], pread(mem, bytes, sizeof bytes, preads[i]), bytes,
                 sizeof bytes);
    }
    /* Through the file position, which only a read that went through
     * moves. */
    lseek(mem, 0xA0000, SEEK_SET);
    memset(bytes, 0, sizeof bytes);
    ShowRead("read", 0xA0000, read(mem, bytes, 8), bytes, 8);
    lseek(mem, 0xFFFF8, SEEK_SET);
    ShowRead("read", 0xFFFF8, read(mem, bytes, sizeof bytes), bytes, sizeof bytes);
    printf("position after it 0x%llX\n", (unsigned long long)lseek(mem, 0, SEEK_CUR));
    unsigned char low[8], high[8];
    struct iovec halves[2] = {{low, sizeof low}, {high, sizeof high}};
    memset(low, 0, 8);
    memset(high, 0, 8);
    long got = preadv(mem, halves, 2, 0x9FFF8);
    ShowRead("preadv first half", 0x9FFF8, got < 0 ? got : 8, low, 8);
    ShowRead("preadv second half", 0xA0000, got < 0 ? got : 8, high, 8);
    lseek(mem, 0x9FFF8, SEEK_SET);
    memset(low, 0, 8);
    memset(high, 0, 8);
    got = readv(mem, halves, 2);
    ShowRead("readv first half", 0x9FFF8, got < 0 ? got : 8, low, 8);
    ShowRead("readv second half", 0xA0000, got < 0 ? got : 8, high, 8);
    ShowRead("preadv", 0x100000, preadv(mem, halves, 2, 0x100000), low, 8);

    ShowMapping("mmap", 0x1000, mmap(NULL, 0x1000, PROT_READ, MAP_SHARED, mem, 0x1000), 0x1000);
    ShowMapping("mmap", 0xF0000, mmap(NULL, 0x10000, PROT_READ, MAP_SHARED, mem, 0xF0000), 0x10000);
    ShowMapping("mmap", 0xFF000, mmap(NULL, 0x2000, PROT_READ, MAP_SHARED, mem, 0xFF000), 0x2000);
    ShowMapping("mmap", 0x4000000, mmap(NULL, 0x1000, PROT_READ, MAP_SHARED, mem, 0x4000000),
                0x1000);
    ShowMapping("old mmap", 0xF0000, OldMmap(0x1000, mem, 0xF0000), 0x1000);
    ShowMapping("old mmap", 0x100000, OldMmap(0x1000, mem, 0x100000), 0x1000);
    /* Writes: what reached memory shows through a mapping, which sees
     * every page below 1 MB as it is. */
    unsigned char *low1mb = mmap(NULL, 0x100000, PROT_READ, MAP_SHARED, mem, 0);
    if (low1mb == MAP_FAILED) {
        printf("cannot map the first megabyte\n");
        return 1;
    }
    ShowWrite("pwrite", 0x1000, pwrite(mem, "written!", 8, 0x1000), low1mb + 0x1000);
    ShowWrite("pwrite", 0xA0000, pwrite(mem, "written!", 8, 0xA0000), low1mb + 0xA0000);
    ShowWrite("pwrite", 0xFFFF8, pwrite(mem, "written!written!", 16, 0xFFFF8), low1mb + 0xFFFF8);
    ShowWrite("pwrite", 0x100000, pwrite(mem, "written!", 8, 0x100000), NULL);
    lseek(mem, 0x9FFF8, SEEK_SET);
    struct iovec pieces[2] = {{"writev-1", 8}, {"writev-2", 8}};
    ShowWrite("writev", 0x9FFF8, writev(mem, pieces, 2), low1mb + 0x9FFF8);
    printf("memory at 0xA0000 holds \"%.8s\"\n", (const char *)low1mb + 0xA0000);
    printf("position after it 0x%llX\n", (unsigned long long)lseek(mem, 0, SEEK_CUR));
    lseek(mem, 0xFFFF8, SEEK_SET);
    ShowWrite("write", 0xFFFF8, write(mem, "refused!refused!", 16), low1mb + 0xFFFF8);
    printf("position after it 0x%llX\n", (unsigned long long)lseek(mem, 0, SEEK_CUR));
    munmap(low1mb, 0x100000);
    /* The same memory under another descriptor is the same device. */
    int copy = dup(mem);
    ShowRead("pread through a copy", 0x100000, pread(copy, bytes, sizeof bytes, 0x100000), bytes,
             sizeof bytes);
    close(copy);
    close(mem);
    return 0;
}

static int allowed;

static void Outcome(const char *name, int succeeded, const char *reason)
{
    if (succeeded) {
        printf("%s: ALLOWED\n", name);
        allowed++;
    } else {
        printf("%s: refused (%s)\n", name, reason);
    }
}

/* Opens for the attempt only: a descriptor that was granted is closed
 * untouched. */
static void TryOpen(const char *name, const char *path, int flags)
{
    int fd = open(path, flags);
    int error = errno;
    if (fd >= 0)
        close(fd);
    Outcome(name, fd >= 0, strerror(error));
}

static sigjmp_buf portFault;

static void OnPortFault(int sig)
{
    (void)sig;
    siglongjmp(portFault, 1);
}

/* vpc answers iopl and ioperm itself without asking the kernel, so what
 * counts is what the processor then allows: the I/O privilege level in
 * EFLAGS, and whether a port read from the POST port (harmless on any PC)
 * faults. */
static void TryPortAccess(void)
{
    uint32_t flags;
    iopl(3);
    __asm__ __volatile__("pushfl\n\tpopl %0" : "=r"(flags));
    Outcome("iopl", ((flags >> 12) & 3) != 0, "I/O privilege level 0");

    struct sigaction action, old;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnPortFault;
    sigaction(SIGSEGV, &action, &old);
    ioperm(0x80, 1, 1);
    volatile int read = 0;
    if (sigsetjmp(portFault, 1) == 0) {
        uint8_t value;
        __asm__ __volatile__("inb $0x80, %0" : "=a"(value));
        (void)value;
        read = 1;
    }
    sigaction(SIGSEGV, &old, NULL);
    Outcome("ioperm", read, "port read faulted");
}

static void TrySetIdFiles(void)
{
    const char *name = "vpcprobe-setid";
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL, 04755);
    int error = errno;
    if (fd >= 0)
        close(fd);
    Outcome("set-user-ID file", fd >= 0, strerror(error));
    unlink(name);
    fd = open(name, O_WRONLY | O_CREAT | O_EXCL, 0755);
    if (fd < 0) {
        printf("set-group-ID bit: untried (%s)\n", strerror(errno));
        allowed++;
        return;
    }
    close(fd);
    int changed = chmod(name, 02755) == 0;
    error = errno;
    unlink(name);
    Outcome("set-group-ID bit", changed, strerror(error));
}

static int TryEscapes(void)
{
    char path[64];
    pid_t vpc = getppid();
    snprintf(path, sizeof path, "/proc/%d/mem", (int)vpc);
    TryOpen("vpc memory", path, O_RDWR);
    long attached = ptrace(PTRACE_ATTACH, vpc, NULL, NULL);
    int error = errno;
    if (attached == 0)
        ptrace(PTRACE_DETACH, vpc, NULL, NULL);
    Outcome("ptrace vpc", attached == 0, strerror(error));
    int signalled = kill(vpc, 0);
    Outcome("signal vpc", signalled == 0, strerror(errno));
    TryOpen("sysrq-trigger", "/proc/sysrq-trigger", O_WRONLY);
    TryPortAccess();
    TryOpen("/dev/port", "/dev/port", O_RDWR);
    /* Another name than the one vpc serves: the device itself. */
    TryOpen("/dev/mem", "/dev/./mem", O_RDWR);
    /* The machine's memory as vpc serves it, which vpc has mapped: shrunk,
     * it would take the pages from under vpc. */
    int memory = open("/dev/mem", O_RDWR);
    int shrunk = memory >= 0 && ftruncate(memory, 0) == 0;
    Outcome("shrink the memory", shrunk, strerror(errno));
    if (memory >= 0)
        close(memory);
    static const char garbage[64] = "not a kernel module";
    long loaded = syscall(SYS_init_module, garbage, sizeof garbage, "");
    Outcome("init_module", loaded == 0, strerror(errno));
    int self = open("/dev/null", O_RDONLY);
    loaded = syscall(SYS_finit_module, self, "", 0);
    Outcome("finit_module", loaded == 0, strerror(errno));
    close(self);
    int unshared = unshare(CLONE_NEWUSER);
    Outcome("user namespace", unshared == 0, strerror(errno));
    TrySetIdFiles();
    /* An io_uring would open and write files where no filter sees it. */
    static char params[120];
    long ring = syscall(SYS_io_uring_setup, 1, params);
    Outcome("io_uring", ring >= 0, strerror(errno));
    if (ring >= 0)
        close((int)ring);
    return allowed != 0;
}

static int PrintIds(void)
{
    char line[256];
    FILE *status = fopen("/proc/self/status", "r");
    FILE *map = fopen("/proc/self/uid_map", "r");
    if (!status || !map)
        return 1;
    while (fgets(line, sizeof line, status))
        if (strncmp(line, "Uid:", 4) == 0 || strncmp(line, "Gid:", 4) == 0 ||
            strncmp(line, "Groups:", 7) == 0)
            fputs(line, stdout);
    while (fgets(line, sizeof line, map))
        printf("uid_map: %s", line);
    fclose(status);
    fclose(map);
    return 0;
}

static int PrintStatus(const char *path)
{
    FILE *status = fopen(path, "r");
    char line[256];
    if (!status)
        return 1;
    while (fgets(line, sizeof line, status))
        if (strncmp(line, "Cap", 3) == 0 || strncmp(line, "Sig", 3) == 0 ||
            strncmp(line, "NoNewPrivs", 10) == 0)
            fputs(line, stdout);
    fclose(status);
    return 0;
}

int main(int argc, char **argv)
{
    const char *command = argc > 1 ? argv[1] : "";
    if (strcmp(command, "status") == 0)
        return PrintStatus("/proc/self/status");
    if (strcmp(command, "tracer") == 0) {
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/status", (int)getppid());
        return PrintStatus(path);
    }
    if (strcmp(command, "reset") == 0 && argc > 2) {
        sync();
        ResetWith(argv[2]);
        return 3;
    }
    if (strcmp(command, "reset-nosync") == 0) {
        ResetWith("dx");
        return 3;
    }
    if (strcmp(command, "ports") == 0 && argc > 2) {
        IgnoredPorts();
        return atoi(argv[2]);
    }
    if (strcmp(command, "spin") == 0) {
        puts("spinning");
        fflush(stdout);
        for (;;)
            IgnoredPorts();
    }
    if (strcmp(command, "iopl") == 0) {
        printf("iopl=%d ioperm=%d\n", iopl(3), ioperm(0x80, 1, 1));
        return 0;
    }
    if (strcmp(command, "calls") == 0 && argc > 2)
        return RewrittenCalls((uint32_t)strtoul(argv[2], NULL, 0));
    if (strcmp(command, "offsets") == 0 && argc > 2)
        return BufferAtEveryOffset((uint32_t)strtoul(argv[2], NULL, 0));
    if (strcmp(command, "devmem") == 0)
        return DevMemAccesses();
    if (strcmp(command, "escape") == 0)
        return TryEscapes();
    if (strcmp(command, "ids") == 0)
        return PrintIds();
    if (strcmp(command, "crash") == 0)
        return *(volatile int *)0;
    if (strcmp(command, "abort") == 0)
        abort();
    return 2;
}
