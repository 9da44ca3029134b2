// Console output: banner, usage text, error line, plain messages and the
// one-line progress display. Every print is silenced by /q and reaches the
// console before the call returns.
#include "frontend/console.h"

#include <stdarg.h>
#include <stdio.h>

#include "frontend/buildinfo.h"
#include "frontend/runconfig.h"

char messageBuffer[kMessageBufferSize];
uint32_t progressStart;

namespace {

// Every print goes through vprintf, so that the compiler cannot turn a
// constant print into puts or putchar, which the EFI runtime lacks.
void Emit(const char *format, ...) __attribute__((format(printf, 1, 2)));

void Emit(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
}

}  // namespace

void PrintAlways(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    fflush(stdout);
}

void ShowBanner(void)
{
    if (runConfig.quiet)
        return;
    Emit("VRX Firmware Update Utility - Version " KTQI_VERSION);
    Emit("\n");
    Emit("Copyright (C) 2026 VRX. All rights reserved.\n\n");
    fflush(stdout);
}

void ShowUsage(void)
{
    if (runConfig.quiet)
        return;
    Emit(" Usage: ktqi");
    Emit("%s", KTQI_SUFFIX);
    Emit(" [/i:<ROM filename>] [/s:<save ROM filename>] [/2] [/q] [/r]\n");
    Emit("        [/a[:<Asset Tag #>] [/b[:<Box serial #>]] [/m[:<Machine Type #>]]\n");
    Emit("        [/d[:<Diagnostic filename>]] [/r]\n");
    Emit("        /2    - Backup Primary BIOS into Secondary region\n");
    Emit("        /a    - Read/Write Asset Tag number\n");
    Emit("        /b    - Read/Write Box Serial number\n");
    Emit("        /m    - Read/Write Machine Type number\n");
    Emit("        /q    - silent execution\n");
    Emit("        /r    - Reboot system\n");
    Emit("        /h    - print help\n");
    Emit("\n");
    fflush(stdout);
}

void PrintError(void)
{
    if (runConfig.quiet)
        return;
    Emit("\nERROR: %s\n\n", messageBuffer);
    fflush(stdout);
}

void PrintMessage(const char *text)
{
    if (runConfig.quiet)
        return;
    Emit("%s", text);
    fflush(stdout);
}

void ReportErrorV(const char *format, va_list args)
{
    // vsnprintf never writes past the end; an over-long message is cut.
    vsnprintf(messageBuffer, sizeof messageBuffer, format, args);
    PrintError();
}

void ReportError(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    ReportErrorV(format, args);
    va_end(args);
}

void ShowProgress(uint32_t position, uint32_t total, const char *label)
{
    if (runConfig.quiet)
        return;
    Emit("%s", label);
    if (position == kProgressStart) {
        progressStart = total;
        Emit("\r");
    } else if (position == kProgressEnd) {
        Emit("done                             \n");
    } else {
        // Unsigned arithmetic on purpose: a position below the start wraps to
        // a large percentage instead of failing. A zero total cannot divide.
        uint32_t percent = total != 0 ? (position - progressStart) * 100u / total : 0u;
        Emit("0x%08lX (%lu%%)                     \r", (unsigned long)position,
             (unsigned long)percent);
    }
    fflush(stdout);
}

void ProgressReadingFile(uint32_t position, uint32_t total)
{
    ShowProgress(position, total, " Reading file ...... ");
}

void ProgressReadingFlash(uint32_t position, uint32_t total)
{
    ShowProgress(position, total, " Reading flash ..... ");
}

void ProgressWritingFlash(uint32_t position, uint32_t total)
{
    ShowProgress(position, total, " Writing flash ..... ");
}

void ProgressErasingFlash(uint32_t position, uint32_t total)
{
    ShowProgress(position, total, " Erasing flash ..... ");
}

void ProgressVerifyingFlash(uint32_t position, uint32_t total)
{
    ShowProgress(position, total, " Verifying flash ... ");
}
