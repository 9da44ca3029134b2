// The exchange disk: a raw disk without a file system through which efirun
// hands a running boot one run's files and takes back what the run left,
// so that one boot serves many runs. The host writes only while the guest
// waits in ReceiveFiles, and reads only after SendFiles ended, so neither
// side ever sees a half-written message; the FAT volume stays the guest's
// alone while it is mounted.
//
// A message, from block 0 (little-endian):
//   0   "KTQIXCHG"
//   8   kind: 1 request (host), 2 answer (guest), 3 request taken (guest)
//   12  sequence number of the run, copied from request to answer
//   16  entry count
//   20  message length in bytes, all of it
//   512 the entries, 320 bytes each: path (ASCII, '\'-separated, zero-
//       terminated, 304 bytes; a '\' at its end names a directory),
//       data offset and size (4 bytes each), zero
//   then each entry's data at a 512-byte aligned offset
#ifndef KTQI_TESTBED_EFI_EXCHANGE_H
#define KTQI_TESTBED_EFI_EXCHANGE_H

#include "testbed/efi/efiheaders.h"

// Waits for the next request and writes its files onto the volume, paths
// from its root. 1 on success, else 0 with a one-line message.
int ReceiveFiles(EFI_FILE_HANDLE root, char *error, UINTN errorSize);

// Answers the request taken last with every file under directory (an
// absolute path on the volume), paths relative to it. 1 on success, else 0
// with a one-line message.
int SendFiles(EFI_FILE_HANDLE root, const CHAR16 *directory, char *error, UINTN errorSize);

#endif
