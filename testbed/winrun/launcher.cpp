/*
 * Keeps one launcher process running under Wine and passes it runs through numbered files: Launch
 * writes a spec, then polls for the result of the same number. The process id, the directory and
 * the counter live in the shared session. StartLauncher must come first, as it sets all three;
 * FinishLauncher writes the end mark and waits for the process.
 */
#include "testbed/winrun/launcher.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "testbed/winrun/cmdline.h"
#include "testbed/winrun/files.h"
#include "testbed/winrun/launchkeys.h"
#include "testbed/winrun/session.h"

namespace {

// In seconds, 900 unless the environment says otherwise.
double RunTimeout(void)
{
    const char *value = getenv("KTQI_WINRUN_RUN_TIMEOUT");
    return value ? atof(value) : 900;
}

std::string LaunchFile(const char *pattern, unsigned index)
{
    char name[64];
    snprintf(name, sizeof name, pattern, index);
    return session.launchDirectory + "/" + name;
}

std::string Line(const char *key, const std::string &value)
{
    return std::string(key) + " " + value + "\n";
}

// One "key value" line for each field. Keys and command line go as hex, so newlines in them cannot
// break the lines; the other values are written raw and must hold none.
std::string SpecText(const LaunchSpec &spec)
{
    std::string event = spec.event;
    // The event's parts are separated by spaces in the spec: "a:b" becomes "a b".
    for (char &c : event)
        if (c == ':')
            c = ' ';
    std::string text = Line(kSpecVersion, spec.version) + Line(kSpecMode, spec.mode) +
                       Line(kSpecService, spec.service) + Line(kSpecArea, spec.area) +
                       Line(kSpecProgram, spec.program) + Line(kSpecCwd, spec.cwd) +
                       Line(kSpecStdout, spec.stdoutPath) + Line(kSpecStderr, spec.stderrPath) +
                       Line(kSpecKeys, Hex(spec.keys)) + Line(kSpecTrace, spec.trace ? "1" : "0") +
                       Line(kSpecCmdline, Hex(spec.cmdline));
    if (!event.empty())
        text += Line(kSpecEvent, event);
    return text;
}

// Unknown keys are skipped, and fields without a line keep the value they came with, which is why
// Launch resets the result first.
void ParseResult(const std::string &text, LaunchResult *result)
{
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        // The launcher's C runtime ends each line with CR LF.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t space = line.find(' ');
        std::string key = line.substr(0, space);
        // Only the first space separates, so a value may contain spaces.
        std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        if (key == kResultCode)
            result->code = strtoul(value.c_str(), nullptr, 10);
        else if (key == kResultSeconds)
            result->seconds = atof(value.c_str());
        else if (key == kResultReset)
            result->reset = value == "1";
        else if (key == kResultEvent)
            result->event = value;
        else if (key == kResultService)
            result->service = value;
        else if (key == kResultError)
            result->error = value;
    }
}

// False means that the launcher has ended or the time is up; in the second case it is left
// running.
bool WaitForFile(const std::string &path)
{
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (Exists(path))
            return true;
        if (waitpid(session.launcher, nullptr, WNOHANG) == session.launcher) {
            // The process has been reaped, so FinishLauncher must not wait for this id again.
            session.launcher = -1;
            return false;
        }
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec > RunTimeout())
            return false;
        usleep(500);
    }
}

}  // namespace

void StartLauncher(void)
{
    int input[2];
    if (pipe2(input, O_CLOEXEC) != 0)
        Fail(std::string("cannot create a pipe: ") + strerror(errno));
    // Wine's own messages, and so the trace, go to the Unix standard error
    // that the program inherits from the launcher.
    session.launchDirectory = session.directory + "/launch-" + std::to_string(session.launches++);
    // The directory is new, so numbering starts again at 0.
    session.runs = 0;
    if (mkdir(session.launchDirectory.c_str(), 0700) != 0)
        Fail(session.launchDirectory + ": " + strerror(errno));
    // The paths stand in single quotes, so the session's directory must contain none.
    std::string command = "exec wine '" + session.directory + "/winlaunch.exe' '" +
                          WindowsPath(session.launchDirectory) + "' 2>>'" + session.directory +
                          "/trace.log'";
    int log = WineLog();
    session.launcher = StartWine({"script", "-qefc", command, "/dev/null"}, input[0], log, false);
    close(log);
    // The child has the read end; the write end stays open in the session.
    close(input[0]);
    session.launcherInput = input[1];
}

// Returns 0, with *result untouched, when no answer came. The number is used up either way, so a
// late answer cannot be taken for the next run's.
int Launch(const LaunchSpec &spec, LaunchResult *result)
{
    unsigned index = session.runs++;
    if (!WriteText(LaunchFile(KTQI_LAUNCH_SPEC_FILE, index), SpecText(spec)))
        Fail("cannot write the run's description");
    std::string answer = LaunchFile(KTQI_LAUNCH_RESULT_FILE, index), text;
    if (!WaitForFile(answer))
        return 0;
    ReadText(answer, &text);
    *result = LaunchResult();
    ParseResult(text, result);
    return 1;
}

void FinishLauncher(void)
{
    // Takes the number the next run's spec would have had.
    WriteText(LaunchFile(KTQI_LAUNCH_SPEC_FILE, session.runs), std::string(kSpecEnd) + "\n");
    if (session.launcher > 0) {
        WaitChild(session.launcher);
        session.launcher = -1;
    }
}
