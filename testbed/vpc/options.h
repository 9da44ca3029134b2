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
    kRefusePagemap = 1 << 3   // opening /proc/self/pagemap fails with EACCES
};

struct VpcOptions {
    const char *machineDir;
    bool wait;                 // for another run on machineDir to end
    uint32_t refusals;         // VpcRefusal bits
    uint64_t bufferAddress;    // physical page for the communication buffer
    bool pagemapOverride;      // pagemap reports pagemapAddress instead
    uint64_t pagemapAddress;
    // After this many port writes from the buffer page's lock on (0:
    // never) the page map names the neighbouring page, as if the kernel
    // had moved the buffer.
    uint32_t pagemapChangeAfter;
    const char *program;
    char **programArgs;        // argv of the program, null-terminated
};

// Fills options from argv; on failure prints the reason and the usage on
// standard error and returns 0.
int ParseVpcOptions(int argc, char **argv, VpcOptions *options);

#endif
