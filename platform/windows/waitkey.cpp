// One key from the console, without echo.
#include <conio.h>

#include "hwaccess/hwaccess.h"

int WaitKey(void)
{
    return _getch();
}
