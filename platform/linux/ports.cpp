// Port writes under I/O privilege level 3, refused once the communication
// buffer has left its page, and the driver steps, which on Linux only check
// that the privilege was granted.
#include <stdio.h>
#include <sys/io.h>
#include <unistd.h>

#include "hwaccess/hwaccess.h"
#include "platform/linux/commbuf.h"

namespace {

// A port write without the privilege ends the process with a fault, so the
// result of iopl(3) decides whether LoadDriver lets the run reach a port.
bool ioPrivilege;

void WritePort(uint16_t port, uint8_t value)
{
    // The firmware answers inside the port write and changes the request
    // block and the buffer meanwhile, so no memory access may be moved
    // across it.
    __asm__ __volatile__("outb %0, %1" : : "a"(value), "Nd"(port) : "memory");
}

}  // namespace

void PrepareHardwareAccess(void)
{
    ioPrivilege = iopl(3) == 0;
}

void FinishHardwareAccess(void)
{
    if (ioPrivilege)
        iopl(0);
    ioPrivilege = false;
}

int LoadDriver(void)
{
    if (!ioPrivilege) {
        printf(" error getting I/O privilege level!\n");
        return 0;
    }
    return 1;
}

int UnloadDriver(void)
{
    return 1;
}

int OutPortByte(uint16_t port, uint8_t value)
{
    if (!ioPrivilege)
        return 0;
    // Every command may make the firmware read or write the buffer at the
    // address it was given; a refused write tells the core that the
    // command did not go out.
    if (!CommBufferInPlace())
        return 0;
    WritePort(port, value);
    return 1;
}

void RebootSystem(void)
{
    sync();
    // The keyboard controller's command to pulse the reset line; it has
    // nothing to do with the buffer.
    if (ioPrivilege)
        WritePort(0x64, 0xFE);
}
