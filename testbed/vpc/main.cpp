// vpc: runs an unmodified 32-bit x86 program on a test machine directory
// under ptrace, with the machine's firmware model standing in for
// physical memory and the I/O ports.
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "testbed/firmware/fwmodel.h"
#include "testbed/host/machinedir.h"
#include "testbed/vpc/devmem.h"
#include "testbed/vpc/elfcheck.h"
#include "testbed/vpc/options.h"
#include "testbed/vpc/physfile.h"
#include "testbed/vpc/sandbox.h"
#include "testbed/vpc/tracer.h"

namespace {

// vpc's own failures; the program's exit statuses pass through unchanged.
const int kVpcFailure = 125;

// Signals that stop a run from outside: the terminal's keys, a hangup, kill.
const int kStopSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

struct Run {
    VpcOptions options;
    MachineDir machine;
    FwModel model;
    PhysFiles files;
    CallerSignals caller;
};

Run run;

// The first stop signal, and the program's pidfd once there is a program: a
// pidfd never reaches another process that took over the program's pid.
volatile sig_atomic_t stopSignal;
volatile int programFd = -1;

[[noreturn]] void Finish(int code)
{
    ClosePhysFiles(&run.files);
    FreeMachineDir(&run.machine);
    fflush(stdout);
    exit(code);
}

const char *StopSignalName(int signal)
{
    switch (signal) {
    case SIGHUP:
        return "SIGHUP";
    case SIGINT:
        return "SIGINT";
    case SIGQUIT:
        return "SIGQUIT";
    default:
        return "SIGTERM";
    }
}

[[noreturn]] void FinishStopped(void)
{
    fflush(stdout);
    fprintf(stderr,
            "vpc: stopped by %s; the program was ended and the machine directory is "
            "left as it was\n",
            StopSignalName(stopSignal));
    Finish(128 + stopSignal);
}

// Failures that a stop signal caused (an interrupted wait, a program gone
// between two stops) are the stop's.
[[noreturn]] void FailVpc(const char *message)
{
    if (stopSignal != 0)
        FinishStopped();
    fprintf(stderr, "vpc: %s\n", message);
    Finish(kVpcFailure);
}

void OnStopSignal(int signal)
{
    if (stopSignal == 0)
        stopSignal = signal;
    if (programFd >= 0)
        syscall(SYS_pidfd_send_signal, programFd, SIGKILL, nullptr, 0);
}

// Without SA_RESTART, so that a wait for the lock or for the program ends.
void CatchStopSignals(void)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnStopSignal;
    sigfillset(&action.sa_mask);
    for (int signal : kStopSignals)
        sigaction(signal, &action, nullptr);
}

void HoldStopSignals(bool hold)
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kStopSignals)
        sigaddset(&set, signal);
    sigprocmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// How the program ended, for a failed save's message.
void DescribeEnd(const TraceResult *result, char *text, size_t size)
{
    switch (result->end) {
    case kTraceExited:
        snprintf(text, size, "the program exited with %d", result->code);
        break;
    case kTraceSignaled:
        snprintf(text, size, "the program was killed by signal %d", result->code);
        break;
    case kTraceReset:
        snprintf(text, size, "the program reset the machine");
        break;
    case kTraceFailed:
        snprintf(text, size, "vpc ended the program: %s", result->error);
        break;
    }
}

void SaveMachine(const TraceResult *result)
{
    char error[600];
    if (SaveMachineDir(&run.machine, error, sizeof error))
        return;
    char end[320];
    DescribeEnd(result, end, sizeof end);
    char message[1000];
    snprintf(message, sizeof message, "cannot save the machine: %s (%s)", error, end);
    FailVpc(message);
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

void LoadMachine(void)
{
    char error[600];
    if (!LoadMachineDir(&run.machine, run.options.machineDir, run.options.wait, error,
                        sizeof error))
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

// A stop signal that comes while the child starts waits until its pidfd can
// reach it.
pid_t StartProgram(void)
{
    char error[300];
    HoldStopSignals(true);
    // A stop that came while the machine loaded had no program to end: the
    // program must not start after it.
    if (stopSignal != 0)
        FinishStopped();
    pid_t pid;
    if (!StartTracee(run.options.program, run.options.programArgs, &run.files, &run.caller, &pid,
                     error, sizeof error))
        FailVpc(error);
    int fd = (int)syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0) {
        snprintf(error, sizeof error, "cannot watch the program: %s", strerror(errno));
        EndTracee(pid);
        FailVpc(error);
    }
    programFd = fd;
    HoldStopSignals(false);
    return pid;
}

}  // namespace

int main(int argc, char **argv)
{
    run.files.memFd = run.files.pagemapFd = run.files.kpageflagsFd = run.files.kpagecountFd = -1;
    run.files.memory = nullptr;
    run.machine.lockFd = -1;
    // The program starts with the signals vpc was started with, not with
    // vpc's own handlers and held stop signals.
    SaveCallerSignals(&run.caller);
    if (!ParseVpcOptions(argc, argv, &run.options))
        return kVpcFailure;
    CatchStopSignals();
    char error[300];
    if (!IsElf32X86(run.options.program, error, sizeof error))
        FailVpc(error);
    LoadMachine();
    PinToOneCpu();

    if (!run.options.permissiveDevMem && !TrapDevMemCalls(error, sizeof error))
        FailVpc(error);
    pid_t pid = StartProgram();
    TraceResult result;
    TraceProgram(pid, &run.options, &run.files, &run.model, &result);

    // From here on a stop signal has nothing left to end.
    HoldStopSignals(true);
    if (stopSignal != 0)
        FinishStopped();
    // Whatever the program did to the flash stays, as on a real machine.
    if (result.started)
        SaveMachine(&result);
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
