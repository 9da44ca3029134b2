// The program's bytes on the EFI console output.
#ifndef KTQI_EFI_CONSOLE_H
#define KTQI_EFI_CONSOLE_H

#include <stddef.h>

void WriteConsole(const char *data, size_t length);

#endif
