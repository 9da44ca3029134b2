// Port I/O for the test driver, which runs only inside the emulated machine:
// the chipset's PCI configuration ports and the emulator's debug console.
#ifndef KTQI_TESTBED_EFI_PORTIO_H
#define KTQI_TESTBED_EFI_PORTIO_H

#include <stdint.h>

inline void PortOutByte(uint16_t port, uint8_t value)
{
    __asm__ __volatile__("outb %0, %1" : : "a"(value), "Nd"(port));
}

inline void PortOutLong(uint16_t port, uint32_t value)
{
    __asm__ __volatile__("outl %0, %1" : : "a"(value), "Nd"(port));
}

inline uint8_t PortInByte(uint16_t port)
{
    uint8_t value;
    __asm__ __volatile__("inb %1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

#endif
