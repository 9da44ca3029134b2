// Forcing a file's data onto the disk.
#include <sys/stat.h>
#include <unistd.h>

#include "hwaccess/hwaccess.h"

int FlushFileToDisk(FILE *file)
{
    if (fflush(file) != 0)
        return 0;
    struct stat status;
    if (fstat(fileno(file), &status) != 0)
        return 0;
    if (!S_ISREG(status.st_mode))
        return 1;
    return fsync(fileno(file)) == 0;
}
