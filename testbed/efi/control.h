// The private protocol through which the control application tells the test
// driver which machine directory to serve. The driver stays loaded for a
// whole boot, so one boot can run the program on many machines in turn.
#ifndef KTQI_TESTBED_EFI_CONTROL_H
#define KTQI_TESTBED_EFI_CONTROL_H

#include "testbed/efi/efiheaders.h"

#define KTQI_TESTBED_CONTROL_GUID \
    { 0x05a72870, 0x679a, 0x4d87, {0x88, 0x22, 0xd1, 0xd4, 0x12, 0x2e, 0x32, 0xf2} }

struct KtqiTestbedControl;

// directory: absolute path on the driver's own volume ("\runs\3"). Reads the
// machine there and lays out its firmware interface; on failure a one-line
// message goes into message (zero-terminated).
typedef EFI_STATUS (EFIAPI *KtqiLoadMachine)(KtqiTestbedControl *self, CHAR16 *directory,
                                             CHAR8 *message, UINTN messageSize);

// Writes what the run changed back into the machine directory and stops
// serving it.
typedef EFI_STATUS (EFIAPI *KtqiSaveMachine)(KtqiTestbedControl *self, CHAR8 *message,
                                             UINTN messageSize);

struct KtqiTestbedControl {
    KtqiLoadMachine loadMachine;
    KtqiSaveMachine saveMachine;
};

#endif
