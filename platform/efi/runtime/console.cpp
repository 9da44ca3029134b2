#include "platform/efi/runtime/console.h"

#include "platform/efi/runtime/confilter.h"
#include "platform/efi/runtime/efienv.h"

namespace {

enum { kChunkSize = 128 };

// stdout and stderr share the screen, so they share the cursor column.
unsigned consoleColumn;

}  // namespace

void WriteConsole(const char *data, size_t length)
{
    CHAR16 chunk[kChunkSize + kMaxConsoleExpansion + 1];
    size_t used = 0;
    for (size_t i = 0; i < length; i++) {
        used += FilterConsoleChar(&consoleColumn, data[i], (uint16_t *)chunk + used);
        if (used >= kChunkSize || i + 1 == length) {
            chunk[used] = 0;
            systemTable->ConOut->OutputString(systemTable->ConOut, chunk);
            used = 0;
        }
    }
}
