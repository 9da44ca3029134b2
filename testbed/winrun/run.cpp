/*
 * Carries one Windows program through a run under Wine and brings the machine's changed state
 * back. LoadItemMachine refuses a machine that cannot be run here; RunItem needs the one it
 * loaded. RunItem gives the run its own copies of program and driver, puts the machine into a
 * mapped area, launches, collects the output and reads the area back before saving. The global
 * session holds the directories, the sandbox and the run counter that keeps the file names of
 * successive runs apart.
 */
#include "testbed/winrun/run.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testbed/winrun/cmdline.h"
#include "testbed/winrun/files.h"
#include "testbed/winrun/launcher.h"
#include "testbed/winrun/runarea.h"
#include "testbed/winrun/sandbox.h"

namespace {

// A guard only: the keeper reports a program's end as soon as it reaps it.
const double kEndReportSeconds = 60;

// An unknown name gives an empty string, which ParseItemOption takes as a refusal, so a new
// version needs a line here before it can be chosen.
std::string WindowsVersion(const std::string &name)
{
    if (name == "nt4")
        return "nt40";
    if (name == "2000")
        return "win2k";
    if (name == "xp")
        return "winxp";
    if (name == "7")
        return "win7";
    if (name == "98")
        return "win98";
    return "";
}

// A name with a slash is a path; a bare one is looked up in binDir, where "probe" and "probe.exe"
// both give probe.exe. The size is tested first because size() - 4 would wrap for a shorter name
// and make compare throw. Case counts: "a.EXE" becomes "a.EXE.exe".
std::string ProgramPath(const std::string &name)
{
    if (name.find('/') != std::string::npos)
        return Absolute(name);
    std::string file = name;
    if (file.size() < 4 || file.compare(file.size() - 4, 4, ".exe") != 0)
        file += ".exe";
    return session.binDir + "/" + file;
}

// Wine reports a program that a signal killed as one that exited with 0;
// the kernel's account of its process says whether it ended by itself. An
// end the launcher made (a reset, a kill event) is the launcher's.
void NoteKilledProgram(const Item &item, const std::string &programName, Outcome *outcome)
{
    int signal = 0;
    // Waited for even when the launcher made the end: this takes the program's line out of the
    // keeper's reports, where a later run of the same name could otherwise match it.
    if (!AwaitProgramEnd(&session.sandbox, programName, kEndReportSeconds, &signal))
        Fail("the end of " + programName + " was not reported");
    // A kill event counts only once it was sent; if it was merely asked for, a signal is still the
    // program's own end.
    bool launcherEnded =
        outcome->reset || (item.event.compare(0, 5, "kill:") == 0 && outcome->event == "sent");
    if (signal == 0 || launcherEnded)
        return;
    // The shell's convention: signal 11 gives code 139 in place of Wine's 0.
    outcome->code = 128 + (unsigned long)signal;
    outcome->stderrText += "winrun: the program was killed by signal " + std::to_string(signal) +
                           " (" + strsignal(signal) + ")\n";
}

}  // namespace

// A known key with a bad value falls through the rest of the chain and ends in false with the item
// unchanged. The value of event is stored unchecked; trace and wait ignore theirs.
bool ParseItemOption(Item *item, const std::string &key, const std::string &value)
{
    if (key == "windows" && !WindowsVersion(value).empty())
        item->windows = value;
    else if (key == "service" && (value == "left" || value == "stuck" || value == "none"))
        item->service = value;
    else if (key == "event")
        item->event = value;
    else if (key == "driver")
        item->driver = value == "none" ? value : Absolute(value);
    else if (key == "trace")
        item->trace = true;
    else if (key == "wait")
        item->wait = true;
    else
        return false;
    return true;
}

int LoadItemMachine(const Item &item, MachineDir *machine, Outcome *outcome)
{
    char error[1024];
    *machine = MachineDir();
    if (!LoadMachineDir(machine, item.machine.c_str(), item.wait, error, sizeof error)) {
        outcome->stderrText = std::string("winrun: ") + error + "\n";
        FreeMachineDir(machine);
        return 0;
    }
    // With host faults the model check is skipped and error is filled below; otherwise
    // CheckMachineFits has left its message there.
    if (machine->config->hostFaultCount > 0 || !CheckMachineFits(machine, error, sizeof error)) {
        if (machine->config->hostFaultCount > 0)
            snprintf(error, sizeof error,
                     "host_fault lines are served only by the in-process backend (ktqisim)");
        outcome->stderrText = std::string("winrun: ") + error + "\n";
        FreeMachineDir(machine);
        return 0;
    }
    return 1;
}

// The machine into an area, the run, the area back into the directory.
Outcome RunItem(const Item &item, MachineDir *loaded)
{
    Outcome outcome;
    char error[1024];
    MachineDir &machine = *loaded;

    // The first run uses Wine as the session started it; each later one renews it.
    if (session.tags > 0)
        RenewWine();
    std::string tag = std::to_string(session.tags++);
    std::string bin = session.directory + "/bin-" + tag;
    std::string program = ProgramPath(item.program);
    std::string programName = program.substr(program.rfind('/') + 1);
    std::string driver = item.driver.empty() ? session.binDir + "/vrxfldrv.sys" : item.driver;
    mkdir(bin.c_str(), 0700);
    if (!CopyFile(program, bin + "/" + programName))
        Fail("cannot copy " + program);
    if (item.driver != "none" && !CopyFile(driver, bin + "/vrxfldrv.sys"))
        Fail("cannot copy " + driver);

    std::string areaPath = session.directory + "/area-" + tag;
    RunArea area;
    // The counter was already raised above, so process 1000 gives its first run the id 1000 * 256
    // + 1 = 256001. Only the counter's low 8 bits go in, so ids repeat after 256 runs.
    if (!CreateRunArea(&area, areaPath.c_str(), &machine,
                       (uint32_t)getpid() << 8 | (session.tags & 255), error, sizeof error))
        Fail(error);
    area.header->stopRefused = item.service == "stuck";
    // Done before the machine directory is lent, so a Wine process that kept root ids or
    // privileges is found first.
    if (!CheckPrefixProcesses(session.winePrefix.c_str(), error, sizeof error))
        Fail(error);
    std::string lent = session.directory + "/machine-" + tag;
    if (mkdir(lent.c_str(), 0700) != 0)
        Fail(lent + ": " + strerror(errno));
    if (!LendDirectory(&session.sandbox, item.machine.c_str(), lent.c_str(), error, sizeof error))
        Fail(error);

    std::vector<std::string> args = {WindowsPath(bin + "/" + programName)};
    args.insert(args.end(), item.args.begin(), item.args.end());
    LaunchSpec spec;
    spec.version = WindowsVersion(item.windows);
    spec.mode = item.windows == "98" ? "9x" : "nt";
    spec.service = item.service;
    // The prefix makes this an NT object path, the form native and kernel calls take; the other
    // paths are ordinary Windows ones.
    spec.area = "\\??\\" + WindowsPath(areaPath);
    spec.program = WindowsPath(bin + "/" + programName);
    spec.cwd = WindowsPath(lent);
    spec.stdoutPath = WindowsPath(session.directory + "/" + tag + ".out");
    spec.stderrPath = WindowsPath(session.directory + "/" + tag + ".err");
    spec.keys = item.keys;
    spec.event = item.event;
    spec.trace = item.trace;
    spec.cmdline = WindowsCommandLine(args);
    std::string traceBefore;
    ReadText(session.directory + "/trace.log", &traceBefore);
    LaunchResult launched;
    if (!Launch(spec, &launched)) {
        std::string log;
        ReadText(session.directory + "/wine.log", &log);
        Fail("Wine ended or hung before the run finished; its log:\n" + log);
    }
    outcome.code = launched.code;
    outcome.seconds = launched.seconds;
    outcome.reset = launched.reset;
    outcome.event = launched.event;
    outcome.service = launched.service;
    ReadText(session.directory + "/" + tag + ".out", &outcome.stdoutText);
    ReadText(session.directory + "/" + tag + ".err", &outcome.stderrText);
    // The trace log outlives a run, so what it held before the launch is cut off: with 300 bytes
    // before and 420 after, the last 120 are kept.
    if (item.trace && ReadText(session.directory + "/trace.log", &outcome.trace))
        outcome.trace.erase(0, traceBefore.size());
    if (!launched.error.empty()) {
        outcome.code = kWinrunFailure;
        outcome.stderrText += "winrun: " + launched.error + "\n";
    } else {
        NoteKilledProgram(item, programName, &outcome);
    }
    if (outcome.reset)
        outcome.stderrText += "winrun: machine reset\n";

    char *requests = nullptr;
    size_t requestsSize = 0;
    FILE *log = open_memstream(&requests, &requestsSize);
    uint32_t lost = WriteRequestLog(&area, log);
    // Closing the stream settles the buffer and its size; the buffer is then this function's to
    // free.
    fclose(log);
    outcome.requests.assign(requests, requestsSize);
    free(requests);
    if (lost)
        outcome.stderrText += "winrun: " + std::to_string(lost) + " requests not recorded\n";

    // The mount is detached lazily, so a process still inside the directory does not make this
    // fail as busy.
    ReturnDirectory(&session.sandbox, lent.c_str());
    TakeRunArea(&area, &machine);
    if (!SaveMachineDir(&machine, error, sizeof error))
        Fail(std::string("cannot save the machine: ") + error + " (the program exited with " +
             std::to_string(outcome.code) + ")");
    // Unmapped only now, since WriteRequestLog and TakeRunArea both read the mapping.
    CloseRunArea(&area);
    unlink(areaPath.c_str());
    FreeMachineDir(&machine);
    return outcome;
}
