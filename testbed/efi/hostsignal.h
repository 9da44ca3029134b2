// Signals to the host that runs the emulator, on the emulator's debug
// console (port 0x402), kept apart from the program's console output. One
// line each: "KTQI-WAITKEY" when the program starts waiting for a key (the
// host then types the next key of the run's input), "KTQI-RESET" when the
// program reset the machine, "KTQI-RECEIVING" when the control application
// starts waiting for efirun's next request (a boot's state can be kept from
// then on).
#ifndef KTQI_TESTBED_EFI_HOSTSIGNAL_H
#define KTQI_TESTBED_EFI_HOSTSIGNAL_H

void SignalHost(const char *line);

// Hooks the boot services' WaitForEvent so that every wait on the console's
// key event is signalled while armed is set.
void WatchKeyWaits(void);
void ArmKeyWaitSignal(bool armed);

#endif
