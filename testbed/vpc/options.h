// The command line of vpc.
#ifndef KTQI_VPC_OPTIONS_H
#define KTQI_VPC_OPTIONS_H

#include <stdint.h>

// Calls that the machine can be told to refuse, to show how the program
// copes with a kernel that says no.
enum VpcRefusal {
    kRefuseDevMem = 1 << 0,   // opening /dev/mem fails (no such device)
    kRefuseIopl = 1 << 1,     // iopl and ioperm fail with EPERM
    kRefuseMlock = 1 << 2,    // mlock fails with EPERM
    kRefusePagemap = 1 << 3,  // opening /proc/self/pagemap fails with EACCES
    // opening /proc/kpageflags or /proc/kpagecount fails with EACCES
    kRefuseKpageflags = 1 << 4,
    // the page map shows pages present without their frame, as the kernel
    // shows them to a program without CAP_SYS_ADMIN
    kRefuseFrames = 1 << 5
};

struct VpcOptions {
    const char *machineDir;
    bool wait;          // for another run on machineDir to end
    uint32_t refusals;  // VpcRefusal bits
    // /dev/mem as a kernel without STRICT_DEVMEM serves it: all of
    // physical memory, read and mapped.
    bool permissiveDevMem;
    uint64_t bufferAddress;  // physical page for the communication buffer
    bool pagemapOverride;    // pagemap reports pagemapAddress instead
    uint64_t pagemapAddress;
    // After this many port writes from the buffer page's lock on (0:
    // never) the page map names the neighbouring page, as if the kernel
    // had moved the buffer.
    uint32_t pagemapChangeAfter;
    // Once the program opens /proc/kpageflags the page map names the
    // neighbouring page, as if the kernel had moved the buffer meanwhile.
    bool pagemapChangeAtKpageflags;
    const char *program;
    char **programArgs;  // argv of the program, null-terminated
};

// Fills options from argv; on failure prints the reason and the usage on
// standard error and returns 0.
int ParseVpcOptions(int argc, char **argv, VpcOptions *options);

#endif
