// The physical-memory device that the memory manager holds open for the
// windows and for the communication buffer's lookup.
#ifndef KTQI_LINUX_PHYSMEM_H
#define KTQI_LINUX_PHYSMEM_H

// File descriptor of the open device, or -1 while it is closed.
int PhysMemDescriptor(void);

#endif
