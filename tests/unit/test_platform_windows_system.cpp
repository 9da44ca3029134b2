// The Windows backend's system services against the recording Win32
// stand-in: /r with each of the four privilege and restart calls failing
// (exact error line, code 256, silence with /q), and console control
// events, Ctrl+Break included, which Wine cannot deliver.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/exitrun.h"
#include "frontend/runconfig.h"
#include "hwaccess/hwaccess.h"
#include "platform/windows/conctl.h"
#include "winmock.h"

namespace {

// The program would end here; the test takes the code instead.
struct RunEnded {
    int code;
};

}  // namespace

void ExitProgram(int code)
{
    throw RunEnded{code};
}

namespace {

typedef std::vector<std::string> Calls;

const Calls kRestart = {
    "OpenProcessToken current 0x20",
    "LookupPrivilegeValueA NULL SeShutdownPrivilege",
    // The token, do not disable all, one privilege: the LUID just looked up,
    // enabled; no previous state.
    "AdjustTokenPrivileges token 0 1 19:0 2 0 NULL NULL",
    "ExitWindowsEx 2 0",
};

class WindowsSystem : public ::testing::Test {
  protected:
    void SetUp() override
    {
        winmock::Reset();
        runConfig.quiet = false;
    }
    void TearDown() override
    {
        runConfig.quiet = false;
    }
};

TEST_F(WindowsSystem, RestartEnablesTheShutdownPrivilegeAndReturns)
{
    testing::internal::CaptureStdout();
    RebootSystem();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(winmock::os.calls, kRestart);
}

TEST_F(WindowsSystem, FailedRestartEndsWith256AndItsMessage)
{
    struct Case {
        const char *call;
        const char *message;
    };
    const Case cases[] = {
        {"OpenProcessToken", "OpenProcessToken Failed.  May not be logged on as Administrator!"},
        {"LookupPrivilegeValueA", "LookupPrivilegeValue for SE_SHUTDOWN_NAME failed. Make sure\n"
                                  "user have sufficient rights allocated in User Manager!\n"},
        {"AdjustTokenPrivileges",
         "AdjustTokenPrivileges failed.  Make sure that we logged on as administrator!\n"},
        {"ExitWindowsEx", "Unable to Reboot the system\n"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        for (bool quiet : {false, true}) {
            winmock::Reset();
            winmock::os.failing = {cases[i].call};
            runConfig.quiet = quiet;
            int code = -1;
            testing::internal::CaptureStdout();
            try {
                RebootSystem();
            } catch (const RunEnded &ended) {
                code = ended.code;
            }
            std::string output = testing::internal::GetCapturedStdout();
            EXPECT_EQ(code, 256) << cases[i].call;
            EXPECT_EQ(output, quiet ? "" : std::string("\nERROR: ") + cases[i].message + "\n\n")
                << cases[i].call;
            // Nothing is tried after the failing step.
            Calls expected(kRestart.begin(), kRestart.begin() + i + 1);
            expected.back() += " failed";
            EXPECT_EQ(winmock::os.calls, expected) << cases[i].call;
        }
    }
}

// The handler is installed for good: it answers every console control
// event as handled, so none of them ends the process.
TEST_F(WindowsSystem, ConsoleControlEventsDoNotEndTheRun)
{
    PrepareHardwareAccess();
    EXPECT_EQ(winmock::os.calls, Calls({"SetConsoleCtrlHandler handler 1"}));
    EXPECT_EQ(winmock::os.consoleHandler, &ConsoleControlHandler);
    for (DWORD event :
         {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT})
        EXPECT_TRUE(winmock::DeliverConsoleEvent(event)) << event;

    FinishHardwareAccess();
    EXPECT_EQ(winmock::os.calls, Calls({"SetConsoleCtrlHandler handler 1"}));
    EXPECT_TRUE(winmock::DeliverConsoleEvent(CTRL_BREAK_EVENT));
}

TEST_F(WindowsSystem, KeyIsReadWithoutEcho)
{
    winmock::os.key = 'y';
    EXPECT_EQ(WaitKey(), 'y');
    EXPECT_EQ(winmock::os.calls, Calls({"_getch"}));
}

}  // namespace
