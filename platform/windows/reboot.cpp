// The restart that /r asks for: an orderly restart through the system, for
// which the process first enables the shutdown privilege in its own token.
#include <windows.h>

#include "frontend/console.h"
#include "frontend/exitcode.h"
#include "frontend/exitrun.h"
#include "hwaccess/hwaccess.h"

namespace {

[[noreturn]] void FailReboot(const char *message)
{
    ReportError("%s", message);
    ExitProgram(kExitRebootFailed);
}

}  // namespace

// Returns once the system has accepted the restart; the token stays open
// until the process ends.
void RebootSystem(void)
{
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token))
        FailReboot("OpenProcessToken Failed.  May not be logged on as Administrator!");

    TOKEN_PRIVILEGES privileges;
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!LookupPrivilegeValueA(NULL, "SeShutdownPrivilege", &privileges.Privileges[0].Luid))
        FailReboot("LookupPrivilegeValue for SE_SHUTDOWN_NAME failed. Make sure\n"
                   "user have sufficient rights allocated in User Manager!\n");
    // Only the call's own result counts: a privilege the account lacks is
    // then caught by ExitWindowsEx.
    if (!AdjustTokenPrivileges(token, FALSE, &privileges, 0, NULL, NULL))
        FailReboot(
            "AdjustTokenPrivileges failed.  Make sure that we logged on as administrator!\n");

    if (!ExitWindowsEx(EWX_REBOOT, 0))
        FailReboot("Unable to Reboot the system\n");
}
