// The safety rule of vpc: the program holds no capability in any set and
// can gain none again, and it runs as no user or group that is root on this
// machine.
#ifndef KTQI_SANDBOX_CAPCHECK_H
#define KTQI_SANDBOX_CAPCHECK_H

#include <stddef.h>

// text: the contents of a /proc/PID/status file. Checks CapInh, CapPrm,
// CapEff, CapBnd and CapAmb (each must be present and 0) and NoNewPrivs: 1.
// byTracer: vpc read the file itself, so the ids are as this machine knows
// them; then also Seccomp: 2 (the filter is installed) and no 0 among the
// Uid, Gid and Groups ids. 1 when every check holds, else 0 with the reason.
int CheckDroppedPrivileges(const char *text, bool byTracer, char *error, size_t errorSize);

// The id checks alone, for a status file that the runner read itself: no 0
// among the Uid, Gid and Groups ids.
int CheckNoRootIds(const char *text, char *error, size_t errorSize);

#endif
