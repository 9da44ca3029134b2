// The run configuration: what one invocation is to do. Filled once by
// ParseOptions, read-only afterwards.
#ifndef KTQI_RUNCONFIG_H
#define KTQI_RUNCONFIG_H

#include <stdint.h>

enum {
    kTextFieldSize = 128,  // 127 characters and the terminator
    kNonCriticalAll = 7    // nonCriticalIndex that selects every entry
};

struct RunConfig {
    bool quiet;
    bool showHelp;
    bool saveRom;
    bool updateRom;
    bool diagUpdate;
    bool backupPrimary;
    bool cancelFlash;
    bool reboot;
    bool checkRomId;
    bool nonCriticalOnly;
    bool skipNonCritical;
    bool machineTypeRequest;
    bool boxSerialRequest;
    bool assetTagRequest;
    bool uniqueIdRequest;
    uint8_t nonCriticalIndex;
    char saveFileName[kTextFieldSize];
    char romFileName[kTextFieldSize];
    char diagFileName[kTextFieldSize];
    char machineTypeValue[kTextFieldSize];
    char boxSerialValue[kTextFieldSize];
    char assetTagValue[kTextFieldSize];
    char uniqueIdValue[kTextFieldSize];
};

extern RunConfig runConfig;

bool ParseOptions(int argc, char **argv);

#endif
