/*
 * Turns JSON lists of runs into Items, carries them out one by one and gives back a JSON list of
 * results. RunBatch takes one list from a file, Serve one from each input line; both pass through
 * ParseItems and RunItems, between StartSession and FinishSession. A whole list is parsed before
 * its first run starts, so a malformed entry ends the program with none of that list's runs done.
 */
#include "testbed/winrun/batch.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "testbed/host/json.h"
#include "testbed/winrun/files.h"
#include "testbed/winrun/run.h"

namespace {

// The source is the spec's path or "standard input". Callers depend on this not returning: they go
// on to use the value they have just tested.
[[noreturn]] void Refuse(const std::string &source, const std::string &what)
{
    Fail(source + ": " + what);
}

std::string Text(const std::string &source, const std::string &field, const JsonValue &value)
{
    if (value.kind != JsonValue::kText)
        Refuse(source, "\"" + field + "\" must be a text");
    return value.text;
}

// Fields may come in any order. Those not handled here go to ParseItemOption, which takes a name
// and a text.
Item ParseItem(const std::string &source, const JsonValue &run)
{
    if (run.kind != JsonValue::kObject)
        Refuse(source, "a run must be an object");
    Item item;
    bool hasMachine = false, hasArgs = false;
    for (const auto &member : run.members) {
        const std::string &field = member.first;
        const JsonValue &value = member.second;
        if (field == "machine") {
            item.machine = Absolute(Text(source, field, value));
            hasMachine = true;
        } else if (field == "args") {
            if (value.kind != JsonValue::kList || value.items.empty())
                Refuse(source, "\"args\" must be a list of texts, the program first");
            // Should the object carry "args" twice, the later list replaces the earlier one.
            item.args.clear();
            for (const JsonValue &arg : value.items)
                item.args.push_back(Text(source, field, arg));
            // The first text moves out of the list: ["a.exe", "-x"] gives program "a.exe" and the
            // single argument "-x".
            item.program = item.args[0];
            item.args.erase(item.args.begin());
            hasArgs = true;
        } else if (field == "stdin") {
            item.keys = value.kind == JsonValue::kNull ? "" : Text(source, field, value);
        } else if (field == "driver" && value.kind == JsonValue::kBool) {
            // Only true and false are handled here; a text falls through to ParseItemOption.
            item.driver = value.truth ? "" : "none";
        } else if ((field == "trace" || field == "wait") && value.kind == JsonValue::kBool) {
            // false passes nothing on and leaves the Item as it was.
            if (value.truth)
                ParseItemOption(&item, field, "");
        } else if (field == "trace" || field == "wait") {
            // This branch has to precede the general one, which would accept a text for these two
            // fields.
            Refuse(source, "\"" + field + "\" must be true or false");
        } else if (!ParseItemOption(&item, field, Text(source, field, value))) {
            Refuse(source, "unknown field or value \"" + field + "\": " + value.text);
        }
    }
    if (!hasMachine || !hasArgs)
        Refuse(source, "a run needs \"machine\" and \"args\"");
    return item;
}

std::vector<Item> ParseItems(const std::string &source, const std::string &text)
{
    JsonValue runs;
    std::string error;
    if (!ParseJson(text, &runs, &error))
        Refuse(source, error);
    if (runs.kind != JsonValue::kList)
        Refuse(source, "the runs must be a list");
    std::vector<Item> items;
    for (const JsonValue &run : runs.items)
        items.push_back(ParseItem(source, run));
    return items;
}

std::string ResultObject(const Outcome &outcome)
{
    char seconds[32];
    snprintf(seconds, sizeof seconds, "%.6f", outcome.seconds);
    return "{\"stdout\": " + JsonText(outcome.stdoutText) +
           ", \"stderr\": " + JsonText(outcome.stderrText) +
           ", \"code\": " + std::to_string(outcome.code) + ", \"seconds\": " + seconds +
           ", \"reset\": " + (outcome.reset ? "true" : "false") +
           ", \"event\": " + JsonText(outcome.event) +
           ", \"service\": " + JsonText(outcome.service) +
           ", \"requests\": " + JsonText(outcome.requests) +
           ", \"trace\": " + JsonText(outcome.trace) + "}";
}

// The runs one after another, each machine directory locked for its run
// only; their results as one list.
std::string RunItems(const std::vector<Item> &items)
{
    std::string results = "[";
    for (const Item &item : items) {
        Outcome outcome;
        MachineDir machine;
        // When the machine cannot be loaded, the outcome filled in by that call is reported
        // instead, so results keep the number and order of the runs.
        if (LoadItemMachine(item, &machine, &outcome))
            outcome = RunItem(item, &machine);
        // A size above 1 means that something follows the opening bracket, so a comma is due.
        results += (results.size() > 1 ? ", " : "") + ResultObject(outcome);
    }
    return results + "]";
}

}  // namespace

int RunBatch(const std::string &specPath, const std::string &resultsPath, bool wait)
{
    std::string text;
    if (!ReadText(specPath, &text))
        Fail(specPath + ": " + strerror(errno));
    // Parsed before the session starts, so a bad list costs no session.
    std::vector<Item> items = ParseItems(specPath, text);
    // The batch-wide flag can only switch waiting on; a run that asked for it keeps it.
    for (Item &item : items)
        item.wait = item.wait || wait;
    StartSession();
    std::string results = RunItems(items);
    if (!WriteText(resultsPath, results + "\n"))
        Fail(resultsPath + ": " + strerror(errno));
    FinishSession();
    return 0;
}

// A test process keeps one Wine session for all its runs: each batch is
// chosen once the one before it has been answered.
int Serve(void)
{
    StartSession();
    std::string line;
    for (;;) {
        line.clear();
        // An int, so that EOF stays distinct from the byte 0xFF.
        int c;
        while ((c = getchar()) != EOF && c != '\n')
            line += (char)c;
        // A last line without a newline is still answered; the next round then finds the line
        // empty and ends.
        if (line.empty() && c == EOF)
            break;
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        std::string results = RunItems(ParseItems("standard input", line));
        results += "\n";
        fwrite(results.data(), 1, results.size(), stdout);
        // The other side may wait for this answer before sending its next list, so it must not
        // stay in the buffer.
        fflush(stdout);
    }
    FinishSession();
    return 0;
}
