// The hardware access operations that the shared core needs from a platform
// backend. Each deliverable links exactly one backend that defines all of
// them; the binding is fixed at build time.
#ifndef KTQI_HWACCESS_H
#define KTQI_HWACCESS_H

#include <stdint.h>
#include <stdio.h>

// Fallible operations return 1 for success and 0 for failure; pointers are
// null on failure. Physical addresses are 32-bit.
//
// Every operation returns to the core, with these exceptions, which end the
// run themselves: the Windows RebootSystem, through ExitProgram with its own
// code when the system refuses the restart; and in the EFI build MemAlloc
// and AllocPhysMem, which end the image at once, without shutdown, when the
// memory manager's table of allocations is full.
int LoadDriver(void);
int UnloadDriver(void);
int InitMemoryManager(void);
int CloseMemoryManager(void);
void *MapPhysMem(uint32_t address, uint32_t length);
int UnmapPhysMem(void *pointer, uint32_t length);
int AllocPhysMem(uint32_t size, uint32_t *address, void **pointer);
int FreePhysMem(uint32_t address, uint32_t size);
void *MemAlloc(uint32_t size);
int MemFree(void *pointer);
// 0 when the backend did not write the byte because the channel is no
// longer safe (the Linux backend: the communication buffer has left its
// page); the core then sends no further command.
int OutPortByte(uint16_t port, uint8_t value);
// Waits for one key. Returns 0 or more once a key came, whichever it was,
// and a negative value when none can come any more (the end of a key file
// or pipe, a read error). The piece reader asks for the next disk, waits,
// then looks for the piece; after a negative value it gives up when the
// piece is missing instead of asking again for ever.
int WaitKey(void);
void RebootSystem(void);
// Writes out what the stream buffers and forces the file's data onto its
// storage, so that it survives a power cut; 0 when either fails. A file
// that has no storage of its own (a device, a pipe) needs only the first.
int FlushFileToDisk(FILE *file);

// Platform steps of the main sequence that are not hardware operations of
// their own: PrepareHardwareAccess runs right after the help check (the Linux
// backend raises the I/O privilege level there), FinishHardwareAccess is the
// very last step of shutdown (the Linux backend drops it again). Backends that
// have nothing to do there define them empty.
void PrepareHardwareAccess(void);
void FinishHardwareAccess(void);

#endif
