// Dual-BIOS region selection, boot status, the diagnostic region switch and
// the DMI strings. The FlashRequest status byte carries the subfunction in
// and the result out; status 1 is the only failure.
#include "flash/services.h"

#include <stdio.h>
#include <string.h>

#include "flash/biosinfo.h"
#include "flash/flashifc.h"
#include "frontend/console.h"
#include "frontend/runconfig.h"

namespace {

// The services put a subfunction into the status byte of the request block, send one command and
// read the result from that same byte, so the subfunction must be stored before the send;
// GetBootStatus alone stores none. Data travel through the communication buffer shared with the
// block operations, so OpenFlashInterface must have succeeded first. ReportDmiStrings builds on
// these calls to read or set the DMI items requested in runConfig.
const uint8_t kSelectQuery = 0;
const uint8_t kSwitchPrimaryOrOut = 1;
const uint8_t kSwitchSecondaryOrIn = 0x11;

bool Succeeded(void)
{
    // A send refused by the backend is caught here too, because SendFlashCommand then stores
    // kStatusFailed itself.
    return flashInfo.request->status != kStatusFailed;
}

bool IsDmiItem(uint8_t item)
{
    // Other items must not reach the subfunction formulas: 17 would give 265, which the cast to a
    // byte turns into 9, the read of item 1.
    return item >= MachineTypeModel && item <= UniqueId;
}

uint8_t DmiGetSubfunction(uint8_t item)
{
    // Items 1 to 4 give 9, 25, 41 and 57; the set subfunction is one higher, so item 3 is read
    // with 41 and set with 42.
    return (uint8_t)((item - 1) * 16 + 9);
}

uint8_t DmiSetSubfunction(uint8_t item)
{
    return (uint8_t)((item - 1) * 16 + 10);
}

struct DmiReport {
    bool request;
    const char *value;
    uint8_t item;
    // readLine and setLine are snprintf formats with one %s each; the two failure lines are
    // printed as they stand.
    const char *readLine;
    const char *readFailedLine;
    const char *setLine;
    const char *setFailedLine;
};

void ReportDmiItem(const DmiReport &report)
{
    char line[kDmiFieldSize + 64];
    if (report.value[0] != '\0') {
        // The value shown is the one asked for, not read back.
        if (SetDmiString(report.item, report.value)) {
            snprintf(line, sizeof line, report.setLine, report.value);
            PrintMessage(line);
        } else {
            PrintMessage(report.setFailedLine);
        }
        return;
    }
    char text[kDmiFieldSize];
    if (GetDmiString(report.item, text)) {
        snprintf(line, sizeof line, report.readLine, text);
        PrintMessage(line);
    } else {
        PrintMessage(report.readFailedLine);
    }
}

}  // namespace

// The selection is stored even when the command fails, so it counts only if the return value is
// non-zero.
int GetFlashSelect(uint8_t *selection)
{
    flashInfo.request->status = kSelectQuery;
    SendFlashCommand(kCmdFlashSelect);
    *selection = commBuffer.data[0];
    return Succeeded();
}

int SetFlashSelect(uint8_t region)
{
    flashInfo.request->status =
        region == kRegionPrimary ? kSwitchPrimaryOrOut : kSwitchSecondaryOrIn;
    SendFlashCommand(kCmdFlashSelect);
    return Succeeded();
}

int GetBootStatus(uint8_t *booted)
{
    // status is not written first: it still holds the previous command's.
    SendFlashCommand(kCmdBootStatus);
    *booted = commBuffer.data[0];
    return Succeeded();
}

int SetDiagSelect(uint8_t value)
{
    // kDiagIn is 2 but goes out as 0x11, as does every value other than kDiagOut.
    flashInfo.request->status = value == kDiagOut ? kSwitchPrimaryOrOut : kSwitchSecondaryOrIn;
    SendFlashCommand(kCmdDiagSelect);
    return Succeeded();
}

int GetDmiString(uint8_t item, char *text)
{
    if (!IsDmiItem(item))
        return 0;
    flashInfo.request->status = DmiGetSubfunction(item);
    memset(commBuffer.data, 0, kDmiFieldSize);
    SendFlashCommand(kCmdDmiString);
    if (!Succeeded())
        return 0;
    // A firmware answer without a terminator is cut to fit the field.
    size_t length = 0;
    // Stopping at 127 leaves the last byte of the caller's 128-byte text for the terminator.
    while (length < kDmiFieldSize - 1 && commBuffer.data[length] != 0)
        length++;
    memcpy(text, commBuffer.data, length);
    text[length] = '\0';
    return 1;
}

int SetDmiString(uint8_t item, const char *text)
{
    if (!IsDmiItem(item))
        return 0;
    flashInfo.request->status = DmiSetSubfunction(item);
    // Clearing the field first terminates the string, of which at most 127 characters are copied,
    // and keeps an earlier command's bytes out of it.
    memset(commBuffer.data, 0, kDmiFieldSize);
    size_t length = strlen(text);
    if (length > kDmiFieldSize - 1)
        length = kDmiFieldSize - 1;
    memcpy(commBuffer.data, text, length);
    SendFlashCommand(kCmdDmiString);
    return Succeeded();
}

void ReportDmiStrings(void)
{
    const DmiReport reports[] = {
        {runConfig.machineTypeRequest, runConfig.machineTypeValue, MachineTypeModel,
         "Machine Type/Model is %s\n", "Machine Type/Model is unknown\n",
         "Machine Type/Model has been set to %s\n",
         "Setting of the Machine Type/Model has failed\n"},
        {runConfig.boxSerialRequest, runConfig.boxSerialValue, BoxSerialNumber,
         "Box Serial number is %s\n", "Box Serial number is unknown\n",
         "Box Serial number has been set to %s\n", "Setting of the Box Serial number has failed\n"},
        {runConfig.assetTagRequest, runConfig.assetTagValue, AssetTag, "Asset Tag is %s\n",
         "Asset Tag is unknown\n", "Asset Tag has been set to %s\n",
         "Setting of the Asset Tag has failed\n"},
        {runConfig.uniqueIdRequest, runConfig.uniqueIdValue, UniqueId, "Unique ID is %s\n",
         "Unique ID is unknown\n", "Unique ID has been set to %s\n",
         "Setting of the Unique ID has failed\n"},
    };
    // An item that fails prints its failure line and the loop goes on with the next.
    for (const DmiReport &report : reports) {
        if (report.request)
            ReportDmiItem(report);
    }
}
