// String and memory functions of the EFI runtime.
#ifndef KTQI_EFI_STRING_H
#define KTQI_EFI_STRING_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// The regions must not overlap; memmove takes those that do.
void *memcpy(void *target, const void *source, size_t length);
void *memmove(void *target, const void *source, size_t length);
void *memset(void *target, int value, size_t length);
int memcmp(const void *left, const void *right, size_t length);
size_t strlen(const char *text);
int strcmp(const char *left, const char *right);
int strncmp(const char *left, const char *right, size_t length);
// Leaves target without a terminating zero when source has length or more characters; fills the
// rest with zeros when it is shorter.
char *strncpy(char *target, const char *source, size_t length);
char *strchr(const char *text, int character);

#ifdef __cplusplus
}
#endif

#endif
