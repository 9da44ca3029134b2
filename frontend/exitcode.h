// Process exit codes. 0 always means that no failure has happened so far.
#ifndef KTQI_EXITCODE_H
#define KTQI_EXITCODE_H

// Gives each kind of failure its own number, so that the exit code alone tells which step failed.
// The flash channel returns these values directly: OpenFlashInterface gives 64 when the open
// command fails and 36 when the buffer cannot be allocated. A new code must be non-zero and
// unused.
enum ExitCode {
    kExitOk = 0,
    kExitUsage = 1,
    kExitNoFlashInterface = 2,
    kExitRomIdMismatch = 4,
    kExitBadBootBlock = 5,
    kExitTooManyNonCritical = 6,
    kExitLoadDriver = 16,
    kExitUnloadDriver = 17,
    kExitInitMemory = 32,
    kExitCloseMemory = 33,
    kExitOutOfMemory = 34,
    kExitFreeMemory = 35,
    kExitAllocCommBuffer = 36,
    kExitFreeCommBuffer = 37,
    kExitMapSegment = 38,
    kExitUnmapSegment = 39,
    kExitMapTable = 40,
    kExitUnmapTable = 41,
    kExitOpenFile = 48,
    kExitReadFile = 49,
    kExitCreateFile = 50,
    kExitWriteFile = 51,
    kExitOpenInterface = 64,
    kExitCloseInterface = 65,
    kExitReadBlock = 66,
    kExitEraseBlock = 67,
    kExitWriteBlock = 68,
    kExitVerifyBlock = 69,
    kExitBackupFailed = 145,
    kExitDiagFailed = 146,
    kExitRebootFailed = 256
};

#endif
