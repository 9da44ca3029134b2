// LoadDriver and UnloadDriver of the Windows backend against the recording
// Win32 stand-in: the exact call sequences on NT 4, NT 5 and later and 9x,
// left-over and running services, a driver whose device does not open, and
// program paths that name no directory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hwaccess/hwaccess.h"
#include "winmock.h"

namespace {

typedef std::vector<std::string> Calls;

const char kNtDevice[] = "\\\\.\\GENERICDRV";
const char kGlobalDevice[] = "\\\\.\\Global\\GENERICDRV";
const char kVxdDevice[] = "\\\\.\\vrxfldrv.vxd";

const char kOpenManager[] = "OpenSCManagerA NULL NULL 0xF003F";
const char kOpenService[] = "OpenServiceA manager GENERICDRV 0xF01FF";
const char kNoService[] = "OpenServiceA manager GENERICDRV 0xF01FF failed";
const char kCloseService[] = "CloseServiceHandle service";
const char kCloseManager[] = "CloseServiceHandle manager";

const Calls kFindProgram = {
    "GetVersionExA 148 zeroed",
    "GetModuleHandleA NULL",
    "GetModuleFileNameA 260",
};

Calls Join(std::initializer_list<Calls> parts)
{
    Calls all;
    for (const Calls &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::string CreateService(const std::string &path)
{
    return "CreateServiceA manager GENERICDRV GENERICDRV 0xF01FF 1 3 1 " + path +
           " NULL NULL NULL NULL NULL";
}

std::string OpenDevice(const std::string &name)
{
    return "CreateFileA " + name + " 0xC0000000 0x0 NULL 3 0x80 NULL";
}

// RemoveDriverService when no service is there.
const Calls kRemoveNothing = {kOpenManager, kNoService, kNoService, kCloseManager};

// InstallDriverService on a system without the service, up to the device
// open and the manager's close.
Calls InstallFresh(const std::string &device)
{
    return {kOpenManager,
            kNoService,
            CreateService("C:\\ktqi\\vrxfldrv.sys"),
            kCloseService,
            kOpenService,
            "StartServiceA service 0 NULL",
            kCloseService,
            "GetVersionExA 148 zeroed",
            OpenDevice(device)};
}

// RemoveDriverService of a registered service that goes at once.
const Calls kRemoveService = {kOpenManager,  kOpenService, "ControlService service 1",
                              kCloseService, kOpenService, "DeleteService service",
                              kCloseService, kNoService,   kCloseManager};

class WindowsDriver : public ::testing::Test {
  protected:
    void SetUp() override
    {
        winmock::Reset();
    }
    void TearDown() override
    {
        UnloadDriver();
    }

    Calls TakeCalls()
    {
        Calls calls = winmock::os.calls;
        winmock::os.calls.clear();
        return calls;
    }
};

struct NtVersion {
    DWORD major;
    DWORD minor;
    const char *device;
};

class WindowsDriverNt : public WindowsDriver, public ::testing::WithParamInterface<NtVersion> {};

TEST_P(WindowsDriverNt, InstallsStartsOpensAndRemovesTheService)
{
    winmock::os.majorVersion = GetParam().major;
    winmock::os.minorVersion = GetParam().minor;
    winmock::os.devices = {GetParam().device};

    ASSERT_EQ(LoadDriver(), 1);
    EXPECT_EQ(TakeCalls(), Join({kFindProgram,
                                 kRemoveNothing,
                                 InstallFresh(GetParam().device),
                                 {kCloseManager}}));
    EXPECT_TRUE(winmock::os.serviceRunning);

    EXPECT_EQ(UnloadDriver(), 1);
    EXPECT_EQ(TakeCalls(), Join({{"CloseHandle device"}, kRemoveService}));
    EXPECT_FALSE(winmock::os.serviceExists);

    // Unloaded is unloaded: shutdown may call it again.
    EXPECT_EQ(UnloadDriver(), 1);
    EXPECT_EQ(TakeCalls(), Calls());
}

// NT 4 has a single device name space; from Windows 2000 on the service's
// device is opened in the global one.
INSTANTIATE_TEST_SUITE_P(Versions, WindowsDriverNt,
                         ::testing::Values(NtVersion{4, 0, kNtDevice},
                                           NtVersion{5, 0, kGlobalDevice},
                                           NtVersion{5, 1, kGlobalDevice},
                                           NtVersion{6, 1, kGlobalDevice},
                                           NtVersion{10, 0, kGlobalDevice}));

TEST_F(WindowsDriver, LeftOverServiceIsStoppedAndDeletedBeforeTheNewOne)
{
    winmock::os.serviceExists = true;
    winmock::os.serviceRunning = true;
    winmock::os.devices = {kGlobalDevice};

    ASSERT_EQ(LoadDriver(), 1);
    EXPECT_EQ(TakeCalls(),
              Join({kFindProgram, kRemoveService, InstallFresh(kGlobalDevice), {kCloseManager}}));
}

// A service that cannot be stopped nor deleted stays running; its device
// serves the run although neither the create nor the start succeeds.
TEST_F(WindowsDriver, RunningServiceThatStaysIsAccepted)
{
    winmock::os.serviceExists = true;
    winmock::os.serviceRunning = true;
    winmock::os.failing = {"ControlService", "DeleteService"};
    winmock::os.devices = {kGlobalDevice};

    ASSERT_EQ(LoadDriver(), 1);
    Calls calls = TakeCalls();
    Calls install(calls.end() - 11, calls.end());
    EXPECT_EQ(install,
              Calls({kOpenManager, kOpenService, "DeleteService service failed", kCloseService,
                     CreateService("C:\\ktqi\\vrxfldrv.sys") + " failed", kOpenService,
                     "StartServiceA service 0 NULL failed", kCloseService,
                     "GetVersionExA 148 zeroed", OpenDevice(kGlobalDevice), kCloseManager}));

    // The service could not be deleted, so the unload reports failure.
    EXPECT_EQ(UnloadDriver(), 0);
}

// A missing or broken driver file: the service is created but no device
// appears. The run fails, and no service stays registered.
TEST_F(WindowsDriver, DriverWithoutDeviceLeavesNoService)
{
    ASSERT_EQ(LoadDriver(), 0);
    Calls calls = TakeCalls();
    Calls expected = Join({kFindProgram, kRemoveNothing, InstallFresh(kGlobalDevice)});
    expected.back() += " failed";
    expected.push_back(kCloseManager);
    expected.insert(expected.end(), kRemoveService.begin(), kRemoveService.end());
    EXPECT_EQ(calls, expected);
    EXPECT_FALSE(winmock::os.serviceExists);

    EXPECT_EQ(UnloadDriver(), 1);
    EXPECT_EQ(TakeCalls(), Calls());
}

// Without the service manager (no administrator) no service is touched;
// only an existing device could serve the run.
TEST_F(WindowsDriver, NoServiceManager)
{
    winmock::os.failing = {"OpenSCManagerA"};
    ASSERT_EQ(LoadDriver(), 0);
    EXPECT_EQ(TakeCalls(), Join({kFindProgram,
                                 {"OpenSCManagerA NULL NULL 0xF003F failed",
                                  "OpenSCManagerA NULL NULL 0xF003F failed",
                                  "GetVersionExA 148 zeroed", OpenDevice(kGlobalDevice) + " failed",
                                  "OpenSCManagerA NULL NULL 0xF003F failed"}}));

    winmock::os.devices = {kGlobalDevice};
    ASSERT_EQ(LoadDriver(), 1);
    winmock::os.calls.clear();
    EXPECT_EQ(UnloadDriver(), 0);
    EXPECT_EQ(TakeCalls(),
              Calls({"CloseHandle device", "OpenSCManagerA NULL NULL 0xF003F failed"}));
}

// Deleting marks the service; the wait for the entry to go stops at the
// first open that fails, and after 4096 tries at the latest.
TEST_F(WindowsDriver, WaitForTheDeletedEntryIsBounded)
{
    struct Case {
        int lingers;
        size_t reopens;
    };
    for (const Case &c : {Case{3, 4}, Case{4095, 4096}, Case{100000, 4096}}) {
        winmock::Reset();
        winmock::os.serviceExists = true;
        winmock::os.deleteLingers = c.lingers;
        winmock::os.failing = {"CreateFileA"};
        LoadDriver();
        Calls calls = TakeCalls();
        // The first removal: the stop's open, the delete's open, then the
        // reopens of the wait.
        auto deleted = std::find(calls.begin(), calls.end(), "DeleteService service");
        ASSERT_NE(deleted, calls.end());
        size_t reopens = 0;
        for (auto call = deleted + 2; call != calls.end() && call->rfind("OpenServiceA", 0) == 0;
             call += 2)
            reopens++;
        EXPECT_EQ(reopens, c.reopens) << c.lingers;
    }
}

TEST_F(WindowsDriver, Windows9xOpensTheVxdFromItsDirectory)
{
    winmock::os.platformId = VER_PLATFORM_WIN32_WINDOWS;
    winmock::os.majorVersion = 4;
    winmock::os.minorVersion = 10;
    winmock::os.devices = {kVxdDevice};

    ASSERT_EQ(LoadDriver(), 1);
    EXPECT_EQ(TakeCalls(),
              Join({kFindProgram,
                    {std::string("CreateFileA ") + kVxdDevice + " 0x0 0x0 NULL 0 0x0 NULL"}}));
    EXPECT_EQ(UnloadDriver(), 1);
    EXPECT_EQ(TakeCalls(), Calls({"CloseHandle device"}));
}

TEST_F(WindowsDriver, Windows9xFallsBackToTheDeviceThatGoesWithItsHandle)
{
    winmock::os.platformId = VER_PLATFORM_WIN32_WINDOWS;
    winmock::os.majorVersion = 4;
    winmock::os.minorVersion = 10;
    winmock::os.devices = {kNtDevice};

    ASSERT_EQ(LoadDriver(), 1);
    EXPECT_EQ(TakeCalls(),
              Join({kFindProgram,
                    {std::string("CreateFileA ") + kVxdDevice + " 0x0 0x0 NULL 0 0x0 NULL failed",
                     std::string("CreateFileA ") + kNtDevice + " 0x0 0x0 NULL 0 0x4000000 NULL"}}));
    EXPECT_EQ(UnloadDriver(), 1);
    EXPECT_EQ(TakeCalls(), Calls({"CloseHandle device"}));

    winmock::os.devices.clear();
    EXPECT_EQ(LoadDriver(), 0);
    EXPECT_EQ(UnloadDriver(), 1);
}

TEST_F(WindowsDriver, Windows9xUnloadReportsAFailedClose)
{
    winmock::os.platformId = VER_PLATFORM_WIN32_WINDOWS;
    winmock::os.devices = {kVxdDevice};
    ASSERT_EQ(LoadDriver(), 1);
    winmock::os.failing = {"CloseHandle"};
    EXPECT_EQ(UnloadDriver(), 0);
    // The handle is gone either way; a second call has nothing to undo.
    EXPECT_EQ(UnloadDriver(), 1);
}

// The driver lies in the program's directory; a path that names none, or
// that is cut or missing, gives no driver on either platform, before any
// service or device is touched.
TEST_F(WindowsDriver, ProgramPathWithoutDirectory)
{
    struct Case {
        DWORD platform;
        std::string path;
        const char *fails;
    };
    const Case cases[] = {
        {VER_PLATFORM_WIN32_NT, "ktqiwin.exe", nullptr},
        {VER_PLATFORM_WIN32_WINDOWS, "ktqiwin.exe", nullptr},
        {VER_PLATFORM_WIN32_NT, "C:/ktqi/ktqiwin.exe", nullptr},
        {VER_PLATFORM_WIN32_NT, "", nullptr},
        {VER_PLATFORM_WIN32_NT, "C:\\ktqi\\ktqiwin.exe", "GetModuleFileNameA"},
        // Filling the whole buffer means the path was cut.
        {VER_PLATFORM_WIN32_NT, "C:\\" + std::string(257, 'k'), nullptr},
    };
    for (const Case &c : cases) {
        winmock::Reset();
        winmock::os.platformId = c.platform;
        winmock::os.modulePath = c.path;
        winmock::os.devices = {kGlobalDevice, kVxdDevice, kNtDevice};
        if (c.fails != nullptr)
            winmock::os.failing = {c.fails};
        EXPECT_EQ(LoadDriver(), 0) << c.path;
        Calls expected = kFindProgram;
        if (c.fails != nullptr)
            expected.back() += " failed";
        EXPECT_EQ(TakeCalls(), expected) << c.path;
        EXPECT_EQ(UnloadDriver(), 1);
        EXPECT_EQ(TakeCalls(), Calls());
    }
}

// The longest path the buffer holds still leaves room for the driver's
// name.
TEST_F(WindowsDriver, LongestProgramPath)
{
    std::string directory = "C:\\" + std::string(244, 'd') + "\\";
    winmock::os.modulePath = directory + "ktqiwin.exe";
    ASSERT_EQ(winmock::os.modulePath.size(), 259u);
    winmock::os.devices = {kGlobalDevice};
    ASSERT_EQ(LoadDriver(), 1);
    Calls calls = TakeCalls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), CreateService(directory + "vrxfldrv.sys")),
              calls.end());
}

}  // namespace
