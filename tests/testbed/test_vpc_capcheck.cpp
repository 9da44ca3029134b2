// vpc's last word before a program runs: the kernel's status lines of the
// child decide, whatever the child's own checks said.
#include <gtest/gtest.h>

#include <string>

#include "testbed/sandbox/capcheck.h"

namespace {

struct Field {
    const char *name;
    const char *value;  // null: the line is missing
};

// A status file in the kernel's layout with every check passing, as vpc
// reads it at the exec stop; fields override or drop lines.
std::string Status(std::initializer_list<Field> fields)
{
    Field lines[] = {{"Name", "ktqilnx"},
                     {"Uid", "2130725012\t2130725012\t2130725012\t2130725012"},
                     {"Gid", "2130725012\t2130725012\t2130725012\t2130725012"},
                     {"Groups", ""},
                     {"NStgid", "4242"},
                     {"CapInh", "0000000000000000"},
                     {"CapPrm", "0000000000000000"},
                     {"CapEff", "0000000000000000"},
                     {"CapBnd", "0000000000000000"},
                     {"CapAmb", "0000000000000000"},
                     {"NoNewPrivs", "1"},
                     {"Seccomp", "2"}};
    std::string text;
    for (Field &line : lines) {
        for (const Field &field : fields)
            if (std::string(field.name) == line.name)
                line.value = field.value;
        if (line.value)
            text += std::string(line.name) + ":\t" + line.value + "\n";
    }
    return text;
}

struct Verdict {
    int ok;
    std::string error;
};

Verdict Check(const std::string &text, bool byTracer)
{
    char error[192] = "";
    int ok = CheckDroppedPrivileges(text.c_str(), byTracer, error, sizeof error);
    return {ok, error};
}

TEST(VpcCapCheck, PassesAProgramWithNothing)
{
    EXPECT_EQ(Check(Status({}), true).ok, 1);
    // Inside its user namespace the child reads its own ids as root.
    EXPECT_EQ(Check(Status({{"Uid", "0\t0\t0\t0"}, {"Seccomp", "0"}}), false).ok, 1);
}

TEST(VpcCapCheck, RefusesWhatTheKernelStillShows)
{
    struct Case {
        Field field;
        bool byTracer;
        const char *error;
    } cases[] = {
        {{"CapBnd", "000001ffffffffff"},
         false,
         "the program would keep CAP_SYS_RAWIO in CapBnd (CapBnd: 000001ffffffffff)"},
        {{"CapPrm", "0000000000400000"},
         false,
         "the program would keep CAP_SYS_BOOT in CapPrm (CapPrm: 0000000000400000)"},
        {{"CapEff", "0000000000080000"},
         true,
         "the program would keep CAP_SYS_PTRACE in CapEff (CapEff: 0000000000080000)"},
        {{"CapAmb", "0000000000001000"},
         true,
         "the program would keep capabilities in CapAmb (CapAmb: 0000000000001000)"},
        {{"CapInh", "0000000000200000"},
         true,
         "the program would keep CAP_SYS_ADMIN in CapInh (CapInh: 0000000000200000)"},
        {{"CapAmb", nullptr}, false, "the kernel does not report CapAmb"},
        {{"CapEff", "none"}, true, "the kernel does not report CapEff"},
        {{"NoNewPrivs", "0"}, false, "no_new_privs is not set for the program"},
        {{"NoNewPrivs", nullptr}, true, "no_new_privs is not set for the program"},
        {{"Seccomp", "0"}, true, "the program runs without its system call filter"},
        {{"Uid", "0\t0\t0\t0"}, true, "the program would run as root (Uid: 0\t0\t0\t0)"},
        // A saved or file-system id of root is root all the same.
        {{"Uid", "1000\t1000\t0\t1000"},
         true,
         "the program would run as root (Uid: 1000\t1000\t0\t1000)"},
        {{"Gid", "1000\t1000\t1000\t0"},
         true,
         "the program would run as root (Gid: 1000\t1000\t1000\t0)"},
        {{"Gid", "1000\t1000\t1000"},
         true,
         "the program would run as root (Gid: 1000\t1000\t1000)"},
        {{"Groups", "27 0"}, true, "the program would run as root (Groups: 27 0)"},
        {{"Uid", nullptr}, true, "the program would run as root (Uid: )"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        Verdict verdict = Check(Status({c.field}), c.byTracer);
        EXPECT_EQ(verdict.ok, 0);
        EXPECT_EQ(verdict.error, c.error);
    }
}

}  // namespace
