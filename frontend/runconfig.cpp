// The option parser: turns the command line into the run configuration.
// Arguments are handled strictly left to right; only the first two
// characters of an argument select the option.
#include "frontend/runconfig.h"

#include <stdlib.h>
#include <string.h>

#include "frontend/buildinfo.h"
#include "frontend/console.h"

namespace {

const size_t kMaxTextLength = kTextFieldSize - 1;
const size_t kMaxDmiArgument = 43;  // "/m:" and 40 characters

// Every run starts from these: no operation, no file names, no DMI values,
// the ROM ID checked and every non-critical block selected for /k.
constexpr RunConfig DefaultRunConfig(void)
{
    RunConfig config{};
    config.checkRomId = true;
    config.nonCriticalIndex = kNonCriticalAll;
    return config;
}

bool KeyIs(const char *key, const char *form)
{
    return strcmp(key, form) == 0;
}

bool KeyIs(const char *key, const char *form, const char *otherForm)
{
    return KeyIs(key, form) || KeyIs(key, otherForm);
}

// The option key: the argument's first two characters, fewer if it is
// shorter; the Windows build folds A to Z to lower case.
void FormKey(const char *argument, char key[3])
{
    size_t n = 0;
    while (n < 2 && argument[n] != '\0') {
        char c = argument[n];
        if (KTQI_FOLD_OPTION_CASE && c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
        key[n++] = c;
    }
    key[n] = '\0';
}

// The text fields hold 127 characters; a longer value is refused, never cut,
// so that a run never acts on a name other than the one typed.
bool FitsTextField(const char *text)
{
    return strlen(text) <= kMaxTextLength;
}

void StoreText(char *field, const char *text)
{
    strncpy(field, text, kTextFieldSize - 1);
    field[kTextFieldSize - 1] = '\0';
}

bool CheckFileNameSeparator(const char *text)
{
    if (text[0] == ':')
        return true;
    ReportError("Filename information is incorrect");
    return false;
}

// /s and /i: a file name after a colon. Returns true when the name was
// taken into field.
bool TakeFileName(const char *argument, const char *missingMessage, char *field)
{
    if (strlen(argument) <= 3) {
        ReportError("%s", missingMessage);
        return false;
    }
    if (!CheckFileNameSeparator(argument + 2))
        return false;
    if (!FitsTextField(argument + 3)) {
        ReportError("Filename information is too long");
        return false;
    }
    StoreText(field, argument + 3);
    return true;
}

// /m, /b and /a: either the bare option or ':' and at most 40 characters.
bool TakeDmiValue(const char *argument, char *field)
{
    size_t length = strlen(argument);
    if (length <= 2)
        return true;
    if (argument[2] != ':' || length > kMaxDmiArgument)
        return false;
    StoreText(field, argument + 3);
    return true;
}

// Every parse starts from the defaults, except for the /k number and the /s
// and /i names, which the last parse left: each run parses once, so only a
// second parse could tell.
void ResetRunConfig(void)
{
    RunConfig reset = DefaultRunConfig();
    reset.nonCriticalIndex = runConfig.nonCriticalIndex;
    memcpy(reset.saveFileName, runConfig.saveFileName, sizeof reset.saveFileName);
    memcpy(reset.romFileName, runConfig.romFileName, sizeof reset.romFileName);
    runConfig = reset;
}

}  // namespace

// Constant-initialised, so that the defaults hold also before ParseOptions.
RunConfig runConfig = DefaultRunConfig();

bool ParseOptions(int argc, char **argv)
{
    if (argc < 2)
        return false;
    ResetRunConfig();

    for (int i = 1; i < argc; i++) {
        const char *argument = argv[i];
        size_t length = strlen(argument);
        char key[3];
        FormKey(argument, key);

        if (KeyIs(key, "/q")) {
            runConfig.quiet = true;
        } else if (KeyIs(key, "/s", "/S")) {
            if (!runConfig.cancelFlash &&
                TakeFileName(argument, "Filename information is not present for \"/s\" option",
                             runConfig.saveFileName))
                runConfig.saveRom = true;
        } else if (KeyIs(key, "/i", "/I")) {
            if (!runConfig.cancelFlash &&
                TakeFileName(argument, "Filename information is not present for \"/i\" option",
                             runConfig.romFileName))
                runConfig.updateRom = true;
        } else if (KeyIs(key, "/x", "/X")) {
            runConfig.checkRomId = false;
        } else if (KeyIs(key, "/e", "/E")) {
            // The value starts at the 4th character whatever the 3rd is.
            if (length > 2) {
                const char *value = length > 3 ? argument + 3 : "";
                if (!FitsTextField(value)) {
                    ReportError("Invalid Unique ID.");
                    continue;
                }
                StoreText(runConfig.uniqueIdValue, value);
            }
            runConfig.uniqueIdRequest = true;
        } else if (KeyIs(key, "/h")) {
            runConfig.showHelp = true;
        } else if (KeyIs(key, "/k")) {
            runConfig.nonCriticalOnly = true;
            if (length > 2)
                runConfig.nonCriticalIndex = (uint8_t)atoi(argument + 2);
        } else if (KeyIs(key, "/c")) {
            runConfig.skipNonCritical = true;
        } else if (KeyIs(key, "/d", "/D")) {
            if (runConfig.cancelFlash)
                continue;
            if (length <= 3) {
                runConfig.diagFileName[0] = '\0';
                runConfig.diagUpdate = true;
            } else if (CheckFileNameSeparator(argument + 2)) {
                if (!FitsTextField(argument + 3)) {
                    ReportError("Filename information is too long");
                    continue;
                }
                StoreText(runConfig.diagFileName, argument + 3);
                runConfig.diagUpdate = true;
            }
        } else if (KeyIs(key, "/m", "/M")) {
            if (TakeDmiValue(argument, runConfig.machineTypeValue))
                runConfig.machineTypeRequest = true;
            else
                ReportError("Invalid Machine Type/Model.");
        } else if (KeyIs(key, "/b", "/B")) {
            if (!TakeDmiValue(argument, runConfig.boxSerialValue)) {
                ReportError("Invalid Box Serial number.");
                return false;
            }
            runConfig.boxSerialRequest = true;
        } else if (KeyIs(key, "/a", "/A")) {
            if (TakeDmiValue(argument, runConfig.assetTagValue))
                runConfig.assetTagRequest = true;
            else
                ReportError("Invalid Asset Tag.");
        } else if (KeyIs(key, "/2")) {
            if (!runConfig.cancelFlash)
                runConfig.backupPrimary = true;
        } else if (KeyIs(key, "/1")) {
            // Accepted for compatibility; it selects nothing.
        } else if (KeyIs(key, "/N", "/n")) {
            runConfig.cancelFlash = true;
            runConfig.saveRom = false;
            runConfig.updateRom = false;
            runConfig.diagUpdate = false;
            runConfig.backupPrimary = false;
        } else if (KeyIs(key, "/R", "/r")) {
            runConfig.reboot = true;
        } else {
            // The rest of the line is not trusted: no DMI string is read or
            // set, while the flash operations parsed so far still run.
            ReportError("Invalid argument");
            runConfig.machineTypeRequest = false;
            runConfig.boxSerialRequest = false;
            runConfig.assetTagRequest = false;
            runConfig.uniqueIdRequest = false;
            return true;
        }
    }
    return true;
}
