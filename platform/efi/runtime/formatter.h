// The formatting engine behind the printf family of the EFI runtime.
#ifndef KTQI_EFI_FORMATTER_H
#define KTQI_EFI_FORMATTER_H

#include <stdarg.h>

typedef void (*FormatSink)(void *context, char c);

// Formats like printf and hands every resulting character to sink; returns
// their number. Conversions: d i u x X o c s p %, with the flags - 0 + blank,
// a width and a precision (either may be *), and the sizes hh h l ll z.
int FormatText(FormatSink sink, void *context, const char *format, va_list args);

#endif
