// One run's machine area (testbed/windrv/area.h): built from a loaded
// machine directory before the run, read back into it after.
#ifndef KTQI_WINRUN_RUNAREA_H
#define KTQI_WINRUN_RUNAREA_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "testbed/host/machinedir.h"
#include "testbed/windrv/area.h"

struct RunArea {
    WinAreaHeader *header;  // the mapped file
    size_t size;
};

// Checks that the firmware model can lay the machine out in the memory the
// driver publishes; 0 with a message that names the directory.
int CheckMachineFits(const MachineDir *machine, char *error, size_t errorSize);

// Creates the area file at path from the machine. runId names the driver's
// memory section.
int CreateRunArea(RunArea *area, const char *path, const MachineDir *machine, uint32_t runId,
                  char *error, size_t errorSize);

// Takes the regions, the state and the commands of the run into the machine
// (the commands go to its open command log).
void TakeRunArea(const RunArea *area, MachineDir *machine);

// Writes what the driver recorded, one line per event, to out. Returns the
// number of records that did not fit into the area.
uint32_t WriteRequestLog(const RunArea *area, FILE *out);

// 1 once the program reset the machine.
int AreaSawReset(const RunArea *area);

void CloseRunArea(RunArea *area);

#endif
