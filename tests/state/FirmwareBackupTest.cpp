// Backups of the firmware an update replaced: stored whole under names that
// tell the device and the time, the three newest per device kept, listed
// newest first and found again by device.
#include "core/FirmwareBackup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "tool/TempDir.h"

namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;
using zel::tool::Backup;
using zel::tool::BackupDeviceName;
using zel::tool::ListBackups;
using zel::tool::StateFolder;
using zel::tool::StoreBackup;

// 2024-05-01T12:34:56Z
constexpr sys_seconds kNoon{seconds{1714566896}};

std::vector<uint8_t> Flash(uint8_t fill) { return std::vector<uint8_t>(128 * 1024, fill); }

std::vector<std::string> Names(const std::vector<Backup>& backups) {
    std::vector<std::string> names;
    for (const Backup& backup : backups) names.push_back(std::filesystem::path(backup.path).filename());
    return names;
}

std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

class FirmwareBackupTest : public testing::Test {
protected:
    zel::test::TempDir dir_;
    StateFolder folder_{dir_.Path() + "state/zel-fwtool/", false};
};

TEST_F(FirmwareBackupTest, IsStoredWholeUnderTheDeviceAndTheTime) {
    Backup stored;
    ASSERT_TRUE(StoreBackup(folder_, "SIM-0001", kNoon, Flash(0x5A), &stored).Ok());
    EXPECT_EQ(stored.path, folder_.path + "SIM-0001-20240501T123456Z.bin");
    EXPECT_EQ(stored.device, "SIM-0001");
    EXPECT_EQ(stored.taken, kNoon);
    EXPECT_EQ(dir_.Read("state/zel-fwtool/SIM-0001-20240501T123456Z.bin"), Flash(0x5A));
    EXPECT_EQ(FilesIn(folder_.path), std::vector<std::string>{"SIM-0001-20240501T123456Z.bin"});
    struct stat status {};
    stat(stored.path.c_str(), &status);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

// A device without a serial number is known by its port; what a serial
// number holds never leaves the folder or hides a file.
TEST_F(FirmwareBackupTest, TheDevicePartIsTheSerialOrElseThePort) {
    struct Case {
        std::wstring serial;
        std::wstring port;
        std::string file;
    };
    const Case cases[] = {
        {L"SIM-0001", L"1-1.3", "SIM-0001-20240501T123456Z.bin"},
        {L"", L"1-1.3", "1-1.3-20240501T123456Z.bin"},
        {L"../../x", L"1-1.3", "_._.._x-20240501T123456Z.bin"},
        {L"AB C\u00e4", L"1-1.3", "AB_C__-20240501T123456Z.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Backup stored;
        ASSERT_TRUE(StoreBackup(folder_, BackupDeviceName(c.serial, c.port), kNoon, Flash(1), &stored).Ok());
        EXPECT_EQ(stored.path, folder_.path + c.file);
        EXPECT_EQ(Names(ListBackups({folder_}, BackupDeviceName(c.serial, c.port))), std::vector<std::string>{c.file});
    }
}

TEST_F(FirmwareBackupTest, KeepsTheThreeNewestOfEachDevice) {
    ASSERT_TRUE(StoreBackup(folder_, "OTHER", kNoon - seconds{3600}, Flash(9)).Ok());
    // Stored out of order: age decides, not the order of storing.
    for (const int minute : {2, 0, 4, 1, 3})
        ASSERT_TRUE(StoreBackup(folder_, "SIM-0001", kNoon + seconds{60 * minute}, Flash(static_cast<uint8_t>(minute))).Ok());
    EXPECT_EQ(Names(ListBackups({folder_}, "SIM-0001")),
              (std::vector<std::string>{"SIM-0001-20240501T123856Z.bin", "SIM-0001-20240501T123756Z.bin",
                                        "SIM-0001-20240501T123656Z.bin"}));
    EXPECT_EQ(dir_.Read("state/zel-fwtool/SIM-0001-20240501T123856Z.bin"), Flash(4));
    // Another device's copies are its own.
    EXPECT_EQ(Names(ListBackups({folder_}, "OTHER")), std::vector<std::string>{"OTHER-20240501T113456Z.bin"});
    EXPECT_EQ(FilesIn(folder_.path).size(), 4u);
}

// Two updates within one second (a simulated device is that fast): the
// copy of the first is the old firmware and must not be overwritten.
TEST_F(FirmwareBackupTest, CopiesOfTheSameSecondAreAllKept) {
    for (uint8_t fill = 1; fill <= 4; ++fill) ASSERT_TRUE(StoreBackup(folder_, "SIM-0001", kNoon, Flash(fill)).Ok());
    const std::vector<Backup> listed = ListBackups({folder_}, "SIM-0001");
    EXPECT_EQ(Names(listed), (std::vector<std::string>{"SIM-0001-20240501T123456Z-4.bin", "SIM-0001-20240501T123456Z-3.bin",
                                                       "SIM-0001-20240501T123456Z-2.bin"}));
    EXPECT_EQ(dir_.Read("state/zel-fwtool/SIM-0001-20240501T123456Z-4.bin"), Flash(4));
    EXPECT_EQ(dir_.Read("state/zel-fwtool/SIM-0001-20240501T123456Z-2.bin"), Flash(2));
    EXPECT_EQ(listed[0].sequence, 4u);
}

// Found by device: "SIM" is not "SIM-0001", whose names begin the same way,
// and files of other names in the folder are not backups.
TEST_F(FirmwareBackupTest, IsFoundAgainByItsDeviceAcrossTheFolders) {
    const StateFolder system{dir_.Path() + "system/", true};
    ASSERT_TRUE(StoreBackup(folder_, "SIM", kNoon, Flash(1)).Ok());
    ASSERT_TRUE(StoreBackup(folder_, "SIM-0001", kNoon + seconds{1}, Flash(2)).Ok());
    ASSERT_TRUE(StoreBackup(folder_, "SIM-0001-20240501T123456Z", kNoon + seconds{2}, Flash(3)).Ok());
    ASSERT_TRUE(StoreBackup(system, "SIM-0001", kNoon - seconds{86400}, Flash(4)).Ok());
    for (const char* stray : {"notes.txt", "SIM-0001-garbage.bin", "SIM-0001-20240231T000000Z.bin",
                              "SIM-0001-20240501T123456Z-1.bin", ".SIM-0001-20240501T123456Z.bin.abc123",
                              ".hidden-20240501T123456Z.bin", "-20240501T123456Z.bin"})
        dir_.Write(std::string("state/zel-fwtool/") + stray, "x");

    EXPECT_EQ(Names(ListBackups({folder_, system}, "SIM")), std::vector<std::string>{"SIM-20240501T123456Z.bin"});
    EXPECT_EQ(Names(ListBackups({folder_, system}, "SIM-0001")),
              (std::vector<std::string>{"SIM-0001-20240501T123457Z.bin", "SIM-0001-20240430T123456Z.bin"}));
    const std::vector<Backup> all = ListBackups({folder_, system});
    EXPECT_EQ(Names(all), (std::vector<std::string>{"SIM-0001-20240501T123456Z-20240501T123458Z.bin",
                                                    "SIM-0001-20240501T123457Z.bin", "SIM-20240501T123456Z.bin",
                                                    "SIM-0001-20240430T123456Z.bin"}));
    EXPECT_EQ(all[0].device, "SIM-0001-20240501T123456Z");
    EXPECT_EQ(all[3].path, system.path + "SIM-0001-20240430T123456Z.bin");
    struct stat status {};
    stat(all[3].path.c_str(), &status);
    EXPECT_EQ(status.st_mode & 0777, 0644u);
}

TEST_F(FirmwareBackupTest, AFolderThatCannotBeMadeIsReported) {
    dir_.Write("plain", "a file");
    const zel::tool::FileResult result = StoreBackup({dir_.Path() + "plain/zel-fwtool/", false}, "SIM-0001", kNoon, Flash(1));
    EXPECT_THAT(result.error, testing::HasSubstr(dir_.Path() + "plain"));
}

}  // namespace
