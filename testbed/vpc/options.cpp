// vpc --machine DIR [--wait] [--devmem strict|permissive] [--refuse WHAT]...
//     [--buffer-address ADDR]
//     [--pagemap-address ADDR] [--pagemap-change-after N]
//     [--pagemap-change-at-kpageflags] -- PROGRAM [ARGS...]
#include "testbed/vpc/options.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "testbed/host/toolinfo.h"

namespace {

// The communication buffer's page when none is given: above the firmware
// areas, well below 2 GB, so that a marker scan reaches it quickly.
const uint64_t kDefaultBufferAddress = 0x04000000u;
const uint64_t kOneMb = 0x100000u;
const uint64_t kFourGb = 0x100000000ull;

// Refuse prints this after its reason. The default of --buffer-address is written out in the text,
// so it has to change together with kDefaultBufferAddress.
const char kUsage[] = "usage: vpc --machine DIR [OPTIONS] -- PROGRAM [ARGS...]\n"
                      "  Runs a 32-bit x86 PROGRAM on the test machine in DIR: /dev/mem, port\n"
                      "  writes, the locked communication buffer, /proc/self/pagemap and the\n"
                      "  page flags of the buffer's frame are served by the machine's firmware\n"
                      "  model. The program runs with no capability, as a user of its own that\n"
                      "  owns only its working directory.\n"
                      "  --wait                wait while another run holds DIR (default: refuse)\n"
                      "  --devmem strict|permissive\n"
                      "                        strict (default): /dev/mem as distribution kernels\n"
                      "                        (STRICT_DEVMEM) serve it: RAM above 1 MB cannot be\n"
                      "                        read, written or mapped (EPERM), RAM below 640 KB\n"
                      "                        reads as zeros; permissive: all of physical\n"
                      "                        memory, as a kernel built without STRICT_DEVMEM\n"
                      "  --refuse devmem|iopl|mlock|pagemap|kpageflags|frames\n"
                      "                        make that call fail (repeatable); frames: the page\n"
                      "                        map names no frames, as without CAP_SYS_ADMIN\n"
                      "  --buffer-address ADDR physical page that holds the program's\n"
                      "                        communication buffer (default 0x4000000)\n"
                      "  --pagemap-address ADDR\n"
                      "                        /proc/self/pagemap names ADDR for that page\n"
                      "  --pagemap-change-after N\n"
                      "                        N port writes after the buffer's lock, it names\n"
                      "                        the neighbouring page instead\n"
                      "  --pagemap-change-at-kpageflags\n"
                      "                        it names the neighbouring page once the program\n"
                      "                        opens /proc/kpageflags\n"
                      "  --help, --version     this text, or vpc's version\n"
                      "  Exit status: the program's; 0 after a machine reset; 128+N when a\n"
                      "  signal N ended the program, or when SIGHUP, SIGINT, SIGQUIT or SIGTERM\n"
                      "  stopped vpc (nothing is saved then); 125 when vpc itself fails, DIR is\n"
                      "  in use or cannot be saved.\n";

// Takes a page address from lowest up to 0xFFFFF000 and leaves value alone on failure. Base 0 lets
// the prefix choose the notation: 0x4000000 and 67108864 are the same page. 0x1234 is refused, as
// it lies 0x234 bytes into its page.
int ParseAddress(const char *text, uint64_t lowest, uint64_t *value)
{
    char *end = nullptr;
    unsigned long long parsed = strtoull(text, &end, 0);
    // An empty text needs its own test, since strtoull makes it 0 with end at the terminator,
    // which would pass where lowest is 0. A number too large for strtoull comes back as its
    // maximum and fails the 4 GB limit.
    if (*text == '\0' || *end != '\0' || parsed < lowest || parsed >= kFourGb || parsed % 4096 != 0)
        return 0;
    *value = parsed;
    return 1;
}

// A count of 0 is refused, so a 0 in the options means that --pagemap-change-after was not given.
int ParseCount(const char *text, uint32_t *value)
{
    char *end = nullptr;
    unsigned long parsed = strtoul(text, &end, 10);
    // The first character must be 1 to 9, which shuts out the signs and leading spaces that
    // strtoul would accept, and leading zeros too: "12" passes, "-1", " 5" and "007" do not.
    if (*text < '1' || *text > '9' || *end != '\0' || parsed > UINT32_MAX)
        return 0;
    *value = (uint32_t)parsed;
    return 1;
}

// Adds the bit to those already set, so repeated --refuse options add up and naming one twice
// changes nothing. An unknown name leaves the mask as it was.
int ParseRefusal(const char *text, uint32_t *refusals)
{
    static const struct {
        const char *name;
        uint32_t bit;
    } names[] = {{"devmem", kRefuseDevMem},         {"iopl", kRefuseIopl},
                 {"mlock", kRefuseMlock},           {"pagemap", kRefusePagemap},
                 {"kpageflags", kRefuseKpageflags}, {"frames", kRefuseFrames}};
    for (const auto &entry : names) {
        if (strcmp(text, entry.name) == 0) {
            *refusals |= entry.bit;
            return 1;
        }
    }
    return 0;
}

// Returns 0 so that the parser can report and fail in one statement. A null value leaves out the
// colon and the argument, for complaints about something that is absent.
int Refuse(const char *what, const char *value)
{
    fprintf(stderr, "vpc: %s%s%s\n%s", what, value ? ": " : "", value ? value : "", kUsage);
    return 0;
}

}  // namespace

// Returns 1 with options filled, or 0 after the reason and the usage text went to standard error;
// options may then be half filled. The strings in options point into argv and are not copied.
int ParseVpcOptions(int argc, char **argv, VpcOptions *options)
{
    // The loop below knows neither --help nor --version and would refuse them as unknown, so they
    // are answered first.
    AnswerHelpOrVersion(argc, argv, "vpc", kUsage);
    // Clearing comes before the default address, which it would wipe out. It also sets the other
    // defaults: strict /dev/mem, no refusals, no waiting, and a null machineDir that shows the
    // option was missing.
    memset(options, 0, sizeof *options);
    options->bufferAddress = kDefaultBufferAddress;
    int i = 1;
    // Stops at the first "--", so the program's own arguments are never read as options of vpc.
    // With "vpc --machine d -- prog --wait", i ends at 3 and --wait goes to prog.
    for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
        const char *option = argv[i];
        if (strcmp(option, "--wait") == 0) {
            options->wait = true;
            continue;
        }
        if (strcmp(option, "--pagemap-change-at-kpageflags") == 0) {
            options->pagemapChangeAtKpageflags = true;
            continue;
        }
        // The options that take a value. A name added here also needs a branch below, or the
        // option and its value would be accepted without effect.
        static const char *const known[] = {"--machine",         "--devmem",
                                            "--refuse",          "--buffer-address",
                                            "--pagemap-address", "--pagemap-change-after"};
        bool isKnown = false;
        for (const char *name : known)
            isKnown = isKnown || strcmp(option, name) == 0;
        if (!isKnown)
            return Refuse("unknown option", option);
        // A "--" in the value's place counts as a missing value; taking it would swallow the
        // separator before the program.
        if (i + 1 >= argc || strcmp(argv[i + 1], "--") == 0)
            return Refuse("option needs a value", option);
        // Steps over the value, so that the loop's own increment lands on the next option.
        const char *value = argv[++i];
        if (strcmp(option, "--machine") == 0) {
            options->machineDir = value;
        } else if (strcmp(option, "--devmem") == 0) {
            if (strcmp(value, "strict") != 0 && strcmp(value, "permissive") != 0)
                return Refuse("--devmem is strict or permissive", value);
            // Each --devmem sets the flag anew, so the last one given wins. main installs the
            // /dev/mem filter only while it is false.
            options->permissiveDevMem = strcmp(value, "permissive") == 0;
        } else if (strcmp(option, "--refuse") == 0) {
            if (!ParseRefusal(value, &options->refusals))
                return Refuse("unknown --refuse value", value);
        } else if (strcmp(option, "--buffer-address") == 0) {
            // Below 1 MB lie the firmware's own areas, and the program takes
            // a buffer address of 0 for "no buffer".
            if (!ParseAddress(value, kOneMb, &options->bufferAddress))
                return Refuse("--buffer-address needs a page address from 1 MB to 4 GB", value);
        } else if (strcmp(option, "--pagemap-address") == 0) {
            // Unlike the buffer's address, this one may be 0 or lie below 1 MB.
            if (!ParseAddress(value, 0, &options->pagemapAddress))
                return Refuse("--pagemap-address needs a page address below 4 GB", value);
            // Since 0 is a valid address here, a separate flag has to tell a given 0 from an
            // option that was left out.
            options->pagemapOverride = true;
        } else if (strcmp(option, "--pagemap-change-after") == 0) {
            if (!ParseCount(value, &options->pagemapChangeAfter))
                return Refuse("--pagemap-change-after needs a count of port writes from 1", value);
        }
    }
    if (!options->machineDir)
        return Refuse("--machine DIR is required", nullptr);
    // Covers both cases: without any "--" i equals argc, and with "--" as the last argument i + 1
    // does.
    if (i + 1 >= argc)
        return Refuse("no program given after --", nullptr);
    options->program = argv[i + 1];
    // Starts at the program's name, as an argument vector does, and ends with the null pointer
    // that closes argv.
    options->programArgs = argv + i + 1;
    return 1;
}
