// winrun's side of the launcher protocol (launchkeys.h): the launcher
// process inside Wine, and one run handed to it and answered.
#ifndef KTQI_WINRUN_LAUNCHER_H
#define KTQI_WINRUN_LAUNCHER_H

#include <string>

// One run as the launcher sees it: Windows paths, the keys and the command
// line as bytes.
struct LaunchSpec {
    std::string version;  // nt40, win2k, winxp, win7 or win98
    std::string mode;     // nt or 9x
    std::string service;  // none, left or stuck
    std::string area, program, cwd, stdoutPath, stderrPath;
    std::string keys;
    std::string event;  // KIND:CMD:N, or empty
    bool trace = false;
    std::string cmdline;
};

struct LaunchResult {
    unsigned long code = 0;  // the full 32-bit exit status
    double seconds = 0;      // from the program's start to its end
    bool reset = false;
    std::string event = "none";    // none, sent or "failed ERROR"
    std::string service = "none";  // what was left: none, running or stopped
    std::string error;             // why the program could not be started
};

// A new launcher, in its own directory of the session's, for the runs
// that follow.
void StartLauncher(void);

// Hands the current launcher its next run; 0 when it ended or hung (for
// KTQI_WINRUN_RUN_TIMEOUT seconds, 900 by default) before the answer.
int Launch(const LaunchSpec &spec, LaunchResult *result);

// Tells the launcher that no run follows and waits for its end.
void FinishLauncher(void);

#endif
