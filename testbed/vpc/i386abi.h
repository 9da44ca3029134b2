// What vpc needs of the i386 system call interface: the numbers of the calls
// it serves or filters (as the tracee's orig_rax shows them) and their flag
// values.
// Arguments arrive in rbx, rcx, rdx, rsi, rdi, rbp.
#ifndef KTQI_VPC_I386ABI_H
#define KTQI_VPC_I386ABI_H

enum I386Syscall {
    kI386Read = 3,
    kI386Open = 5,
    kI386Creat = 8,
    kI386Mknod = 14,
    kI386Chmod = 15,
    kI386Sync = 36,
    kI386Fchmod = 94,
    kI386OldMmap = 90,
    kI386Ioperm = 101,
    kI386Iopl = 110,
    kI386Mlock = 150,
    kI386Readv = 145,
    kI386Munlock = 151,
    kI386Pread64 = 180,
    kI386Mmap2 = 192,
    kI386Openat = 295,
    kI386Mknodat = 297,
    kI386Fchmodat = 306,
    kI386Preadv = 333,
    kI386Preadv2 = 378,
    kI386IoUringSetup = 425,
    kI386IoUringEnter = 426,
    kI386IoUringRegister = 427,
    kI386Openat2 = 437,
    kI386Fchmodat2 = 452
};

enum {
    kI386OTrunc = 01000,
    kI386OLargefile = 0100000,
    kI386ProtReadWrite = 3,
    kI386MapShared = 0x01,
    kI386MapPrivate = 0x02,
    kI386MapFixed = 0x10,
    kI386MapAnonymous = 0x20,
    kI386AtFdcwd = -100
};

// The 32-bit user code segment selector of x86_64 Linux.
const unsigned long kI386CodeSegment = 0x23;

// Descriptors the program inherits: the memory file (reopened for each open
// of /dev/mem, and mapped for the buffer) and the page map file.
enum { kTraceePagemapFd = 1020, kTraceeMemFd = 1021 };

#endif
