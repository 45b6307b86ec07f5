// Where the tools keep their state, who can read it, and the names they give
// files in it.
#include "core/StateFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tool/TempDir.h"

namespace {

using zel::tool::FileNamePart;
using zel::tool::MakeStateFolder;
using zel::tool::ReadingStateFolders;
using zel::tool::StateEnvironment;
using zel::tool::StateFolder;
using zel::tool::WritingStateFolder;

// environment gives, going by the case names, the state-home setting, the home folder and whether
// the process is root. writes is the expected writing folder, "" when there is none; reads lists
// the expected reading folders in search order.
struct FolderCase {
    const char* name;
    StateEnvironment environment;
    std::string writes;
    bool shared;
    std::vector<std::string> reads;
};

// Reduces folders to their paths so that a whole list compares with the expected strings in one
// check.
std::vector<std::string> Paths(const std::vector<StateFolder>& folders) {
    std::vector<std::string> paths;
    for (const StateFolder& folder : folders) paths.push_back(folder.path);
    return paths;
}

// The rules the cases pin down: the writing folder is always read first, and the other folder
// follows. A relative state home counts as unset. A user without a home writes nowhere and reads
// only the system folder. Root with an absolute state home writes there unshared. A trailing slash
// on the home gives no doubled slash.
TEST(StateFolderTest, WritersAndReadersAgreeOnTheFolders) {
    const FolderCase cases[] = {
        {"user", {"", "/home/ann", false}, "/home/ann/.local/state/zel-fwtool/", false,
         {"/home/ann/.local/state/zel-fwtool/", "/var/lib/zel-fwtool/"}},
        {"user with XDG_STATE_HOME", {"/srv/state", "/home/ann", false}, "/srv/state/zel-fwtool/", false,
         {"/srv/state/zel-fwtool/", "/var/lib/zel-fwtool/"}},
        {"root", {"", "/root", true}, "/var/lib/zel-fwtool/", true,
         {"/var/lib/zel-fwtool/", "/root/.local/state/zel-fwtool/"}},
        // Tests and scripts point even root at a scratch folder.
        {"root with XDG_STATE_HOME", {"/tmp/scratch/", "/root", true}, "/tmp/scratch/zel-fwtool/", false,
         {"/tmp/scratch/zel-fwtool/", "/var/lib/zel-fwtool/"}},
        // The XDG rules: a relative path is no setting.
        {"relative XDG_STATE_HOME", {"state", "/home/ann", false}, "/home/ann/.local/state/zel-fwtool/", false,
         {"/home/ann/.local/state/zel-fwtool/", "/var/lib/zel-fwtool/"}},
        {"root with relative XDG_STATE_HOME", {"state", "", true}, "/var/lib/zel-fwtool/", true,
         {"/var/lib/zel-fwtool/"}},
        {"user without a home", {"", "", false}, "", false, {"/var/lib/zel-fwtool/"}},
        {"home with a trailing slash", {"", "/home/ann/", false}, "/home/ann/.local/state/zel-fwtool/", false,
         {"/home/ann/.local/state/zel-fwtool/", "/var/lib/zel-fwtool/"}},
    };
    for (const FolderCase& c : cases) {
        SCOPED_TRACE(c.name);
        const StateFolder writes = WritingStateFolder(c.environment);
        EXPECT_EQ(writes.path, c.writes);
        EXPECT_EQ(writes.shared, c.shared);
        EXPECT_EQ(Paths(ReadingStateFolders(c.environment)), c.reads);
    }
}

TEST(StateFolderTest, TheEnvironmentOfTheProcessDecides) {
    // kept copies the value because setenv may invalidate the pointer that getenv returned.
    const char* previous = std::getenv("XDG_STATE_HOME");
    const std::string kept = previous != nullptr ? previous : "";
    setenv("XDG_STATE_HOME", "/tmp/elsewhere", 1);
    const StateFolder writes = WritingStateFolder(zel::tool::CurrentStateEnvironment());
    // Restored before the checks, and unset again when it was unset before, so that later tests
    // see the environment they started with.
    if (previous != nullptr)
        setenv("XDG_STATE_HOME", kept.c_str(), 1);
    else
        unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(writes.path, "/tmp/elsewhere/zel-fwtool/");
    EXPECT_FALSE(writes.shared);
}

// Returns the permission bits, setuid, setgid and sticky included. The stat result is not checked:
// a missing path reads as 0, which fails any expected mode.
mode_t ModeOf(const std::string& path) {
    struct stat status {};
    stat(path.c_str(), &status);
    return status.st_mode & 07777;
}

// Records name image paths and backups hold firmware: a user's folder is
// the user's alone; the system's is readable so that users find what root
// left there. The modes hold whatever the umask.
TEST(StateFolderTest, IsCreatedWithModesForItsReaders) {
    // folder is the expected mode of the last folder in the path; files is what FileMode gives the
    // files put in it.
    struct Case {
        bool shared;
        mode_t folder;
        mode_t files;
    };
    const Case cases[] = {{false, 0700, 0600}, {true, 0755, 0644}};
    // A umask that would take the shared folder's read bits.
    const mode_t umaskBefore = umask(0077);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shared ? "shared" : "user's");
        zel::test::TempDir dir;
        // Three levels are missing below the temporary folder, so MakeStateFolder must create the
        // parents as well.
        const StateFolder folder{dir.Path() + "state/deeper/zel-fwtool/", c.shared};
        ASSERT_TRUE(MakeStateFolder(folder).Ok());
        EXPECT_EQ(ModeOf(folder.path), c.folder);
        // Parents created along the way get 0700 even for a shared folder; only the last folder
        // takes the shared mode.
        EXPECT_EQ(ModeOf(dir.Path() + "state"), 0700u);
        EXPECT_EQ(ModeOf(dir.Path() + "state/deeper"), 0700u);
        EXPECT_EQ(folder.FileMode(), c.files);
        // A second time finds it there.
        EXPECT_TRUE(MakeStateFolder(folder).Ok());
    }
    umask(umaskBefore);
}

TEST(StateFolderTest, CannotBeCreatedWithoutAPlaceForIt) {
    zel::test::TempDir dir;
    // A regular file in the middle of the path makes creation fail with ENOTDIR, reported as "Not
    // a directory".
    dir.Write("file", "not a folder");
    EXPECT_THAT(MakeStateFolder({dir.Path() + "file/zel-fwtool/", false}).error,
                testing::AllOf(testing::HasSubstr(dir.Path() + "file"), testing::HasSubstr("Not a directory")));
    // An empty path, which a user without a home is given, yields an error that points to
    // XDG_STATE_HOME.
    EXPECT_THAT(MakeStateFolder({"", false}).error, testing::HasSubstr("XDG_STATE_HOME"));
}

TEST(StateFolderTest, SerialsAndPortsBecomeSafeFileNames) {
    // Letters, digits, '-', '+', '_' and inner dots stay; any other byte becomes '_', one per
    // byte, so the two-byte UTF-8 letter gives two. A leading dot becomes '_', so "../etc/passwd"
    // gives "_._etc_passwd". Empty text gives "_", and results are cut to 64 characters.
    const std::pair<std::string, std::string> cases[] = {
        {"SIM-0001", "SIM-0001"},
        {"1-1.3", "1-1.3"},
        {"A1+b_c", "A1+b_c"},
        {"a/b", "a_b"},
        {"../etc/passwd", "_._etc_passwd"},
        {".hidden", "_hidden"},
        {".", "_"},
        {"", "_"},
        {"with space\ttab", "with_space_tab"},
        {"Z\xC3\xA4h", "Z__h"},
        {std::string(100, 'x'), std::string(64, 'x')},
    };
    for (const auto& [text, name] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(FileNamePart(text), name);
    }
}

}  // namespace
