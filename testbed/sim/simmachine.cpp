/*
 * Keeps one simulated machine in the global sim, from loading to saving. StartSimMachine opens it
 * and registers AtExit, which writes the call counts, saves the machine and then checks for leaks.
 * A reset by the program saves and ends the process directly, while a stop signal ends it without
 * saving. The accessors and InjectHostFault open the default machine when none is open yet.
 */
#include "testbed/sim/simmachine.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "testbed/sim/simstate.h"

// All zero means closed; CloseSimMachine returns it to that state.
SimState sim;

namespace {

int ReadPhysical(void *, uint32_t address, void *destination, uint32_t length)
{
    // The 64-bit sum keeps an address near 4 GiB from wrapping past the check; a refused access
    // copies nothing.
    if ((uint64_t)address + length > kSimMemorySize) {
        return 0;
    }
    memcpy(destination, sim.memory + address, length);
    return 1;
}

int WritePhysical(void *, uint32_t address, const void *source, uint32_t length)
{
    if ((uint64_t)address + length > kSimMemorySize) {
        return 0;
    }
    memcpy(sim.memory + address, source, length);
    return 1;
}

// _exit skips AtExit, so a failure inside the save cannot start another one; stdout has to be
// flushed by hand for the same reason.
[[noreturn]] void Die(const char *message)
{
    fflush(stdout);
    fprintf(stderr, "ktqisim: %s\n", message);
    _exit(125);
}

// Signals that stop a run from outside: the terminal's keys, a hangup, kill.
const int kStopSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// Once the program has ended, a stop signal no longer ends anything: the
// save runs to its end and the program's status stands.
void IgnoreStopSignals(void)
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kStopSignals) {
        sigaddset(&set, signal);
    }
    // Blocked signals stay pending, and the process ends without unblocking them, so OnStopSignal
    // cannot cut a save short.
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

// From here on the process is expected to end, as the stop signals stay blocked. The ending tells
// the user what the program had done when its machine could not be saved.
void SaveOrDie(const char *ending)
{
    IgnoreStopSignals();
    char error[600];
    if (!SaveMachineDir(&sim.machine, error, sizeof error)) {
        char message[700];
        snprintf(message, sizeof message, "cannot save the machine: %s (%s)", error, ending);
        Die(message);
    }
}

// KTQI_SIM_CALLS=FILE: how often the run called each hardware access
// operation, "OPERATION COUNT" a line, so that a fault sweep knows every call
// index there is to fail.
void WriteCallCounts(void)
{
    const char *path = getenv("KTQI_SIM_CALLS");
    if (path == nullptr || path[0] == '\0') {
        return;
    }
    FILE *out = fopen(path, "w");
    if (out == nullptr) {
        Die("cannot write KTQI_SIM_CALLS file");
    }
    for (uint8_t i = 0; i < kHostOperationCount; i++) {
        fprintf(out, "%s %lu\n", FwHostOperationName(i), (unsigned long)sim.calls[i]);
    }
    // Output is buffered, so a full disk may show only when the file is closed.
    if (fclose(out) != 0) {
        Die("cannot write KTQI_SIM_CALLS file");
    }
}

// The save comes before the leak check, so a leaking run still keeps its machine. Returning lets
// the program's own status stand; a leak replaces it with 125.
void AtExit(int status, void *)
{
    WriteCallCounts();
    char ending[64];
    // The parent sees only the low eight bits: exit(-1) is shown as 255.
    snprintf(ending, sizeof ending, "the program exited with %d", status & 0xFF);
    SaveOrDie(ending);
    char message[300];
    if (!SimCheckLeaks(message, sizeof message)) {
        fflush(stdout);
        fprintf(stderr, "ktqisim: leak check: %s\n", message);
        _exit(125);
    }
}

// The program and the machine are one process: the program ends here and
// then, before anything of the run is saved. Only async-signal-safe calls.
void OnStopSignal(int signal)
{
    const char *name = signal == SIGHUP    ? "SIGHUP"
                       : signal == SIGINT  ? "SIGINT"
                       : signal == SIGQUIT ? "SIGQUIT"
                                           : "SIGTERM";
    const char *parts[] = {"ktqisim: stopped by ", name,
                           "; the program was ended and the machine directory is left as "
                           "it was\n"};
    for (const char *part : parts) {
        if (write(2, part, strlen(part)) < 0) {
            break;
        }
    }
    // The shell's convention for a death by signal: SIGINT (2) gives 130. _exit also bypasses
    // AtExit, which would save.
    _exit(128 + signal);
}

void CatchStopSignals(void)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnStopSignal;
    // With all signals blocked during the handler, a second stop signal cannot interrupt the
    // message.
    sigfillset(&action.sa_mask);
    for (int signal : kStopSignals) {
        sigaction(signal, &action, nullptr);
    }
}

// Replaces whatever machine was open, so pointers and blocks handed out before become invalid. A
// null directory means the default machine. open is set last, once FwInit has accepted the
// configuration.
int OpenMachine(const char *directory, bool wait, char *error, size_t errorSize)
{
    CloseSimMachine();
    int loaded = directory != nullptr
                     ? LoadMachineDir(&sim.machine, directory, wait, error, errorSize)
                     : LoadDefaultMachine(&sim.machine, error, errorSize);
    if (!loaded) {
        return 0;
    }
    sim.memory = (uint8_t *)calloc(kSimMemorySize, 1);
    if (sim.memory == nullptr) {
        snprintf(error, errorSize, "out of memory for physical memory");
        FreeMachineDir(&sim.machine);
        return 0;
    }
    sim.model.config = sim.machine.config;
    for (uint8_t i = 0; i < kFwRegionCount; i++) {
        sim.model.regions[i] = sim.machine.regions[i];
    }
    // The callbacks ignore their context and reach memory through sim, hence the null pointer.
    sim.model.memory = FwMemory{nullptr, ReadPhysical, WritePhysical};
    sim.model.log = LogMachineCommand;
    sim.model.logContext = &sim.machine;
    if (!FwInit(&sim.model, error, (uint32_t)errorSize)) {
        CloseSimMachine();
        return 0;
    }
    sim.open = true;
    return 1;
}

}  // namespace

int OpenSimMachine(const char *directory, char *error, size_t errorSize)
{
    return OpenMachine(directory, false, error, errorSize);
}

// May be called on a closed or half-opened machine: a null config means nothing was loaded, and
// free accepts null. Blocks the program never freed are released here too.
void CloseSimMachine(void)
{
    if (sim.machine.config != nullptr) {
        FreeMachineDir(&sim.machine);
    }
    free(sim.memory);
    for (uint32_t i = 0; i < sim.blockCount; i++) {
        free(sim.blocks[i]);
    }
    memset(&sim, 0, sizeof sim);
}

// Lets callers work without StartSimMachine; such a run has no AtExit registered by this function,
// so nothing is saved at its end.
void EnsureSimMachine(void)
{
    if (sim.open) {
        return;
    }
    char error[600];
    if (!OpenSimMachine(nullptr, error, sizeof error)) {
        Die(error);
    }
}

void StartSimMachine(void)
{
    CatchStopSignals();
    const char *directory = getenv("KTQI_MACHINE");
    if (directory != nullptr && directory[0] == '\0') {
        directory = nullptr;
    }
    const char *wait = getenv("KTQI_MACHINE_WAIT");
    char error[600];
    // Waiting is asked for by exactly "1"; other values count as no.
    if (!OpenMachine(directory, wait != nullptr && strcmp(wait, "1") == 0, error, sizeof error)) {
        fprintf(stderr, "ktqisim: %s\n", error);
        exit(125);
    }
    // Registered only after a successful open, so the exit above neither saves nor checks
    // anything.
    on_exit(AtExit, nullptr);
}

FwModel *SimModel(void)
{
    EnsureSimMachine();
    return &sim.model;
}

MachineDir *SimMachineDir(void)
{
    EnsureSimMachine();
    return &sim.machine;
}

// The pointer holds until the machine is closed or opened again, which allocates new memory.
uint8_t *SimPhysicalMemory(void)
{
    EnsureSimMachine();
    return sim.memory;
}

bool InjectHostFault(uint8_t operation)
{
    EnsureSimMachine();
    // Counts from 1 and includes calls that will fail, so nth matches the call index: nth 3 fails
    // the third call alone, nth 0 fails each one.
    uint32_t call = ++sim.calls[operation];
    const MachineConfig *config = sim.machine.config;
    for (uint32_t i = 0; i < config->hostFaultCount; i++) {
        const FwHostFault *fault = &config->hostFaults[i];
        if (fault->operation == operation && (fault->nth == 0 || fault->nth == call)) {
            // Remembered for SimCheckLeaks, which does not blame the program for what a failed
            // release left behind.
            sim.faulted[operation] = true;
            return true;
        }
    }
    return false;
}

void NoteMisuse(const char *what)
{
    // The first misuse is kept, as later ones may merely follow from it.
    if (sim.misuse[0] == '\0') {
        snprintf(sim.misuse, sizeof sim.misuse, "%s", what);
    }
}

void ResetSimMachine(void)
{
    fprintf(stderr, "ktqisim: machine reset\n");
    SaveOrDie("the program reset the machine");
    fflush(stdout);
    fflush(stderr);
    // _exit bypasses AtExit, so a reset run gets no leak check and is not saved twice.
    _exit(0);
}

// Reports the first problem found, misuse before leaks. Each leak is excused when its release was
// made to fail; the buffer also when the close was refused, since the program then keeps it.
int SimCheckLeaks(char *message, size_t messageSize)
{
    EnsureSimMachine();
    // Commands are numbered from 0x20, one bit each: 0x20 is bit 0 and 0x24 is bit 4, together
    // 0x11. A fault in either excuses a channel left open.
    const uint16_t openOrClose = 1u << (0x20 - 0x20) | 1u << (0x24 - 0x20);
    if (sim.misuse[0] != '\0') {
        snprintf(message, messageSize, "%s", sim.misuse);
    } else if (sim.blockCount > 0 && !sim.faulted[kHostMemFree]) {
        snprintf(message, messageSize, "%lu MemAlloc block(s) not freed",
                 (unsigned long)sim.blockCount);
    } else if (sim.windowCount > 0 && !sim.faulted[kHostUnmapPhysMem]) {
        snprintf(message, messageSize, "%lu window(s) still mapped",
                 (unsigned long)sim.windowCount);
    } else if (sim.commBufferHeld && !sim.faulted[kHostFreePhysMem] && !sim.closeRefused) {
        snprintf(message, messageSize, "communication buffer not freed");
    } else if (sim.model.channelOpen && !(sim.model.faultedCommands & openOrClose)) {
        snprintf(message, messageSize, "flash channel opened but never closed");
    } else if (sim.memoryOpen && !sim.faulted[kHostCloseMemoryManager]) {
        snprintf(message, messageSize, "memory manager not closed");
    } else if (sim.driverLoaded && !sim.faulted[kHostUnloadDriver]) {
        snprintf(message, messageSize, "driver not unloaded");
    } else {
        return 1;
    }
    return 0;
}
