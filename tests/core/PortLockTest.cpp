// No two processes talk to one device at once: a device object locks its
// port before it opens the device and keeps the lock through every mode
// switch until it is released; a device whose port another process holds is
// neither opened nor sent anything. A caller can open only the device on
// one port. And a node that udev has not yet opened to the user is given
// its first second before it counts as "no access".
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "SimFixture.h"
#include "platform/PortLockFile.h"
#include "sim/SimWorld.h"

namespace zel::coretest {
namespace {

std::vector<std::wstring> PathsOf(CZelUsbDeviceList* list) {
    std::vector<std::wstring> paths;
    for (int i = 0; i < list->GetCount(); ++i) paths.push_back(list->GetAt(i)->GetDevicePath());
    return paths;
}

// Every interface path that a report crossed.
std::set<std::wstring> PathsOnTheWire(const sim::SimBus& bus) {
    std::set<std::wstring> paths;
    for (const sim::ReportRecord& record : bus.Log().Records()) paths.insert(record.path);
    return paths;
}

// Locks that count how many are held, and refuse the ports another
// process is said to hold.
class CountingLocks {
public:
    struct Lock : platform::PortLock {
        explicit Lock(int& live) : live_(live) { ++live_; }
        ~Lock() override { --live_; }
        int& live_;
    };

    platform::PortLockResult operator()(const std::wstring& port) {
        ++taken;
        auto held = heldElsewhere.find(port);
        if (held != heldElsewhere.end()) return {nullptr, held->second};
        return {std::make_shared<Lock>(live), 0};
    }

    std::map<std::wstring, int> heldElsewhere;
    int taken = 0;
    int live = 0;
};

class PortLocks : public SimFixture {
protected:
    // Port 1: composite device that supports HID DFU; port 2: DFU mode;
    // port 3: composite device that supports nothing.
    void SetUp() override {
        SimFixture::SetUp();
        Plug(1, CompositeDevice()).Answer(0x06, {0x00, 0x01});
        Plug(2, DfuDevice());
        Plug(3, CompositeDevice()).Answer(0x06, {0x00, 0x00});
        m_platform.SetPortLocker([this](const std::wstring& port) { return m_locks(port); });
    }
    void TearDown() override {
        SimFixture::TearDown();
        m_platform.SetPortLocker(nullptr);
    }

    CountingLocks m_locks;
};

TEST_F(PortLocks, ADeviceHeldByAnotherProcessIsNeitherOpenedNorSentAnything) {
    m_locks.heldElsewhere[L"1-1"] = 4242;
    EXPECT_EQ(PathsOf(EnumZelUsbDevices(true, nullptr)), (std::vector<std::wstring>{PathOn(3), PathOn(2)}));
    const std::vector<zel::BusyDevice> busy = zel::GetBusyDevices();
    ASSERT_EQ(busy.size(), 1u);
    EXPECT_EQ(busy[0].portPath, L"1-1");
    EXPECT_EQ(busy[0].path, PathOn(1));
    EXPECT_EQ(busy[0].holder, 4242);
    const std::vector<std::wstring> opened = m_bus.OpenedPaths();
    EXPECT_EQ(std::count(opened.begin(), opened.end(), PathOn(1)), 0);
    EXPECT_EQ(PathsOnTheWire(m_bus).count(PathOn(1)), 0u);

    // Once it is free, the next enumeration takes it and forgets the refusal.
    m_locks.heldElsewhere.clear();
    EXPECT_EQ(PathsOf(EnumZelUsbDevices(true, nullptr)).size(), 3u);
    EXPECT_TRUE(zel::GetBusyDevices().empty());
}

TEST_F(PortLocks, EachListedDeviceHoldsItsLockUntilItIsReleased) {
    CZelUsbDeviceList* list = EnumZelUsbDevices(true, nullptr);
    ASSERT_EQ(list->GetCount(), 3);
    EXPECT_EQ(m_locks.taken, 3);
    EXPECT_EQ(m_locks.live, 3);
    ReleaseZelUsbDevice(list->GetAt(0));
    EXPECT_EQ(m_locks.live, 2);
    ReleaseZelUsbDevices();
    EXPECT_EQ(m_locks.live, 0);
}

TEST_F(PortLocks, EnumerationOnAPortOpensAndAsksOnlyThatDevice) {
    struct Case {
        const char* what;
        std::wstring port;
        bool includeDfuMode;
        int device;  // the port whose device is listed; 0: none
    };
    const Case cases[] = {
        {"a device in normal mode", L"1-1", true, 1},
        {"a device in DFU mode", L"1-2", true, 2},
        {"a device in DFU mode, DFU mode not asked for", L"1-2", false, 0},
        {"a device that supports no update is listed all the same", L"1-3", false, 3},
        {"an empty port", L"1-5", true, 0},
        {"a port of another bus", L"2-1", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_bus.Log().Clear();
        const size_t openedBefore = m_bus.OpenedPaths().size();
        CZelUsbDeviceList* list = EnumZelUsbDevicesOnPort(c.includeDfuMode, c.port.c_str());
        const std::vector<std::wstring> expected =
            c.device == 0 ? std::vector<std::wstring>{} : std::vector<std::wstring>{PathOn(c.device)};
        EXPECT_EQ(PathsOf(list), expected);
        const std::vector<std::wstring> opened = m_bus.OpenedPaths();
        EXPECT_EQ(std::vector<std::wstring>(opened.begin() + static_cast<std::ptrdiff_t>(openedBefore), opened.end()),
                  expected);
        const std::set<std::wstring> wire = PathsOnTheWire(m_bus);
        EXPECT_TRUE(wire.empty() || wire == std::set<std::wstring>{PathOn(c.device)});
        if (c.device != 0) {
            EXPECT_EQ(list->GetAt(0)->GetPortPath(), c.port);
        }
    }
}

// The lock stays with the device object through the switch into DFU mode
// and back, across its new nodes: it is not taken again, and it ends with
// the object.
TEST(PortLockThroughModeSwitches, TheLockOutlivesTheDevicesNodes) {
    sim::SimWorld world(sim::SimDeviceKind::BootLoader);
    world.Install();
    CountingLocks locks;
    world.Platform().SetPortLocker([&locks](const std::wstring& port) { return locks(port); });
    CZelUsbDeviceList* list = EnumZelUsbDevices(true, nullptr);
    ASSERT_EQ(list->GetCount(), 1);
    CZelUsbDevice* device = list->GetAt(0);
    const std::wstring normalPath = device->GetDevicePath();
    ASSERT_TRUE(device->SwitchToHidDfuModeDirectly());
    EXPECT_NE(device->GetDevicePath(), normalPath);
    ASSERT_TRUE(device->SwitchToNormalMode());
    EXPECT_EQ(locks.taken, 1);
    EXPECT_EQ(locks.live, 1);
    ReleaseZelUsbDevices();
    EXPECT_EQ(locks.live, 0);
    world.Platform().SetPortLocker(nullptr);
}

// Right after a node appears, udev may not yet have applied its access
// rule: an open refused with EACCES during the node's first second is tried
// again until that second is over, on the platform clock.
class AccessGrace : public SimFixture {};

TEST_F(AccessGrace, AnOpenRefusedInTheNodesFirstSecondIsTriedAgain) {
    struct Case {
        const char* what;
        uint32_t refusedForMs;
        uint64_t ageMs;  // of the node when the enumeration begins
        bool listed;
        uint64_t waitedMs;
    };
    const Case cases[] = {
        {"open at once", 0, 0, true, 0},
        {"access after 300 ms", 300, 0, true, 300},
        {"access after 950 ms", 950, 0, true, 950},
        {"a node of 100 ms gets the rest of its second", 300, 100, true, 200},
        {"no access within the first second", 1500, 0, false, 1000},
        {"a node older than a second is refused at once", 5000, 2000, false, 0},
    };
    int port = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceShape shape = CompositeDevice();
        shape.openRefusedForMs = c.refusedForMs;
        Plug(port, shape);
        m_clock.AdvanceUs(c.ageMs * 1000);
        const uint64_t start = m_clock.NowMs();
        CZelUsbDeviceList* list = EnumZelUsbDevices(false, PathOn(port).c_str());
        EXPECT_EQ(m_clock.NowMs() - start, c.waitedMs);
        EXPECT_EQ(list->GetCount() == 1, c.listed);
        ReleaseZelUsbDevices();
        m_bus.Unplug(m_hub, port);
        ++port;
    }
}

// The lock files: FOLDER/PORT.lock, one lock per file in a process, the
// holder's process ID in the file.
class PortLockFile : public testing::Test {
protected:
    PortLockFile() {
        char pattern[] = "/tmp/zel-lock-test-XXXXXX";
        folder_ = mkdtemp(pattern) != nullptr ? pattern : "";
    }
    ~PortLockFile() override { std::filesystem::remove_all(folder_); }

    std::string File(const std::string& name) const { return folder_ + "/" + name; }
    static std::string Text(const std::string& file) {
        std::ifstream stream(file);
        return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    }

    std::string folder_;
};

TEST_F(PortLockFile, AnotherHolderIsToldAndOneProcessSharesItsLock) {
    const std::string file = platform::PortLockFileName(folder_, L"1-2.3");
    EXPECT_EQ(file, File("1-2.3.lock"));
    {
        // Another process holds it, with its process ID in the file.
        const int other = open(file.c_str(), O_RDWR | O_CREAT, 0666);
        ASSERT_GE(other, 0);
        ASSERT_EQ(flock(other, LOCK_EX), 0);
        ASSERT_EQ(write(other, "4242\n", 5), 5);
        platform::PortLockResult refused = platform::LockPortFile(file);
        EXPECT_EQ(refused.lock, nullptr);
        EXPECT_EQ(refused.holder, 4242);
        close(other);
    }
    platform::PortLockResult first = platform::LockPortFile(file);
    ASSERT_NE(first.lock, nullptr);
    EXPECT_EQ(Text(file), std::to_string(getpid()) + "\n");
    platform::PortLockResult second = platform::LockPortFile(file);
    EXPECT_EQ(second.lock, first.lock);
    // A file it makes is open to every user, whatever the umask.
    const std::string made = platform::PortLockFileName(folder_, L"1-4");
    platform::PortLockResult fresh = platform::LockPortFile(made);
    struct stat info {};
    ASSERT_EQ(stat(made.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666u);
    first = {};
    second = {};
    const int other = open(file.c_str(), O_RDWR);
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0) << "released with its last holder";
    close(other);
    // A file that cannot be made refuses nothing: the device is not lost for
    // want of a lock.
    EXPECT_NE(platform::LockPortFile(File("no-folder/1-1.lock")).lock, nullptr);
}

TEST_F(PortLockFile, TheFolderIsSharedByEveryUserUnlessItCannotBeWritten) {
    std::ofstream(File("not-a-folder")) << "";
    std::filesystem::create_directories(File("runtime"));
    struct Case {
        const char* what;
        std::string root;
        std::string runtime;
        std::string folder;
        unsigned mode;
    };
    const Case cases[] = {
        {"the shared folder, made with mode 1777", File("run-lock"), File("runtime"), File("run-lock/zel-fwtool"),
         01777},
        {"the shared folder that exists", File("run-lock"), File("runtime"), File("run-lock/zel-fwtool"), 01777},
        {"the user's runtime folder when the shared one cannot be made", File("not-a-folder"), File("runtime"),
         File("runtime/zel-fwtool"), 0700},
        {"none", File("not-a-folder"), "", "", 0},
    };
    std::filesystem::create_directories(File("run-lock"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(platform::ChooseLockFolder(c.root, c.runtime), c.folder);
        struct stat info {};
        if (!c.folder.empty() && stat(c.folder.c_str(), &info) == 0) {
            EXPECT_EQ(info.st_mode & 07777, c.mode);
        }
    }
}

}  // namespace
}  // namespace zel::coretest
