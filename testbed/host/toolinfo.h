// --help and --version, alike in every tool of the test machine: either one
// before "--" prints on standard output (the usage text, or the line
// "NAME (ktqi) VERSION") and ends the tool with 0, whatever else the command
// line holds. KTQI_TOOL_VERSION comes from the build (the project's version).
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

inline void AnswerHelpOrVersion(int argc, char **argv, const char *name, const char *usage)
{
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; i++) {
        if (strcmp(argv[i], "--help") == 0) {
            fputs(usage, stdout);
            exit(0);
        }
        if (strcmp(argv[i], "--version") == 0) {
            printf("%s (ktqi) %s\n", name, KTQI_TOOL_VERSION);
            exit(0);
        }
    }
}
