// The safety rule of vpc: the program must not hold CAP_SYS_RAWIO (port
// privilege, /dev/mem) or CAP_SYS_BOOT (reboot) in any capability set, and
// must not be able to gain them again.
#ifndef KTQI_VPC_CAPCHECK_H
#define KTQI_VPC_CAPCHECK_H

#include <stddef.h>

// text: the contents of a /proc/PID/status file. Checks CapInh, CapPrm,
// CapEff, CapBnd and CapAmb (each must be present and lack both
// capabilities) and NoNewPrivs: 1; with needSeccomp also Seccomp: 2 (a
// filter is installed). 1 when every check holds, else 0 with the reason.
int CheckDroppedPrivileges(const char *text, bool needSeccomp, char *error, size_t errorSize);

#endif
