// The few general utilities of the EFI runtime.
#ifndef KTQI_EFI_STDLIB_H
#define KTQI_EFI_STDLIB_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define EXIT_SUCCESS 0
#define EXIT_FAILURE 1

int atoi(const char *text);
// Flushes and closes every stream and ends the image with code as its status.
void exit(int code) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif

#endif
