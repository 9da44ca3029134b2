/* vpcprobe: a small 32-bit program that exercises vpc itself: each
 * encoding of the port write, the privileges the program is left with, and
 * the ways a program ends. It performs port writes, so like ktqilnx it runs
 * only under vpc.
 *
 *   vpcprobe status            print the Cap and NoNewPrivs lines of
 *                              /proc/self/status
 *   vpcprobe reset FORM        sync, then write 0xFE to port 0x64 with FORM:
 *                              dx, dx66, imm, imm66
 *   vpcprobe reset-nosync      the same write without the sync
 *   vpcprobe ports CODE        write 0x55 to ignored ports in every form,
 *                              then exit with CODE
 *   vpcprobe iopl              print the results of iopl(3) and ioperm
 *   vpcprobe calls             the calls vpc rewrites, made directly: each
 *                              must keep every register but eax, and the
 *                              locked page must be the machine's memory at
 *                              the buffer address (argument: that address)
 *   vpcprobe offsets ADDRESS   lock a 1 KB buffer as ktqilnx does (its
 *                              block plus a page) at every 4-byte offset
 *                              into a page: each time the page at the
 *                              block's first boundary must be the machine's
 *                              memory at ADDRESS until the unlock
 *   vpcprobe crash             dereference a null pointer
 *   vpcprobe abort             end with SIGABRT */
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/io.h>
#include <sys/mman.h>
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
    Call("munlock", 151, (long)block, 3 * 4096, 0);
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
        if (mlock(block, 1024 + 4096) != 0 ||
            pread(mem, &seen, 4, bufferAddress) != 4 || seen != offset) {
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

static int PrintStatus(void)
{
    FILE *status = fopen("/proc/self/status", "r");
    char line[256];
    if (!status)
        return 1;
    while (fgets(line, sizeof line, status))
        if (strncmp(line, "Cap", 3) == 0 || strncmp(line, "NoNewPrivs", 10) == 0)
            fputs(line, stdout);
    fclose(status);
    return 0;
}

int main(int argc, char **argv)
{
    const char *command = argc > 1 ? argv[1] : "";
    if (strcmp(command, "status") == 0)
        return PrintStatus();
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
    if (strcmp(command, "iopl") == 0) {
        printf("iopl=%d ioperm=%d\n", iopl(3), ioperm(0x80, 1, 1));
        return 0;
    }
    if (strcmp(command, "calls") == 0 && argc > 2)
        return RewrittenCalls((uint32_t)strtoul(argv[2], NULL, 0));
    if (strcmp(command, "offsets") == 0 && argc > 2)
        return BufferAtEveryOffset((uint32_t)strtoul(argv[2], NULL, 0));
    if (strcmp(command, "crash") == 0)
        return *(volatile int *)0;
    if (strcmp(command, "abort") == 0)
        abort();
    return 2;
}
