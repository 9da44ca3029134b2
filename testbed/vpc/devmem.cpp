#include "testbed/vpc/devmem.h"

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>

#include "testbed/vpc/i386abi.h"

namespace {

const uint64_t kPageSize = 4096;
const uint64_t kOneMb = 0x100000u;

// The machine's memory map as Linux shows it in /proc/iomem on a PC:
// the first page reserved, conventional RAM up to 640 KB, the video and
// firmware areas up to 1 MB, RAM from there on.
const uint64_t kConventionalStart = 0x1000u;
const uint64_t kConventionalEnd = 0xA0000u;

}  // namespace

DevMemPage DevMemPageAt(uint64_t address)
{
    if (address >= kOneMb)
        return kDevMemRefused;
    if (address >= kConventionalStart && address < kConventionalEnd)
        return kDevMemZeros;
    return kDevMemOpen;
}

DevMemPage DevMemRange(uint64_t address, uint64_t length)
{
    DevMemPage range = kDevMemOpen;
    if (length == 0)
        return range;
    for (uint64_t page = address & ~(kPageSize - 1); page < address + length; page += kPageSize) {
        DevMemPage seen = DevMemPageAt(page);
        if (seen == kDevMemRefused)
            return kDevMemRefused;
        if (seen == kDevMemZeros)
            range = kDevMemZeros;
    }
    return range;
}

int TrapDevMemCalls(char *error, size_t errorSize)
{
#define KTQI_TRACE_CALL(nr) \
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (nr), 0, 1), BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE)
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_I386, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        KTQI_TRACE_CALL(kI386Read),
        KTQI_TRACE_CALL(kI386Readv),
        KTQI_TRACE_CALL(kI386Pread64),
        KTQI_TRACE_CALL(kI386Preadv),
        KTQI_TRACE_CALL(kI386Preadv2),
        KTQI_TRACE_CALL(kI386OldMmap),
        KTQI_TRACE_CALL(kI386Mmap2),
        // Writes to the console (descriptors 0 to 2) run untraced: a run
        // writes its progress there a thousand times.
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kI386Write, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kI386Writev, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kI386Pwrite64, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kI386Pwritev, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kI386Pwritev2, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 3, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
#undef KTQI_TRACE_CALL
    struct sock_fprog program = {(unsigned short)(sizeof code / sizeof code[0]), code};
    // Without CAP_SYS_ADMIN a filter needs no_new_privs, which the program
    // gets anyway.
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0 &&
        (errno != EACCES || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)) {
        snprintf(error, errorSize, "cannot install the /dev/mem filter: %s", strerror(errno));
        return 0;
    }
    return 1;
}
