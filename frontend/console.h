// Everything the core prints goes through here; /q silences all of it.
#ifndef KTQI_CONSOLE_H
#define KTQI_CONSOLE_H

#include <stdarg.h>
#include <stdint.h>

#include "frontend/progress.h"

enum { kMessageBufferSize = 256 };

// Every error message is formatted here before PrintError prints it.
extern char messageBuffer[kMessageBufferSize];
extern uint32_t progressStart;

void ShowBanner(void);
void ShowUsage(void);
void PrintError(void);
void PrintMessage(const char *text);

// Formats into messageBuffer (bounded) and prints it as the error line.
void ReportError(const char *format, ...) __attribute__((format(printf, 1, 2)));
void ReportErrorV(const char *format, va_list args) __attribute__((format(printf, 1, 0)));

// Straight to standard output, also with /q: the few failure lines that a
// silent run must still show.
void PrintAlways(const char *format, ...) __attribute__((format(printf, 1, 2)));

void ShowProgress(uint32_t position, uint32_t total, const char *label);
void ProgressReadingFile(uint32_t position, uint32_t total);
void ProgressReadingFlash(uint32_t position, uint32_t total);
void ProgressWritingFlash(uint32_t position, uint32_t total);
void ProgressErasingFlash(uint32_t position, uint32_t total);
void ProgressVerifyingFlash(uint32_t position, uint32_t total);

#endif
