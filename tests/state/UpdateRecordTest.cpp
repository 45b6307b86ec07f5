// The record of an update: written whole, one per port, read back exactly;
// anything that is not such a record is reported and never taken for one.
#include "core/UpdateRecord.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "tool/TempDir.h"

namespace {

using testing::HasSubstr;
using zel::tool::FindRecord;
using zel::tool::ListRecords;
using zel::tool::ReadRecordFile;
using zel::tool::RecordState;
using zel::tool::RecordText;
using zel::tool::StateFolder;
using zel::tool::StateOf;
using zel::tool::StoredRecord;
using zel::tool::UpdateRecord;
using zel::tool::WriteRecord;

// Every field holds a non-default value, so a round trip that dropped or swapped a field would
// break equality. The image path is non-ASCII and expected as UTF-8 in the JSON.
UpdateRecord SampleRecord(const std::wstring& port = L"1-1.3") {
    UpdateRecord record;
    record.port = port;
    record.vendorId = 0x1209;
    record.productId = 0x0002;
    record.serial = L"SIM-0001";
    record.chipsetType = 0x0200;
    record.subVersion = 0x00010203;
    record.blockMask = 0xFFFFFFF2;
    record.flagOffset = 0x3000;
    record.dfuBootLoader = false;
    record.bootFile = L"/etc/zel-fwtool/ZC7126.bin";
    record.imagePath = L"/home/ann/firmware/v2 \u00e9.bin";
    record.imageLength = 0x10000;
    record.imageSha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    record.verify = true;
    record.skipUnchanged = false;
    record.started = std::chrono::sys_seconds{std::chrono::seconds{1714566896}};
    record.pid = 4242;
    return record;
}

// Sorted so the comparison does not depend on directory order. It throws if the folder does not
// exist.
std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

class UpdateRecordTest : public testing::Test {
protected:
    zel::test::TempDir dir_;
    // dir_ is declared first and so constructed first, which this initializer needs. The folder
    // does not exist yet, so the first WriteRecord must create it.
    StateFolder folder_{dir_.Path() + "state/zel-fwtool/", false};
};

// The file is named update-<port>.json, and its mode is 0600 because the folder is not shared.
TEST_F(UpdateRecordTest, IsWrittenAsOneFilePerPortAndReadBackExactly) {
    const UpdateRecord first = SampleRecord(L"1-1.3");
    ASSERT_TRUE(WriteRecord(folder_, first).Ok());
    EXPECT_EQ(FilesIn(folder_.path), std::vector<std::string>{"update-1-1.3.json"});
    struct stat status {};
    stat((folder_.path + "update-1-1.3.json").c_str(), &status);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // Writing the same port again replaces the record. A simulated record goes under
    // update-sim-<port>.json. An empty serial, an empty boot file and a true dfuBootLoader must
    // round-trip too.
    UpdateRecord again = SampleRecord(L"1-1.3");
    again.blockMask = 0x0000FFF0;
    again.pid = 4343;
    UpdateRecord other = SampleRecord(L"3-2");
    other.simulated = true;
    other.serial.clear();
    other.bootFile.clear();
    other.dfuBootLoader = true;
    ASSERT_TRUE(WriteRecord(folder_, again).Ok());
    ASSERT_TRUE(WriteRecord(folder_, other).Ok());
    // No temporary file stays behind.
    EXPECT_EQ(FilesIn(folder_.path), (std::vector<std::string>{"update-1-1.3.json", "update-sim-3-2.json"}));

    // The last argument picks simulated records, so the same port can hold one record of each
    // kind.
    const std::optional<StoredRecord> found = FindRecord({folder_}, L"1-1.3", false);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->problem, "");
    ASSERT_TRUE(found->record.has_value());
    EXPECT_EQ(*found->record, again);
    const std::optional<StoredRecord> simulated = FindRecord({folder_}, L"3-2", true);
    ASSERT_TRUE(simulated && simulated->record);
    EXPECT_EQ(*simulated->record, other);
    // A simulated device's record is never a real device's, nor the other
    // way round.
    EXPECT_FALSE(FindRecord({folder_}, L"3-2", false).has_value());
    EXPECT_FALSE(FindRecord({folder_}, L"1-1.3", true).has_value());
}

TEST_F(UpdateRecordTest, HoldsEveryFieldUnderItsKey) {
    // A plain json compares objects by key and value, not by order. IDs are fixed-width lower-case
    // hex strings, four digits for the 16-bit ones and eight for the 32-bit ones, while the length
    // and pid are numbers.
    const nlohmann::json json = nlohmann::json::parse(RecordText(SampleRecord()));
    const nlohmann::json expected = {
        {"format", "zel-fwtool update record"},
        {"version", 1},
        {"port", "1-1.3"},
        {"simulated", false},
        {"vendor_id", "1209"},
        {"product_id", "0002"},
        {"serial", "SIM-0001"},
        {"chipset_type", "0200"},
        {"sub_version", "00010203"},
        {"block_mask", "fffffff2"},
        {"flag_offset", "00003000"},
        {"dfu_boot_loader", false},
        {"boot_file", "/etc/zel-fwtool/ZC7126.bin"},
        {"image", "/home/ann/firmware/v2 \xC3\xA9.bin"},
        {"image_length", 65536},
        {"image_sha256", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"},
        {"verify", true},
        {"skip_unchanged", false},
        {"started", "2024-05-01T12:34:56Z"},
        {"pid", 4242},
    };
    EXPECT_EQ(json, expected);
}

// Rewriting with a different image path must give a new inode at the same name: the new text is
// written elsewhere and then renamed over the old file.
TEST_F(UpdateRecordTest, ASecondWriteReplacesTheFirstWhole) {
    ASSERT_TRUE(WriteRecord(folder_, SampleRecord()).Ok());
    const std::string path = folder_.path + "update-1-1.3.json";
    struct stat before {};
    stat(path.c_str(), &before);
    UpdateRecord later = SampleRecord();
    later.imagePath = L"/x.bin";
    ASSERT_TRUE(WriteRecord(folder_, later).Ok());
    struct stat after {};
    stat(path.c_str(), &after);
    // A new file took the name: a reader never sees one half-written.
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(ReadRecordFile(path).record, later);
}

TEST_F(UpdateRecordTest, AFailedWriteLeavesNothingBehind) {
    ASSERT_TRUE(zel::tool::MakeStateFolder(folder_).Ok());
    // A folder holds the record's name: the rename cannot replace it.
    std::filesystem::create_directories(folder_.path + "update-1-1.3.json/inside");
    const zel::tool::FileResult result = WriteRecord(folder_, SampleRecord());
    EXPECT_THAT(result.error, HasSubstr(folder_.path + "update-1-1.3.json"));
    EXPECT_EQ(FilesIn(folder_.path), std::vector<std::string>{"update-1-1.3.json"});
    // And a record that cannot be written is reported, the folder too.
    dir_.Write("plain", "a file");
    // The folder itself cannot be made under a regular file, so writing fails before any record
    // exists.
    EXPECT_FALSE(WriteRecord({dir_.Path() + "plain/zel-fwtool/", false}, SampleRecord()).Ok());
}

// Every way a record file can be damaged or foreign: reported with what is
// wrong, never returned as a record.
TEST_F(UpdateRecordTest, ADamagedOrForeignFileIsReportedNotTrusted) {
    const std::string good = RecordText(SampleRecord());
    // ordered_json keeps the written key order, so each case differs from a good record in one
    // value only.
    nlohmann::ordered_json json = nlohmann::ordered_json::parse(good);
    // Replaces or adds one key in a copy of the good record and returns its text.
    auto with = [&](const char* key, const nlohmann::ordered_json& value) {
        nlohmann::ordered_json changed = json;
        changed[key] = value;
        return changed.dump();
    };
    struct Case {
        const char* name;
        std::string text;
        const char* problem;
    };
    // Each case is written under update-1-1.3.json, so the port inside must be 1-1.3 and not
    // simulated; "names port" shows a mismatch with the file name.
    std::vector<Case> cases = {
        {"empty", "", "is not a JSON object"},
        {"not JSON", "port=1-1.3\n", "is not a JSON object"},
        {"an array", "[1, 2]", "is not a JSON object"},
        {"deeply nested", std::string(30000, '[') + std::string(30000, ']'), "is not a JSON object"},
        {"another program's JSON", R"({"port": "1-1.3"})", "is not an update record of zel-fwtool"},
        {"another format", with("format", "something else"), "is not an update record of zel-fwtool"},
        {"a later version", with("version", 2), "another version"},
        {"a port of another file", with("port", "1-1.4"), "names port 1-1.4"},
        {"a simulated record under a real name", with("simulated", true), "names port 1-1.3"},
        {"an empty port", with("port", ""), "\"port\" is empty"},
        {"a mask as a number", with("block_mask", 4294967282u), "\"block_mask\" has the wrong type"},
        {"a mask of nine digits", with("block_mask", "1fffffff2"), "\"block_mask\" is not a hex number"},
        {"a vendor ID of five digits", with("vendor_id", "11209"), "\"vendor_id\" is not a hex number"},
        {"a sign in a number", with("flag_offset", "-3000"), "\"flag_offset\" is not a hex number"},
        {"a relative image path", with("image", "fw.bin"), "\"image\" is not an absolute path"},
        {"a short digest", with("image_sha256", "9f86d081"), "\"image_sha256\" is not 64"},
        {"an upper-case digest", with("image_sha256", std::string(64, 'A')), "\"image_sha256\" is not 64"},
        {"an empty image", with("image_length", 0), "\"image_length\" is out of range"},
        {"a negative length", with("image_length", -5), "\"image_length\" is out of range"},
        {"a fractional length", with("image_length", 1.5), "\"image_length\" has the wrong type"},
        {"process 0", with("pid", 0), "\"pid\" is out of range"},
        {"a process beyond every PID", with("pid", 1ull << 40), "\"pid\" is out of range"},
        {"a flag as text", with("verify", "yes"), "\"verify\" has the wrong type"},
        {"a time without zone", with("started", "2024-05-01T12:34:56"), "\"started\" is not a time"},
        {"31 February", with("started", "2024-02-31T12:34:56Z"), "\"started\" is not a time"},
        {"a short time", with("started", "2024-5-1T12:34:56Z"), "\"started\" is not a time"},
    };
    // Dropping format or version makes the file not an update record at all; dropping any other
    // key is reported as missing.
    for (const auto& [key, value] : json.items()) {
        nlohmann::ordered_json without = json;
        without.erase(key);
        const bool marker = key == "format" || key == "version";
        cases.push_back({"without one key", without.dump(), marker ? "update record" : "is missing"});
    }
    // Cut short anywhere, as by a crash of a writer that did not sync.
    for (size_t length = 0; length + 1 < good.size(); ++length)
        cases.push_back({"cut short", good.substr(0, length), ""});

    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << ": " << c.text.substr(0, 200));
        dir_.Write("update-1-1.3.json", c.text);
        const StoredRecord stored = ReadRecordFile(dir_.File("update-1-1.3.json"));
        EXPECT_FALSE(stored.record.has_value());
        EXPECT_NE(stored.problem, "");
        EXPECT_THAT(stored.problem, HasSubstr(c.problem));
    }
}

// What a record file cannot be is refused before it is read: a FIFO would
// block a reader, a link could point anywhere.
TEST_F(UpdateRecordTest, OnlyASmallRegularFileIsRead) {
    const std::string name = "update-1-1.3.json";
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* problem;
    };
    // A symbolic link is refused even when its target is a good record.
    const Case cases[] = {
        {"a FIFO", [](const std::string& path) { mkfifo(path.c_str(), 0600); }, "not a small regular file"},
        {"a folder", [](const std::string& path) { std::filesystem::create_directory(path); }, "not a small regular file"},
        {"a link to a good record",
         [this](const std::string& path) {
             dir_.Write("elsewhere.json", RecordText(SampleRecord()));
             std::filesystem::create_symlink(dir_.File("elsewhere.json"), path);
         },
         "cannot be read"},
        {"a large file", [this, name](const std::string&) { dir_.Write(name, std::string(70000, ' ')); },
         "not a small regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case leaves a different kind of entry under the same name, and remove_all clears
        // any of them.
        std::filesystem::remove_all(dir_.File(name));
        c.make(dir_.File(name));
        const StoredRecord stored = ReadRecordFile(dir_.File(name));
        EXPECT_FALSE(stored.record.has_value());
        EXPECT_THAT(stored.problem, HasSubstr(c.problem));
    }
}

// Records go to two folders with the same port but different pids, so the found pid shows which
// folder won.
TEST_F(UpdateRecordTest, IsFoundInTheFirstFolderThatHoldsOneAndListedWithTheDamagedOnes) {
    const StateFolder user{dir_.Path() + "user/", false};
    const StateFolder system{dir_.Path() + "system/", true};
    UpdateRecord byUser = SampleRecord(L"1-1.3");
    byUser.pid = 1;
    UpdateRecord byRoot = SampleRecord(L"1-1.3");
    byRoot.pid = 2;
    ASSERT_TRUE(WriteRecord(user, byUser).Ok());
    ASSERT_TRUE(WriteRecord(system, byRoot).Ok());
    ASSERT_TRUE(WriteRecord(system, SampleRecord(L"2-1")).Ok());
    // The user folder already exists from WriteRecord; create_directories succeeds on an existing
    // folder.
    std::filesystem::create_directories(dir_.Path() + "user");
    // A record named for port 4 that holds only "{".
    std::ofstream(dir_.Path() + "user/update-4.json") << "{";
    std::ofstream(dir_.Path() + "user/notes.txt") << "not a record";

    EXPECT_EQ(FindRecord({user, system}, L"1-1.3", false)->record, byUser);
    EXPECT_EQ(FindRecord({system, user}, L"1-1.3", false)->record, byRoot);
    EXPECT_EQ(FindRecord({user, system}, L"2-1", false)->record, SampleRecord(L"2-1"));
    EXPECT_FALSE(FindRecord({user, system}, L"9-9", false).has_value());
    // A damaged record still counts as found: it comes back with its problem instead of the search
    // moving on to the next folder.
    const std::optional<StoredRecord> damaged = FindRecord({user, system}, L"4", false);
    ASSERT_TRUE(damaged.has_value());
    EXPECT_FALSE(damaged->record.has_value());
    EXPECT_THAT(damaged->problem, HasSubstr("is not a JSON object"));

    // notes.txt is not listed, and the missing folder contributes nothing. Folders come in the
    // order given, with each folder's records in name order.
    const std::vector<StoredRecord> listed = ListRecords({user, system, {dir_.Path() + "missing/", false}});
    std::vector<std::string> paths;
    for (const StoredRecord& stored : listed) paths.push_back(stored.path.substr(dir_.Path().size()));
    EXPECT_EQ(paths, (std::vector<std::string>{"user/update-1-1.3.json", "user/update-4.json",
                                               "system/update-1-1.3.json", "system/update-2-1.json"}));
    EXPECT_TRUE(listed[0].record.has_value());
    EXPECT_FALSE(listed[1].record.has_value());
    EXPECT_EQ(listed[3].record, SampleRecord(L"2-1"));
}

TEST_F(UpdateRecordTest, IsRemovedOnceAndThenGone) {
    ASSERT_TRUE(WriteRecord(folder_, SampleRecord()).Ok());
    const std::string path = FindRecord({folder_}, L"1-1.3", false)->path;
    EXPECT_TRUE(zel::tool::RemoveRecord(path).Ok());
    EXPECT_FALSE(FindRecord({folder_}, L"1-1.3", false).has_value());
    // Removing a record that is already gone still succeeds.
    EXPECT_TRUE(zel::tool::RemoveRecord(path).Ok());
    // A record that cannot be removed stays, and says why.
    std::filesystem::create_directories(dir_.Path() + "locked/update-1.json/x");
    EXPECT_THAT(zel::tool::RemoveRecord(dir_.Path() + "locked/update-1.json").error,
                HasSubstr(dir_.Path() + "locked/update-1.json"));
}

// In progress only while the recorded process lives and holds the device's
// lock; a lock held by someone else (a `list` opening the device) or a
// process that is gone means the update was interrupted.
TEST_F(UpdateRecordTest, IsInProgressOnlyWhileItsProcessHoldsTheLock) {
    // The child exits at once and is reaped, leaving a PID that names no live process unless the
    // system reuses it.
    const pid_t ended = fork();
    if (ended == 0) _exit(0);
    waitpid(ended, nullptr, 0);
    struct Case {
        const char* name;
        int64_t pid;
        bool lockHeld;
        RecordState state;
    };
    const Case cases[] = {
        {"this process, lock held", getpid(), true, RecordState::InProgress},
        {"this process, lock free", getpid(), false, RecordState::Interrupted},
        {"an ended process, lock held", ended, true, RecordState::Interrupted},
        {"an ended process, lock free", ended, false, RecordState::Interrupted},
        {"process 1, lock held", 1, true, RecordState::InProgress},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateRecord record = SampleRecord();
        record.pid = c.pid;
        EXPECT_EQ(StateOf(record, c.lockHeld), c.state);
    }
}

}  // namespace
