// Runs the traced program to its end and serves the machine for it: the
// redirected opens of /dev/mem and /proc/self/pagemap, iopl and ioperm, the
// communication buffer's page at mlock and munlock, and every port write.
#ifndef KTQI_VPC_TRACER_H
#define KTQI_VPC_TRACER_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "testbed/firmware/fwmodel.h"
#include "testbed/vpc/options.h"
#include "testbed/vpc/physfile.h"

enum TraceEnd {
    kTraceExited,    // code: the exit status
    kTraceSignaled,  // code: the signal that ended the program
    kTraceReset,     // the program reset the machine; it has been killed
    kTraceFailed     // vpc could not go on (error); the program is gone
};

struct TraceResult {
    TraceEnd end;
    int code;
    bool started;  // the program image ran (the machine may have changed)
    bool synced;   // the program called sync
    char error[256];
};

// pid: the child of StartTracee.
void TraceProgram(pid_t pid, const VpcOptions *options, PhysFiles *files, FwModel *model,
                  TraceResult *result);

#endif
