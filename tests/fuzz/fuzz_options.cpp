// The option parser on any command line: whatever it accepts leaves every
// text field terminated inside its buffer.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "frontend/runconfig.h"

namespace {

const RunConfig kDefaults = runConfig;
enum { kMaxArguments = 24, kMaxLine = 4096 };

}  // namespace

// Arguments are the input split at NUL bytes, behind a program name.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size >= kMaxLine)
        return 0;
    static char line[kMaxLine + 1];
    memcpy(line, data, size);
    line[size] = '\0';
    char program[] = "ktqilnx";
    char *argv[kMaxArguments + 2] = {program};
    int argc = 1;
    for (size_t start = 0; start <= size && argc <= kMaxArguments; argc++) {
        argv[argc] = line + start;
        start += strlen(line + start) + 1;
    }
    argv[argc] = nullptr;

    runConfig = kDefaults;
    if (ParseOptions(argc, argv)) {
        const char *fields[] = {runConfig.saveFileName,   runConfig.romFileName,
                                runConfig.diagFileName,   runConfig.machineTypeValue,
                                runConfig.boxSerialValue, runConfig.assetTagValue,
                                runConfig.uniqueIdValue};
        for (const char *field : fields)
            if (strnlen(field, kTextFieldSize) == kTextFieldSize)
                __builtin_trap();
    }
    return 0;
}
