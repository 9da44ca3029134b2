/*
 * Looks fields up by name in the status text and stops at the first that breaks the rule, so error
 * holds one reason. Capability sets are read as hexadecimal masks, the two flags as decimal
 * numbers. A missing field counts as a failure, except Seccomp when needSeccomp is false.
 */
#include "testbed/vpc/capcheck.h"

#include <linux/capability.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// The value of "name:\t..." at the start of a line, or null.
const char *FieldValue(const char *text, const char *name)
{
    size_t length = strlen(name);
    const char *line = text;
    while (line) {
        // The colon must follow at once: a search for "Seccomp" passes over a "Seccomp_filters:"
        // line.
        if (strncmp(line, name, length) == 0 && line[length] == ':') {
            const char *value = line + length + 1;
            while (*value == '\t' || *value == ' ')
                value++;
            return value;
        }
        line = strchr(line, '\n');
        if (line)
            line++;
    }
    return nullptr;
}

} // namespace

int CheckDroppedPrivileges(const char *text, bool needSeccomp, char *error, size_t errorSize)
{
    static const char *const sets[] = {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"};
    // Bits 17 and 22, together 0x420000; a set fails when it has either bit, whatever else it
    // holds.
    const unsigned long long forbidden =
        (1ull << CAP_SYS_RAWIO) | (1ull << CAP_SYS_BOOT);
    for (const char *set : sets) {
        const char *value = FieldValue(text, set);
        char *end = nullptr;
        unsigned long long bits = value ? strtoull(value, &end, 16) : 0;
        // Without the end test a field with no hexadecimal digits would read as 0 and pass as an
        // empty set.
        if (!value || end == value) {
            snprintf(error, errorSize, "the kernel does not report %s", set);
            return 0;
        }
        if (bits & forbidden) {
            snprintf(error, errorSize, "the program would keep %s in %s (%s: %016llx)",
                     (bits & (1ull << CAP_SYS_RAWIO)) ? "CAP_SYS_RAWIO" : "CAP_SYS_BOOT", set,
                     set, bits);
            return 0;
        }
    }
    const char *noNewPrivs = FieldValue(text, "NoNewPrivs");
    if (!noNewPrivs || atoi(noNewPrivs) != 1) {
        snprintf(error, errorSize, "no_new_privs is not set for the program");
        return 0;
    }
    const char *seccomp = FieldValue(text, "Seccomp");
    if (needSeccomp && (!seccomp || atoi(seccomp) != 2)) {
        snprintf(error, errorSize, "the program runs without its system call filter");
        return 0;
    }
    return 1;
}
