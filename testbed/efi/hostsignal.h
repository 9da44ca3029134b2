// Every event of the guest reaches the host on one channel, the emulator's
// debug console (port 0x402), in the order it happens, one line each and
// apart from the program's console output. An event of a run carries the
// run's number, which the startup script gives in the shell variable
// ktqirun:
//   "KTQI-RUN N"               the driver serves run N's copy to its program
//   "KTQI-REFUSED N MESSAGE"   the driver refused the copy; nothing ran
//   "KTQI-WAITKEY N"           the program waits for a key (the host then
//                              types the next key of the run's input)
//   "KTQI-SAVING N"            the driver starts writing the copy back: until
//                              the next event of N the copy is half written
//   "KTQI-SAVED N"             ... and has written it
//   "KTQI-SAVE-FAILED N MESSAGE"  ... and could not; the copy is broken
//   "KTQI-RESET N"             the program reset the machine, its copy saved
//   "KTQI-END N STATUS"        the program ended with STATUS, its copy saved
// and of a serving boot's control application:
//   "KTQI-RECEIVING"           it waits for efirun's next request (a boot's
//                              state can be kept from then on)
//   "KTQI-SENT S"              it wrote the answer to request S whole
#ifndef KTQI_TESTBED_EFI_HOSTSIGNAL_H
#define KTQI_TESTBED_EFI_HOSTSIGNAL_H

#include <stdint.h>

void SignalHost(const char *line);

// "KTQI-KIND RUN[ TEXT]" into line (size bytes); text may be null.
void FormatRunEvent(char *line, uint32_t size, const char *kind, const char *run, const char *text);

// Hooks the boot services' WaitForEvent so that every wait on the console's
// key event sends line while one is armed (null disarms).
void WatchKeyWaits(void);
void ArmKeyWaitSignal(const char *line);

#endif
