#include "testbed/winrun/session.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testbed/winrun/cmdline.h"
#include "testbed/winrun/files.h"
#include "testbed/winrun/launcher.h"
#include "testbed/winrun/sessiondir.h"

Session session;

namespace {

std::vector<char *> Pointers(std::vector<std::string> &strings)
{
    std::vector<char *> pointers;
    for (std::string &s : strings)
        pointers.push_back(&s[0]);
    pointers.push_back(nullptr);
    return pointers;
}

// Every Wine process, the server too, is killed outright: what the server
// would save (the registry) lands in the run's layer, which goes with it.
// Asked to end, as by "wineserver -k", the slowest of them took half a
// second to go, and the server up to a quarter more to notice.
void EndWine(void)
{
    if (session.launcherInput >= 0) {
        close(session.launcherInput);
        session.launcherInput = -1;
    }
    EndSandboxProcesses(&session.sandbox);
    if (session.server > 0) {
        WaitChild(session.server);
        session.server = -1;
    }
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

// A stop signal ends Wine and the program; the machine directory keeps
// what it held before the run.
void OnSignal(int number)
{
    signal(number, SIG_DFL);
    EndSession();
    fprintf(stderr,
            "winrun: stopped by %s; the program was ended and the machine directory "
            "is left as it was\n",
            number == SIGINT    ? "SIGINT"
            : number == SIGHUP  ? "SIGHUP"
            : number == SIGQUIT ? "SIGQUIT"
                                : "SIGTERM");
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
        status =
            WaitChild(StartWine({"wine", "reg", "import", WindowsPath(services)}, -1, log, false));
    WaitChild(StartWine({"wineserver", "-w"}, -1, log, false));
    close(log);
    if (status != 0 || !Exists(session.prefix + "/system.reg") || !WriteText(ready, ""))
        Fail("cannot create the Wine prefix " + session.prefix + " (see its log)");
}

// Every Wine session starts from the prefixes as they were made: what its
// run changes there (files, the registry, services) is its own.
void CoverPrefixes(void)
{
    std::string layers = session.directory + "/layers";
    char error[512];
    if (mkdir(layers.c_str(), 0700) != 0 && errno != EEXIST)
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

// Where the prefixes are made once: KTQI_WINE_ROOT, else beside the build
// tree that holds winrun, else (installed) in the user's cache.
std::string WineRoot(void)
{
    const char *root = getenv("KTQI_WINE_ROOT");
    if (root != nullptr)
        return root;
    std::string build = Directory(session.binDir);
    if (Exists(build + "/CMakeCache.txt"))
        return build + "/wine";
    const char *cache = getenv("XDG_CACHE_HOME");
    const char *home = getenv("HOME");
    std::string directory = cache != nullptr && cache[0] == '/'
                                ? std::string(cache)
                                : std::string(home != nullptr ? home : "/root") + "/.cache";
    mkdir(directory.c_str(), 0700);
    return directory + "/ktqi-winrun";
}

}  // namespace

[[noreturn]] void Fail(const std::string &message)
{
    fprintf(stderr, "winrun: %s\n", message.c_str());
    EndSession();
    exit(kWinrunFailure);
}

pid_t StartWine(std::vector<std::string> argv, int stdinFd, int outputFd, bool newSession)
{
    std::vector<char *> args = Pointers(argv);
    std::vector<char *> env = Pointers(session.env);
    SandboxStart start = {args.data(), env.data(), session.directory.c_str(), stdinFd, outputFd,
                          outputFd,    newSession};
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

void StartSession(void)
{
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        Fail("cannot find winrun's own directory");
    self[length] = 0;
    session.binDir = Directory(self);
    session.root = WineRoot();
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

void RenewWine(void)
{
    EndWine();
    // The layer over the prefix and Wine's /tmp, /var/tmp and /dev/shm go
    // with the old mounts.
    char error[512];
    if (!RenewMounts(&session.sandbox, session.directory.c_str(), session.root.c_str(), error,
                     sizeof error))
        Fail(error);
    CoverPrefixes();
    StartWineServer();
    StartLauncher();
}

void FinishSession(void)
{
    FinishLauncher();
    EndSession();
}
