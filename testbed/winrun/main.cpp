// winrun: runs the unmodified Windows program under Wine on test machine
// directories, with the test driver vrxfldrv.sys serving the machine's
// firmware model (see README.md).
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testbed/host/machinedir.h"
#include "testbed/winrun/cmdline.h"
#include "testbed/winrun/runarea.h"
#include "testbed/winrun/sandbox.h"
#include "testbed/winrun/sessiondir.h"

namespace {

const int kWinrunFailure = 125;

// A guard only: the keeper reports a program's end as soon as it reaps it.
const double kEndReportSeconds = 60;

struct Item {
    std::string machine;
    std::string windows = "7";
    std::string service = "none";
    std::string event;              // KIND:CMD:N
    std::string driver;             // empty: the built one; "none": no file
    bool trace = false;
    bool wait = false;              // for another run on the machine to end
    std::string keys;
    std::string program;
    std::vector<std::string> args;
};

struct Outcome {
    unsigned long code = kWinrunFailure;
    std::string seconds = "0";
    bool reset = false;
    std::string event = "none";
    std::string service = "none";
    std::string stdoutText, stderrText, requests, trace;
};

struct Session {
    std::string binDir;
    std::string root;        // the Wine prefixes and their home
    std::string prefix;
    std::string directory;   // this invocation's files, on /dev/shm
    int directoryLock = -1;
    std::string wineRoot;    // root as Wine sees it, inside directory
    std::string winePrefix;  // prefix as Wine sees it
    WineSandbox sandbox;
    int prefixLock = -1;
    pid_t server = -1;
    pid_t launcher = -1;
    int launcherInput = -1;  // held open: the pty's input never ends
    std::string launchDirectory;  // the current launcher's specs and results
    unsigned launches = 0;
    unsigned runs = 0;       // runs handed to the current launcher, in order
    unsigned tags = 0;       // runs of this winrun, naming their files
    bool stuckDriver = false; // a driver that cannot be stopped is loaded
    std::vector<std::string> env;
    CallerSignals caller;    // what Wine's processes start with
};

Session session;

[[noreturn]] void Fail(const std::string &message);

double RunTimeout(void)
{
    const char *value = getenv("KTQI_WINRUN_RUN_TIMEOUT");
    return value ? atof(value) : 900;
}

bool Exists(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

bool ReadText(const std::string &path, std::string *text)
{
    FILE *file = fopen(path.c_str(), "rb");
    if (!file)
        return false;
    char chunk[65536];
    size_t got;
    text->clear();
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0)
        text->append(chunk, got);
    fclose(file);
    return true;
}

bool WriteText(const std::string &path, const std::string &text)
{
    std::string temporary = path + ".part";
    FILE *file = fopen(temporary.c_str(), "wb");
    if (!file)
        return false;
    bool ok = fwrite(text.data(), 1, text.size(), file) == text.size();
    ok = fclose(file) == 0 && ok;
    return ok && rename(temporary.c_str(), path.c_str()) == 0;
}

bool CopyFile(const std::string &from, const std::string &to)
{
    std::string text;
    if (!ReadText(from, &text))
        return false;
    FILE *file = fopen(to.c_str(), "wb");
    if (!file)
        return false;
    bool ok = fwrite(text.data(), 1, text.size(), file) == text.size();
    return fclose(file) == 0 && ok;
}

std::string Absolute(const std::string &path)
{
    char *real = realpath(path.c_str(), nullptr);
    if (!real)
        return path;
    std::string result = real;
    free(real);
    return result;
}

std::string Directory(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::vector<char *> Pointers(std::vector<std::string> &strings)
{
    std::vector<char *> pointers;
    for (std::string &s : strings)
        pointers.push_back(&s[0]);
    pointers.push_back(nullptr);
    return pointers;
}

// Starts a Wine tool in the sandbox; returns its pid.
pid_t StartWine(std::vector<std::string> argv, int stdinFd, int outputFd, bool newSession)
{
    std::vector<char *> args = Pointers(argv);
    std::vector<char *> env = Pointers(session.env);
    SandboxStart start = {args.data(), env.data(), session.directory.c_str(), stdinFd,
                          outputFd, outputFd, newSession};
    pid_t pid;
    char error[512];
    if (!StartSandboxed(&session.sandbox, &start, &pid, error, sizeof error))
        Fail(error);
    return pid;
}

int WineLog(void)
{
    std::string path = session.directory + "/wine.log";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        Fail(path + ": " + strerror(errno));
    return fd;
}

// SIGTERM has the server save the registry and exit at once; its processes
// are then killed outright. Asked to end, as by "wineserver -k", the
// slowest of them took half a second to go, and the server up to a quarter
// more to notice.
void EndWine(void)
{
    if (session.launcherInput >= 0) {
        close(session.launcherInput);
        session.launcherInput = -1;
    }
    if (session.server > 0) {
        kill(session.server, SIGTERM);
        WaitChild(session.server);
        session.server = -1;
    }
    EndSandboxProcesses(&session.sandbox);
    if (session.launcher > 0) {
        WaitChild(session.launcher);
        session.launcher = -1;
    }
}

void EndSession(void)
{
    EndWine();
    CloseSandbox(&session.sandbox);
    RemoveTree(session.directory);
    session.directory.clear();
    if (session.directoryLock >= 0)
        close(session.directoryLock);
    session.directoryLock = -1;
}

[[noreturn]] void Fail(const std::string &message)
{
    fprintf(stderr, "winrun: %s\n", message.c_str());
    EndSession();
    exit(kWinrunFailure);
}

// A stop signal ends Wine and the program; the machine directory keeps
// what it held before the run.
void OnSignal(int number)
{
    signal(number, SIG_DFL);
    EndSession();
    fprintf(stderr, "winrun: stopped by %s; the program was ended and the machine directory "
            "is left as it was\n", number == SIGINT ? "SIGINT" : number == SIGHUP ? "SIGHUP"
            : number == SIGQUIT ? "SIGQUIT" : "SIGTERM");
    _exit(128 + number);
}

// The processor of the Wine processes of the winrun with this prefix slot:
// concurrent winruns of one build tree hold different slots, so they get
// different processors as long as there are enough.
int SlotProcessor(int slot)
{
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return -1;
    int count = CPU_COUNT(&allowed);
    int wanted = slot % count;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
        if (CPU_ISSET(cpu, &allowed) && wanted-- == 0)
            return cpu;
    return -1;
}

// One prefix per concurrent winrun, each made once (when every one before
// it is busy) and kept under the build tree; a busy one is passed over, so
// parallel test runs never share the one "GENERICDRV" service. Four test
// processes side by side hold up to six: winrun's own tests start two
// more beside their session.
void TakePrefix(void)
{
    mkdir(session.root.c_str(), 0700);
    const int slots = 8;
    while (session.prefixLock < 0) {
        for (int slot = 0; slot < slots && session.prefixLock < 0; slot++) {
            std::string lock = session.root + "/prefix-" + std::to_string(slot) + ".lock";
            int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0)
                Fail(lock + ": " + strerror(errno));
            if (lockf(fd, F_TLOCK, 0) == 0) {
                session.prefixLock = fd;
                session.prefix = session.root + "/prefix-" + std::to_string(slot);
                session.winePrefix = session.wineRoot + "/prefix-" + std::to_string(slot);
                session.sandbox.cpu = SlotProcessor(slot);
            } else {
                close(fd);
            }
        }
        if (session.prefixLock < 0)
            usleep(50000);
    }
}

void SetEnvironment(void)
{
    mkdir((session.root + "/home").c_str(), 0700);
    std::string home = session.wineRoot + "/home";
    const char *path = getenv("PATH");
    session.env = {
        "WINEPREFIX=" + session.winePrefix,
        "WINEARCH=win32",
        "WINEDEBUG=-all",
        // No Mono or Gecko installer: the prefix needs neither; and no
        // desktop menus and file types, which wineboot had a process make
        // at the start of every session.
        "WINEDLLOVERRIDES=mscoree,mshtml=;winemenubuilder.exe=d",
        "HOME=" + home,
        "XDG_CACHE_HOME=" + home + "/.cache",
        "XDG_CONFIG_HOME=" + home + "/.config",
        "XDG_DATA_HOME=" + home + "/.local/share",
        "TERM=dumb",
        std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
    };
}

// Services Wine starts in every session that no run needs: the event log,
// the plug and play manager and the network drivers. Each was a process or
// a driver load more before the first run, on the session's one processor.
const char kUnneededServices[] =
    "REGEDIT4\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Eventlog]\n"
    "\"Start\"=dword:00000004\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\PlugPlay]\n"
    "\"Start\"=dword:00000004\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\NDIS]\n"
    "\"Start\"=dword:00000004\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\nsiproxy]\n"
    "\"Start\"=dword:00000004\n";

// A prefix is made once (a prefix made before the services were turned off
// only gets that step) and marked as ready.
void PreparePrefix(void)
{
    std::string ready = session.prefix + "/ktqi-ready";
    if (Exists(ready))
        return;
    int log = WineLog();
    int status = 0;
    if (!Exists(session.prefix + "/system.reg"))
        status = WaitChild(StartWine({"wineboot", "-i"}, -1, log, false));
    std::string services = session.directory + "/services.reg";
    if (status == 0 && !WriteText(services, kUnneededServices))
        Fail(services + ": " + strerror(errno));
    if (status == 0)
        status = WaitChild(
            StartWine({"wine", "reg", "import", WindowsPath(services)}, -1, log, false));
    WaitChild(StartWine({"wineserver", "-w"}, -1, log, false));
    close(log);
    if (status != 0 || !Exists(session.prefix + "/system.reg") || !WriteText(ready, ""))
        Fail("cannot create the Wine prefix " + session.prefix + " (see its log)");
}

// Every session starts from the prefixes as they were made: what its runs
// change there (files, the registry, services) is its own.
void CoverPrefixes(void)
{
    std::string layers = session.directory + "/layers";
    char error[512];
    if (mkdir(layers.c_str(), 0700) != 0)
        Fail(layers + ": " + strerror(errno));
    if (!CoverDirectory(&session.sandbox, session.wineRoot.c_str(), layers.c_str(), error,
                        sizeof error))
        Fail(error);
}

void StartWineServer(void)
{
    int log = WineLog();
    session.server = StartWine({"wineserver", "-f", "-p"}, -1, log, true);
    close(log);
}

void StartLauncher(void)
{
    int input[2];
    if (pipe2(input, O_CLOEXEC) != 0)
        Fail(std::string("cannot create a pipe: ") + strerror(errno));
    // Wine's own messages, and so the trace, go to the Unix standard error
    // that the program inherits from the launcher.
    session.launchDirectory = session.directory + "/launch-" + std::to_string(session.launches++);
    session.runs = 0;
    if (mkdir(session.launchDirectory.c_str(), 0700) != 0)
        Fail(session.launchDirectory + ": " + strerror(errno));
    std::string command = "exec wine '" + session.directory + "/winlaunch.exe' '" +
                          WindowsPath(session.launchDirectory) + "' 2>>'" + session.directory +
                          "/trace.log'";
    int log = WineLog();
    session.launcher = StartWine({"script", "-qefc", command, "/dev/null"}, input[0], log, false);
    close(log);
    close(input[0]);
    session.launcherInput = input[1];
}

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

std::string ProgramPath(const std::string &name)
{
    if (name.find('/') != std::string::npos)
        return Absolute(name);
    std::string file = name;
    if (file.size() < 4 || file.compare(file.size() - 4, 4, ".exe") != 0)
        file += ".exe";
    return session.binDir + "/" + file;
}

bool WaitForFile(const std::string &path)
{
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (Exists(path))
            return true;
        if (waitpid(session.launcher, nullptr, WNOHANG) == session.launcher) {
            session.launcher = -1;
            return false;
        }
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec > RunTimeout())
            return false;
        usleep(500);
    }
}

void ParseResult(const std::string &text, Outcome *outcome, std::string *error)
{
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        size_t space = line.find(' ');
        std::string key = line.substr(0, space);
        std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        if (key == "code")
            outcome->code = strtoul(value.c_str(), nullptr, 10);
        else if (key == "seconds")
            outcome->seconds = value;
        else if (key == "reset")
            outcome->reset = value == "1";
        else if (key == "event")
            outcome->event = value;
        else if (key == "service")
            outcome->service = value;
        else if (key == "error")
            *error = value;
    }
}

// Locks and loads the run's machine directory; 0 with the refusal in
// outcome.
int LoadItemMachine(const Item &item, MachineDir *machine, Outcome *outcome)
{
    char error[1024];
    *machine = MachineDir();
    if (!LoadMachineDir(machine, item.machine.c_str(), item.wait, error, sizeof error)) {
        outcome->stderrText = std::string("winrun: ") + error + "\n";
        FreeMachineDir(machine);
        return 0;
    }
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

// Wine reports a program that a signal killed as one that exited with 0;
// the kernel's account of its process says whether it ended by itself. An
// end the launcher made (a reset, a kill event) is the launcher's.
void NoteKilledProgram(const Item &item, const std::string &programName, Outcome *outcome)
{
    int signal = 0;
    if (!AwaitProgramEnd(&session.sandbox, programName, kEndReportSeconds, &signal))
        Fail("the end of " + programName + " was not reported");
    bool launcherEnded =
        outcome->reset || (item.event.compare(0, 5, "kill:") == 0 && outcome->event == "sent");
    if (signal == 0 || launcherEnded)
        return;
    outcome->code = 128 + (unsigned long)signal;
    outcome->stderrText += "winrun: the program was killed by signal " +
                           std::to_string(signal) + " (" + strsignal(signal) + ")\n";
}

// One run on a loaded machine: the machine into an area, the run, the area
// back into the directory.
Outcome RunItem(const Item &item, MachineDir *loaded)
{
    Outcome outcome;
    std::string version = WindowsVersion(item.windows);
    char error[1024];
    MachineDir &machine = *loaded;

    // Only a new Wine session gets rid of a driver that cannot be stopped.
    if (session.stuckDriver) {
        EndWine();
        StartWineServer();
        StartLauncher();
        session.stuckDriver = false;
    }
    std::string run = session.launchDirectory + "/run-" + std::to_string(session.runs++);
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
    if (!CreateRunArea(&area, areaPath.c_str(), &machine, (uint32_t)getpid() << 8 | (session.tags & 255),
                       error, sizeof error))
        Fail(error);
    area.header->stopRefused = item.service == "stuck";
    if (!CheckPrefixProcesses(session.winePrefix.c_str(), error, sizeof error))
        Fail(error);
    std::string lent = session.directory + "/machine-" + tag;
    if (mkdir(lent.c_str(), 0700) != 0)
        Fail(lent + ": " + strerror(errno));
    if (!LendDirectory(&session.sandbox, item.machine.c_str(), lent.c_str(), error, sizeof error))
        Fail(error);

    std::vector<std::string> args = {WindowsPath(bin + "/" + programName)};
    args.insert(args.end(), item.args.begin(), item.args.end());
    std::string event = item.event;
    for (char &c : event)
        if (c == ':')
            c = ' ';
    std::string spec = "version " + version + "\nmode " + (item.windows == "98" ? "9x" : "nt") +
                       "\nservice " + item.service + "\narea \\??\\" + WindowsPath(areaPath) +
                       "\nprogram " + WindowsPath(bin + "/" + programName) + "\ncwd " +
                       WindowsPath(lent) + "\nstdout " +
                       WindowsPath(session.directory + "/" + tag + ".out") + "\nstderr " +
                       WindowsPath(session.directory + "/" + tag + ".err") + "\nkeys " +
                       Hex(item.keys) + "\ntrace " + (item.trace ? "1" : "0") + "\ncmdline " +
                       Hex(WindowsCommandLine(args)) + "\n";
    if (!event.empty())
        spec += "event " + event + "\n";
    std::string traceBefore;
    ReadText(session.directory + "/trace.log", &traceBefore);
    if (!WriteText(run + ".spec", spec))
        Fail("cannot write the run's description");
    if (!WaitForFile(run + ".result")) {
        std::string log;
        ReadText(session.directory + "/wine.log", &log);
        Fail("Wine ended or hung before the run finished; its log:\n" + log);
    }
    std::string result, launchError;
    ReadText(run + ".result", &result);
    ParseResult(result, &outcome, &launchError);
    ReadText(session.directory + "/" + tag + ".out", &outcome.stdoutText);
    ReadText(session.directory + "/" + tag + ".err", &outcome.stderrText);
    if (item.trace && ReadText(session.directory + "/trace.log", &outcome.trace))
        outcome.trace.erase(0, traceBefore.size());
    if (!launchError.empty()) {
        outcome.code = kWinrunFailure;
        outcome.stderrText += "winrun: " + launchError + "\n";
    } else {
        NoteKilledProgram(item, programName, &outcome);
    }
    if (outcome.reset)
        outcome.stderrText += "winrun: machine reset\n";

    char *requests = nullptr;
    size_t requestsSize = 0;
    FILE *log = open_memstream(&requests, &requestsSize);
    uint32_t lost = WriteRequestLog(&area, log);
    fclose(log);
    outcome.requests.assign(requests, requestsSize);
    free(requests);
    if (lost)
        outcome.stderrText += "winrun: " + std::to_string(lost) + " requests not recorded\n";

    ReturnDirectory(&session.sandbox, lent.c_str());
    session.stuckDriver = item.service == "stuck";
    TakeRunArea(&area, &machine);
    if (!SaveMachineDir(&machine, error, sizeof error))
        Fail(std::string("cannot save the machine: ") + error + " (the program exited with " +
             std::to_string(outcome.code) + ")");
    CloseRunArea(&area);
    unlink(areaPath.c_str());
    FreeMachineDir(&machine);
    return outcome;
}

void StartSession(void)
{
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        Fail("cannot find winrun's own directory");
    self[length] = 0;
    session.binDir = Directory(self);
    const char *root = getenv("KTQI_WINE_ROOT");
    session.root = root ? root : Directory(session.binDir) + "/wine";
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    signal(SIGHUP, OnSignal);
    signal(SIGQUIT, OnSignal);
    char error[512];
    if (!MakeSessionDirectory("/dev/shm", &session.directory, &session.directoryLock, error,
                              sizeof error))
        Fail(error);
    // Wine reaches its files only inside the session directory, whatever
    // the directories above the build tree let other users reach.
    session.wineRoot = session.directory + "/wine";
    TakePrefix();
    session.sandbox.caller = &session.caller;
    if (mkdir(session.wineRoot.c_str(), 0700) != 0 ||
        !CopyFile(session.binDir + "/winlaunch.exe", session.directory + "/winlaunch.exe"))
        Fail(session.directory + ": " + strerror(errno));
    if (!OpenSandbox(&session.sandbox, session.directory.c_str(), session.root.c_str(), error,
                     sizeof error))
        Fail(error);
    SetEnvironment();
    PreparePrefix();
    CoverPrefixes();
    StartWineServer();
    StartLauncher();
}

void FinishLauncher(void)
{
    WriteText(session.launchDirectory + "/run-" + std::to_string(session.runs) + ".spec",
              "end\n");
    if (session.launcher > 0) {
        WaitChild(session.launcher);
        session.launcher = -1;
    }
}

[[noreturn]] void Usage(void)
{
    fprintf(stderr,
            "usage: winrun --machine DIR [--wait] [--windows nt4|2000|xp|7|98] [--service left|stuck]\n"
            "              [--event ctrlc|ctrlbreak|kill:CMD:N] [--driver FILE|none]\n"
            "              [--trace FILE] [--requests FILE] -- PROGRAM [ARGS...]\n"
            "       winrun --batch SPEC --results DIR\n"
            "       winrun --serve --results DIR\n");
    exit(kWinrunFailure);
}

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

std::string FromHex(const std::string &hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += (char)strtoul(hex.substr(i, 2).c_str(), nullptr, 16);
    return bytes;
}

std::vector<std::string> Split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    size_t at = 0;
    for (;;) {
        size_t end = text.find(separator, at);
        parts.push_back(text.substr(at, end - at));
        if (end == std::string::npos)
            return parts;
        at = end + 1;
    }
}

// SPEC: one run a line, tab-separated: machine, options (comma-separated
// key=value: windows, service, event, driver, trace, wait), the keys in hex, the
// program, then each argument in hex.
Item ParseItem(const std::string &source, const std::string &line)
{
    std::vector<std::string> fields = Split(line, '\t');
    if (fields.size() < 4)
        Fail(source + ": a run needs a machine, options, keys and a program");
    Item item;
    item.machine = Absolute(fields[0]);
    for (const std::string &option : Split(fields[1], ',')) {
        if (option.empty())
            continue;
        size_t equals = option.find('=');
        std::string key = option.substr(0, equals);
        std::string value = equals == std::string::npos ? "" : option.substr(equals + 1);
        if (!ParseItemOption(&item, key, value))
            Fail(source + ": unknown option " + option);
    }
    item.keys = FromHex(fields[2]);
    item.program = fields[3];
    for (size_t i = 4; i < fields.size(); i++)
        item.args.push_back(FromHex(fields[i]));
    return item;
}

std::vector<Item> ReadBatch(const std::string &path)
{
    std::string text;
    if (!ReadText(path, &text))
        Fail(path + ": " + strerror(errno));
    std::vector<Item> items;
    for (const std::string &line : Split(text, '\n'))
        if (!line.empty())
            items.push_back(ParseItem(path, line));
    return items;
}

void RunBatchItem(const Item &item, const std::string &base)
{
    Outcome outcome;
    MachineDir machine;
    if (LoadItemMachine(item, &machine, &outcome))
        outcome = RunItem(item, &machine);
    std::string status = "code " + std::to_string(outcome.code) + "\nseconds " +
                         outcome.seconds + "\nreset " + (outcome.reset ? "1" : "0") +
                         "\nevent " + outcome.event + "\nservice " + outcome.service + "\n";
    if (!WriteText(base + ".out", outcome.stdoutText) ||
        !WriteText(base + ".err", outcome.stderrText) ||
        !WriteText(base + ".requests", outcome.requests) ||
        !WriteText(base + ".trace", outcome.trace) || !WriteText(base + ".status", status))
        Fail("cannot write the results of " + base);
}

int RunBatch(const std::string &specPath, const std::string &results)
{
    std::vector<Item> items = ReadBatch(specPath);
    mkdir(results.c_str(), 0700);
    StartSession();
    for (unsigned i = 0; i < items.size(); i++)
        RunBatchItem(items[i], results + "/" + std::to_string(i));
    FinishLauncher();
    EndSession();
    return 0;
}

// A test process keeps one Wine session for all its runs, which arrive one
// line at a time on standard input; each finished run is announced by its
// number on standard output. The session ends at the end of the input.
int Serve(const std::string &results)
{
    mkdir(results.c_str(), 0700);
    StartSession();
    std::string line;
    for (unsigned index = 0;; index++) {
        line.clear();
        int c;
        while ((c = getchar()) != EOF && c != '\n')
            line += (char)c;
        if (line.empty() && c == EOF)
            break;
        if (line.empty())
            continue;
        RunBatchItem(ParseItem("standard input", line), results + "/" + std::to_string(index));
        printf("%u\n", index);
        fflush(stdout);
    }
    FinishLauncher();
    EndSession();
    return 0;
}

int RunOne(int argc, char **argv)
{
    Item item;
    std::string requestsPath, tracePath;
    int i = 1;
    for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
        std::string option = argv[i];
        if (option == "--wait") {
            ParseItemOption(&item, option.substr(2), "");
            continue;
        }
        if (i + 1 >= argc)
            Usage();
        std::string value = argv[++i];
        if (option == "--machine")
            item.machine = Absolute(value);
        else if (option == "--requests")
            requestsPath = value;
        else if (option == "--trace")
            tracePath = value, item.trace = true;
        else if (option.compare(0, 2, "--") != 0 || !ParseItemOption(&item, option.substr(2), value))
            Usage();
    }
    if (item.machine.empty() || i + 1 >= argc)
        Usage();
    item.program = argv[i + 1];
    for (int j = i + 2; j < argc; j++)
        item.args.push_back(argv[j]);
    if (!isatty(0)) {
        char chunk[4096];
        ssize_t got;
        while ((got = read(0, chunk, sizeof chunk)) > 0)
            item.keys.append(chunk, (size_t)got);
    }
    // The directory is locked before Wine starts: a second run on it is
    // refused at once.
    Outcome outcome;
    MachineDir machine;
    if (LoadItemMachine(item, &machine, &outcome)) {
        StartSession();
        outcome = RunItem(item, &machine);
        FinishLauncher();
        EndSession();
    }
    fwrite(outcome.stdoutText.data(), 1, outcome.stdoutText.size(), stdout);
    fwrite(outcome.stderrText.data(), 1, outcome.stderrText.size(), stderr);
    if (!requestsPath.empty() && !WriteText(requestsPath, outcome.requests))
        Fail("cannot write " + requestsPath);
    if (!tracePath.empty() && !WriteText(tracePath, outcome.trace))
        Fail("cannot write " + tracePath);
    if (outcome.code > 255) {
        fprintf(stderr, "winrun: exit status %lu does not fit; reporting 255\n", outcome.code);
        return 255;
    }
    return (int)outcome.code;
}

} // namespace

int main(int argc, char **argv)
{
    SaveCallerSignals(&session.caller);
    if (argc == 5 && strcmp(argv[1], "--batch") == 0 && strcmp(argv[3], "--results") == 0)
        return RunBatch(argv[2], argv[4]);
    if (argc == 4 && strcmp(argv[1], "--serve") == 0 && strcmp(argv[2], "--results") == 0)
        return Serve(argv[3]);
    return RunOne(argc, argv);
}
