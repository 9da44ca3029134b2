// One winrun session: its directory on /dev/shm, a Wine prefix of its
// own, the sandbox, the wineserver and the launcher that serve every run of
// the invocation. There is one session per winrun, so it is a global that
// Fail and the stop signals end from anywhere.
#ifndef KTQI_WINRUN_SESSION_H
#define KTQI_WINRUN_SESSION_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "testbed/winrun/sandbox.h"

const int kWinrunFailure = 125;

struct Session {
    std::string binDir;
    std::string root;  // the Wine prefixes and their home
    std::string prefix;
    std::string directory;  // this invocation's files, on /dev/shm
    int directoryLock = -1;
    std::string wineRoot;    // root as Wine sees it, inside directory
    std::string winePrefix;  // prefix as Wine sees it
    WineSandbox sandbox;
    int prefixLock = -1;
    pid_t server = -1;
    pid_t launcher = -1;
    int launcherInput = -1;       // held open: the pty's input never ends
    std::string launchDirectory;  // the current launcher's specs and results
    unsigned launches = 0;
    unsigned runs = 0;  // runs handed to the current launcher, in order
    unsigned tags = 0;  // runs of this winrun, naming their files
    std::vector<std::string> env;
    CallerSignals caller;  // what Wine's processes start with
};

extern Session session;

// The message as "winrun: MESSAGE" on standard error, the session ended,
// exit 125.
[[noreturn]] void Fail(const std::string &message);

// Starts a Wine tool in the sandbox; returns its pid.
pid_t StartWine(std::vector<std::string> argv, int stdinFd, int outputFd, bool newSession);

// A descriptor that appends to the session's log of Wine's own messages.
int WineLog(void);

// Everything up to a launcher that waits for the first run.
void StartSession(void);

// A new wineserver and launcher over the prefix as it was made: nothing a
// run left in the prefix, nor in the server's memory (the registry, a loaded
// driver that cannot be stopped), reaches the next run.
void RenewWine(void);

// Ends the launcher in order, then everything else.
void FinishSession(void);

#endif
