// mkrom --check: what the utility would make of an image on a machine, found
// the way its /i flow finds it (file read with pieces, non-critical headers,
// ROM ID, boot-block sum), without running it. Every value is computed here
// from the machine's layout; nothing is written anywhere.
#ifndef KTQI_TESTBED_ROMCHECK_H
#define KTQI_TESTBED_ROMCHECK_H

#include <stdint.h>

#include <string>
#include <vector>

#include "testbed/host/machinedir.h"

// A "VRXNCBLK" header as the utility lists it: only the first of each
// 4096-byte chunk, at an offset that is a multiple of 8.
struct NonCriticalHeader {
    uint32_t offset;               // image offset of the header
    uint32_t size;                 // the u32 at header + 12
    std::vector<uint32_t> blocks;  // indices of the blocks whose first byte lies inside
};

// What one option set (/i, /i with /k, /i with /c) would do with the image.
struct Acceptance {
    int code;            // 0 when the flash passes would start, else the exit code
    std::string reason;  // the program's message, or what 0 would program
};

struct RomCheck {
    std::vector<std::string> files;  // the image and the pieces it continues into
    uint64_t fileBytes;              // what the utility would read, pieces together
    uint32_t readTo;                 // ROM position where reading would stop (romSize: all)
    std::string pieceProblem;        // empty, or why the pieces cannot be completed
    uint32_t romSize;
    uint32_t romBase;
    uint8_t flashRegion;  // FwRegion whose ROM ID discovery would read
    uint8_t imageRomId[8];
    uint8_t flashRomId[8];
    bool romIdMatches;  // first 5 bytes, as the utility compares them
    bool hasBootArea;
    uint32_t bootOffset;
    uint32_t bootLength;
    uint32_t bootSum;                        // 32-bit word sum, 0 when valid
    std::vector<NonCriticalHeader> headers;  // every header, also past the seventh
    std::vector<uint8_t> image;              // romSize bytes as the utility would hold them
    Acceptance update;                       // /i
    Acceptance nonCriticalOnly;              // /i /k
    Acceptance skipNonCritical;              // /i /c
};

// Reads image (and its further pieces) against the machine. Returns 1, or 0
// with a message when the image cannot be opened at all.
int CheckRomImage(const MachineDir *machine, const char *image, RomCheck *check,
                  std::string *error);

// The report, as text for a technician or as one JSON document.
void PrintRomCheck(const MachineDir *machine, const RomCheck &check, FILE *out);
void PrintRomCheckJson(const MachineDir *machine, const RomCheck &check, FILE *out);

#endif
