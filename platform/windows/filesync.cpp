// Forcing a file's data onto the disk.
#include <io.h>
#include <windows.h>

#include "hwaccess/hwaccess.h"

// Drains the stdio buffer first, because FlushFileBuffers reaches only bytes already handed to
// Windows.
int FlushFileToDisk(FILE *file)
{
    if (fflush(file) != 0)
        return 0;
    HANDLE handle = (HANDLE)_get_osfhandle(_fileno(file));
    if (handle == INVALID_HANDLE_VALUE)
        return 0;
    // A console or pipe succeeds after fflush alone.
    if (GetFileType(handle) != FILE_TYPE_DISK)
        return 1;
    return FlushFileBuffers(handle) ? 1 : 0;
}
