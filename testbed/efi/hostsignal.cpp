/*
 * Sends event lines to the host byte by byte through a port, and wraps the boot services'
 * WaitForEvent so that a wait on the console key is announced. WatchKeyWaits installs the wrapper
 * once; ArmKeyWaitSignal chooses the line it sends. The two share one static record.
 */
#include "testbed/efi/hostsignal.h"

#include "testbed/efi/efiheaders.h"
#include "testbed/efi/portio.h"
#include "testbed/firmware/fwtext.h"

namespace {

const uint16_t kDebugConsolePort = 0x402;

struct KeyWaitWatch {
    EFI_WAIT_FOR_EVENT original;
    const char *line;
};

KeyWaitWatch keyWaitWatch;

EFI_STATUS EFIAPI WaitForEventWatched(UINTN count, EFI_EVENT *events, UINTN *index)
{
    if (keyWaitWatch.line != nullptr && ST->ConIn != nullptr) {
        for (UINTN i = 0; i < count; i++) {
            if (events[i] == ST->ConIn->WaitForKey) {
                // Sent before the original call, which may block until the key arrives that the
                // host types on seeing this line.
                SignalHost(keyWaitWatch.line);
                break;
            }
        }
    }
    return keyWaitWatch.original(count, events, index);
}

}  // namespace

void SignalHost(const char *line)
{
    for (const char *p = line; *p != 0; p++) {
        PortOutByte(kDebugConsolePort, (uint8_t)*p);
    }
    PortOutByte(kDebugConsolePort, '\n');
}

void FormatRunEvent(char *line, uint32_t size, const char *kind, const char *run, const char *text)
{
    FwText event;
    FwTextStart(&event, line, size);
    FwTextString(&event, "KTQI-");
    FwTextString(&event, kind);
    FwTextChar(&event, ' ');
    FwTextString(&event, run);
    if (text != nullptr) {
        FwTextChar(&event, ' ');
        // One event is one line.
        for (const char *c = text; *c != 0; c++) {
            FwTextChar(&event, *c == '\n' || *c == '\r' ? ' ' : *c);
        }
    }
}

void WatchKeyWaits(void)
{
    // A second pass would save the wrapper as its own original, and every wait would recurse
    // without end.
    if (keyWaitWatch.original != nullptr) {
        return;
    }
    keyWaitWatch.original = BS->WaitForEvent;
    BS->WaitForEvent = WaitForEventWatched;
    // The table's checksum is defined over the header with this field zero.
    BS->Hdr.CRC32 = 0;
    UINT32 crc = 0;
    uefi_call_wrapper(BS->CalculateCrc32, 3, BS, BS->Hdr.HeaderSize, &crc);
    BS->Hdr.CRC32 = crc;
}

void ArmKeyWaitSignal(const char *line)
{
    // Only the pointer is kept, so the text must outlive the arming.
    keyWaitWatch.line = line;
}
