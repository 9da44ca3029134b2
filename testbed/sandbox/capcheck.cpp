/*
 * Parses the text of a Linux process status file and refuses it at the first line that shows
 * leftover privilege. Both public checks look up their lines through FieldValue and count a
 * missing line as a failure, not as a pass. On failure they return 0 with one sentence in error;
 * on success they leave error untouched. CheckDroppedPrivileges goes on to CheckNoRootIds only
 * when byTracer is set.
 */
#include "testbed/sandbox/capcheck.h"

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
        // The colon must follow the name directly, so a name that is just the beginning of a
        // longer field name does not match.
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

// Names one capability for the message, the first match in this order: bits 0x220000 hold
// CAP_SYS_RAWIO (bit 17) and CAP_SYS_ADMIN (bit 21) and give "CAP_SYS_RAWIO".
const char *CapabilityName(unsigned long long bits)
{
    if (bits & (1ull << CAP_SYS_RAWIO))
        return "CAP_SYS_RAWIO";
    if (bits & (1ull << CAP_SYS_BOOT))
        return "CAP_SYS_BOOT";
    if (bits & (1ull << CAP_SYS_PTRACE))
        return "CAP_SYS_PTRACE";
    if (bits & (1ull << CAP_SYS_ADMIN))
        return "CAP_SYS_ADMIN";
    return "capabilities";
}

// The four ids of a "Uid:" or "Gid:" line, or the ids of "Groups:": 1 when
// none of them is 0 (and, but for Groups, all four are there).
int NoneIsRoot(const char *value, bool isList)
{
    int count = 0;
    for (;;) {
        while (*value == ' ' || *value == '\t')
            value++;
        if (*value < '0' || *value > '9')
            break;
        char *end = nullptr;
        unsigned long id = strtoul(value, &end, 10);
        if (id == 0)
            return 0;
        count++;
        value = end;
    }
    // An empty "Groups:" line passes with count 0; a "Uid:" line passes with 1000 four times but
    // fails with only three ids.
    return isList || count == 4;
}

}  // namespace

int CheckDroppedPrivileges(const char *text, bool byTracer, char *error, size_t errorSize)
{
    static const char *const sets[] = {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"};
    for (const char *set : sets) {
        const char *value = FieldValue(text, set);
        char *end = nullptr;
        unsigned long long bits = value ? strtoull(value, &end, 16) : 0;
        // Zero is the passing value, so a field without digits, where strtoull leaves end at
        // value, must be told apart from a real 0.
        if (!value || end == value) {
            snprintf(error, errorSize, "the kernel does not report %s", set);
            return 0;
        }
        if (bits != 0) {
            snprintf(error, errorSize, "the program would keep %s in %s (%s: %016llx)",
                     CapabilityName(bits), set, set, bits);
            return 0;
        }
    }
    const char *noNewPrivs = FieldValue(text, "NoNewPrivs");
    if (!noNewPrivs || atoi(noNewPrivs) != 1) {
        snprintf(error, errorSize, "no_new_privs is not set for the program");
        return 0;
    }
    if (!byTracer)
        return 1;
    const char *seccomp = FieldValue(text, "Seccomp");
    if (!seccomp || atoi(seccomp) != 2) {
        snprintf(error, errorSize, "the program runs without its system call filter");
        return 0;
    }
    return CheckNoRootIds(text, error, errorSize);
}

int CheckNoRootIds(const char *text, char *error, size_t errorSize)
{
    static const char *const ids[] = {"Uid", "Gid", "Groups"};
    for (const char *name : ids) {
        const char *value = FieldValue(text, name);
        if (!value || !NoneIsRoot(value, strcmp(name, "Groups") == 0)) {
            int length = value ? (int)strcspn(value, "\n") : 0;
            snprintf(error, errorSize, "the program would run as root (%s: %.*s)", name, length,
                     value ? value : "");
            return 0;
        }
    }
    return 1;
}
