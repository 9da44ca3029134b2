// The ways out of the image: exit with a code, and a failed assertion.
#include <assert.h>
#include <stdio.h>
#include <stdlib.h>

#include "platform/efi/runtime/efienv.h"
#include "platform/efi/runtime/stream.h"

void exit(int code)
{
    CloseAllStreams();
    // The code becomes the image's status as the shell reports it.
    bootServices->Exit(imageHandle, (EFI_STATUS)(UINTN)(unsigned)code, 0, nullptr);
    // Exit does not come back; should a firmware return anyway, the image
    // must not run on past its end.
    for (;;)
        __asm__ volatile("" ::: "memory");
}

void AssertionFailed(const char *expression, const char *file, int line)
{
    fprintf(stderr, "assertion \"%s\" failed: file \"%s\", line %d\n", expression, file, line);
    exit(1);
}
