// sandboxrun: StartSandboxedProgram for a runner that is no C++ program
// (efirun starts QEMU through it).
//
//   sandboxrun [--lend DIR]... [--cwd DIR] -- PROGRAM [ARGS...]
//
// runs PROGRAM (looked up in PATH) in the runners' sandbox with
// sandboxrun's environment, standard files and the signal state of its
// caller. Each lent directory is the program's at its own path, even under
// /tmp, /var/tmp or /dev/shm, which are otherwise empty ones of its own;
// what it creates there lands as sandboxrun's user's. The program starts in
// DIR (default: the current directory), which must be reachable in the
// sandbox. SIGHUP, SIGINT, SIGQUIT and SIGTERM to sandboxrun are passed to
// the program. sandboxrun ends as the program did (its exit status, or the
// same signal); 125 with a "sandboxrun: " line when the sandbox could not
// be built. The program never outlives sandboxrun.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testbed/sandbox/sandbox.h"

namespace {

const int kFailure = 125;
const int kPassedSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

volatile pid_t program = -1;

void PassSignal(int number)
{
    if (program > 0)
        kill(program, number);
}

[[noreturn]] void Usage(void)
{
    fprintf(stderr, "usage: sandboxrun [--lend DIR]... [--cwd DIR] -- PROGRAM [ARGS...]\n");
    _exit(kFailure);
}

// The caller sees the program's end as its own.
[[noreturn]] void EndAs(int status)
{
    if (WIFEXITED(status))
        _exit(WEXITSTATUS(status));
    int number = WTERMSIG(status);
    signal(number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(number);
    _exit(128 + number);
}

}  // namespace

int main(int argc, char **argv)
{
    CallerSignals caller;
    SaveCallerSignals(&caller);
    std::vector<std::string> lent;
    char here[4096];
    std::string cwd = getcwd(here, sizeof here) ? here : "";
    int i = 1;
    for (; i < argc && strcmp(argv[i], "--") != 0; i += 2) {
        if (i + 1 >= argc)
            Usage();
        if (strcmp(argv[i], "--lend") == 0)
            lent.push_back(argv[i + 1]);
        else if (strcmp(argv[i], "--cwd") == 0)
            cwd = argv[i + 1];
        else
            Usage();
    }
    if (i + 1 >= argc || cwd.empty())
        Usage();
    std::vector<SandboxLend> lends;
    for (const std::string &directory : lent)
        lends.push_back({directory.c_str(), directory.c_str()});
    // Held from before the start: a signal that comes then reaches the
    // program once it runs.
    sigset_t passed, previous;
    sigemptyset(&passed);
    for (int number : kPassedSignals)
        if (!sigismember(&caller.ignored, number)) {
            sigaddset(&passed, number);
            signal(number, PassSignal);
        }
    sigprocmask(SIG_BLOCK, &passed, &previous);
    SandboxProgram start = {argv + i + 1, environ, cwd.c_str(), lends.data(), lends.size(), &caller,
                            -1,           -1,      -1};
    pid_t pid;
    char error[600];
    if (!StartSandboxedProgram(&start, &pid, error, sizeof error)) {
        fprintf(stderr, "sandboxrun: %s\n", error);
        return kFailure;
    }
    program = pid;
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            fprintf(stderr, "sandboxrun: lost the program: %s\n", strerror(errno));
            return kFailure;
        }
    }
    EndAs(status);
}
