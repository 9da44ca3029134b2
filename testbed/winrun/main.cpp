// winrun: runs the unmodified Windows program under Wine on test machine
// directories, with the test driver vrxfldrv.sys serving the machine's
// firmware model (see README.md). This file is its command line.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "testbed/host/toolinfo.h"
#include "testbed/winrun/batch.h"
#include "testbed/winrun/files.h"
#include "testbed/winrun/run.h"
#include "testbed/winrun/session.h"

namespace {

const char kUsage[] =
    "usage: winrun --machine DIR [--wait] [--windows nt4|2000|xp|7|98] [--service left|stuck]\n"
    "              [--event ctrlc|ctrlbreak|kill:CMD:N] [--driver FILE|none]\n"
    "              [--trace FILE] [--requests FILE] -- PROGRAM [ARGS...]\n"
    "       winrun --batch SPEC.json --results RESULTS.json [--wait]\n"
    "       winrun --serve\n"
    "       winrun --help | --version\n";

[[noreturn]] void Usage(void)
{
    fputs(kUsage, stderr);
    exit(kWinrunFailure);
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
        else if (option.compare(0, 2, "--") != 0 ||
                 !ParseItemOption(&item, option.substr(2), value))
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
        FinishSession();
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

}  // namespace

int main(int argc, char **argv)
{
    AnswerHelpOrVersion(argc, argv, "winrun", kUsage);
    SaveCallerSignals(&session.caller);
    bool batch = (argc == 5 || argc == 6) && strcmp(argv[1], "--batch") == 0 &&
                 strcmp(argv[3], "--results") == 0;
    if (batch && (argc == 5 || strcmp(argv[5], "--wait") == 0))
        return RunBatch(argv[2], argv[4], argc == 6);
    if (argc == 2 && strcmp(argv[1], "--serve") == 0)
        return Serve();
    return RunOne(argc, argv);
}
