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
 *   vpcprobe crash             dereference a null pointer
 *   vpcprobe abort             end with SIGABRT */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/io.h>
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
    if (strcmp(command, "crash") == 0)
        return *(volatile int *)0;
    if (strcmp(command, "abort") == 0)
        abort();
    return 2;
}
