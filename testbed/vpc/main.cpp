// vpc: runs an unmodified 32-bit x86 program on a test machine directory
// under ptrace, with the machine's firmware model standing in for
// physical memory and the I/O ports.
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "testbed/firmware/fwmodel.h"
#include "testbed/host/machinedir.h"
#include "testbed/vpc/elfcheck.h"
#include "testbed/vpc/options.h"
#include "testbed/vpc/physfile.h"
#include "testbed/vpc/sandbox.h"
#include "testbed/vpc/tracer.h"

namespace {

// vpc's own failures; the program's exit statuses pass through unchanged.
const int kVpcFailure = 125;

struct Run {
    VpcOptions options;
    MachineDir machine;
    FwModel model;
    PhysFiles files;
};

Run run;

[[noreturn]] void Finish(int code)
{
    RemovePhysFiles(&run.files);
    FreeMachineDir(&run.machine);
    fflush(stdout);
    exit(code);
}

[[noreturn]] void FailVpc(const char *message)
{
    fprintf(stderr, "vpc: %s\n", message);
    Finish(kVpcFailure);
}

void SaveMachine(void)
{
    char error[600];
    if (!SaveMachineDir(&run.machine, error, sizeof error))
        FailVpc(error);
}

// Tracer and program share one CPU, so that each stop hands over without a
// migration; the CPU vpc happens to run on spreads parallel runs.
void PinToOneCpu(void)
{
    int cpu = sched_getcpu();
    if (cpu < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

void OnTerminate(int)
{
    KillTracedProgram();
}

// The terminal's interrupt and quit keys reach the program on their own; vpc
// lives on to save the machine. Termination ends the program first.
void ShieldFromSignals(void)
{
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnTerminate;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

void LoadMachine(void)
{
    char error[600];
    if (!LoadMachineDir(&run.machine, run.options.machineDir, error, sizeof error))
        FailVpc(error);
    if (run.machine.config->hostFaultCount > 0)
        FailVpc("host_fault lines are served only by the in-process backend (ktqisim)");
    if (!CreatePhysFiles(&run.files, error, sizeof error))
        FailVpc(error);
    run.model.config = run.machine.config;
    for (uint8_t i = 0; i < kFwRegionCount; i++)
        run.model.regions[i] = run.machine.regions[i];
    run.model.memory = PhysFileMemory(&run.files);
    run.model.log = LogMachineCommand;
    run.model.logContext = &run.machine;
    if (!FwInit(&run.model, error, (uint32_t)sizeof error))
        FailVpc(error);
}

} // namespace

int main(int argc, char **argv)
{
    run.files.dirFd = run.files.memFd = run.files.pagemapFd = -1;
    if (!ParseVpcOptions(argc, argv, &run.options))
        return kVpcFailure;
    char error[300];
    if (!IsElf32X86(run.options.program, error, sizeof error))
        FailVpc(error);
    LoadMachine();
    PinToOneCpu();

    pid_t pid;
    if (!StartTracee(run.options.program, run.options.programArgs, &run.files, &pid, error,
                     sizeof error))
        FailVpc(error);
    // Only a program that passed the privilege check gets a fresh log; a
    // refused one leaves the machine directory as it was.
    if (!OpenCommandLog(&run.machine, error, sizeof error)) {
        EndTracee(pid);
        FailVpc(error);
    }
    ShieldFromSignals();
    TraceResult result;
    TraceProgram(pid, &run.options, &run.files, &run.model, &result);

    // Whatever the program did to the flash stays, as on a real machine.
    if (result.started)
        SaveMachine();
    switch (result.end) {
    case kTraceReset:
        fflush(stdout);
        if (!result.synced)
            fprintf(stderr, "vpc: the program reset the machine without a sync first\n");
        fprintf(stderr, "vpc: machine reset\n");
        Finish(0);
    case kTraceExited:
        // A child that never reached the program has said why itself.
        Finish(result.started ? result.code : kVpcFailure);
    case kTraceSignaled:
        fprintf(stderr, "vpc: the program was killed by signal %d (%s)\n", result.code,
                strsignal(result.code));
        Finish(128 + result.code);
    case kTraceFailed:
        break;
    }
    FailVpc(result.error);
}
