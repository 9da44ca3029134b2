// One run of a Windows program on a machine directory, however it was
// asked for (the command line, a batch, a served line).
#ifndef KTQI_WINRUN_RUN_H
#define KTQI_WINRUN_RUN_H

#include <string>
#include <vector>

#include "testbed/host/machinedir.h"
#include "testbed/winrun/session.h"

struct Item {
    std::string machine;
    std::string windows = "7";
    std::string service = "none";
    std::string event;   // KIND:CMD:N
    std::string driver;  // empty: the built one; "none": no file
    bool trace = false;
    bool wait = false;  // for another run on the machine to end
    std::string keys;
    std::string program;
    std::vector<std::string> args;
};

struct Outcome {
    unsigned long code = kWinrunFailure;
    double seconds = 0;
    bool reset = false;
    std::string event = "none";
    std::string service = "none";
    std::string stdoutText, stderrText, requests, trace;
};

// A test option of the run by its name (windows, service, event, driver,
// trace, wait); false for an unknown name or value.
bool ParseItemOption(Item *item, const std::string &key, const std::string &value);

// Locks and loads the run's machine directory; 0 with the refusal in
// outcome.
int LoadItemMachine(const Item &item, MachineDir *machine, Outcome *outcome);

// The run on the loaded machine, in the started session; the machine is
// saved and freed.
Outcome RunItem(const Item &item, MachineDir *machine);

#endif
