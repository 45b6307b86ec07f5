// zel-fwtool doctor's checks run against a fabricated system: a sysfs tree
// with a device of ours behind a hub and a keyboard, /dev nodes with owners,
// modes and ACLs, /proc, /run and udev's rules folders. Each case changes one
// thing and reads what the checks say about it.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "FakeSysfs.h"
#include "RecordingDriver.h"
#include "core/FlashTable.h"
#include "core/UdevRule.h"
#include "doctor/Doctor.h"
#include "doctor/UdevRuleCheck.h"
#include "tool/TempDir.h"

namespace zel::test {
namespace {

namespace fs = std::filesystem;
using doctor::Check;
using doctor::Status;

// Configuration text with one [KnownIDs] identity, one [DfuPatchInfos] identity and two controller
// names. The Machine writes a boot file for each controller name, and the expected "1 [KnownIDs]
// and 1 [DfuPatchInfos] identities" detail counts these entries.
constexpr char kIni[] =
    "[KnownIDs]\nNum=1\nID0=0x1209, 0x0002, 0x0100\n"
    "[DfuPatchInfos]\nNum=1\nInfo0=0x1209, 0x0003, 0x0100, 0, 2, 0\n"
    "[ChipsetInfo]\nControllerNum=2\nControllerName0=CTRL0\nControllerName1=CTRL1\n"
    "HDCodecNum=1\nHDCodecName0=HD\nIISCodecNum=1\nIISCodecName0=IIS\n";
// Plain text of the flash table: a header line and one chip line, which is why the ok case expects
// "1 flash chip(s)". WriteConfig encrypts this text into zel.dat.
constexpr char kFlashTable[] = "Chip\nW25Q40, 0x00080000, 0x1000, 0x0100, EF, 40, 14, 0, 0, 9F\n";
// The three identities the configuration yields: the DFU-mode one plus one from each section of
// kIni. Cases pick them by index, so their order matters: 0 is DFU mode, 1 is the device present
// by default, 2 is the patch identity.
const std::vector<tool::UsbIdentity> kIdentities = {{0x040D, 0x37FF, tool::IdentitySource::DfuMode},
                                                    {0x1209, 0x0002, tool::IdentitySource::KnownIds},
                                                    {0x1209, 0x0003, tool::IdentitySource::DfuPatchInfos}};
// The hidraw number of our device, so its node is hidraw3, which is what the driver expectations
// name. The keyboard gets hidraw0.
constexpr int kOurNode = 3;
constexpr int kKeyboardNode = 0;
// The uid and gid RunAsNobody switches to. The expected texts call this user "nobody", so they
// hold only where the host's user database gives that name to this uid.
constexpr uid_t kNobody = 65534;

// Writes a header comment followed by one udev line per identity, in the order given. Passing a
// subset leaves the other identities out, which is how cases build an incomplete rule.
std::string Rules(const std::vector<tool::UsbIdentity>& identities) {
    std::string text = "# made by zel-config-export\n";
    for (const tool::UsbIdentity& identity : identities) text += tool::UdevRuleLine(identity);
    return text;
}

// Expectations match a part of a detail or fix rather than the whole text, so wording around that
// part can change without breaking the cases.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A user's name as the checks give it.
std::string Name(uid_t uid) {
    // Without a passwd entry the name falls back to "uid N", so expectations built with Name(1000)
    // match on hosts that have no user 1000.
    const passwd* entry = getpwuid(uid);
    return entry != nullptr ? entry->pw_name : "uid " + std::to_string(uid);
}

// A uevent source that has a socket to give, or none.
class FakeUevents : public platform::UeventSource {
public:
    bool available = true;
    int Open() override {
        int fds[2];
        if (!available || socketpair(AF_UNIX, SOCK_DGRAM, 0, fds) != 0) return -1;
        close(fds[1]);
        return fds[0];
    }
};

// The fabricated system. By default: everything in order, the device 1209:0002
// on port 3 of a hub on port 1, a keyboard on port 2, a local active session.
class Machine {
public:
    Machine() {
        // Another user must be able to reach everything below the roots.
        fs::permissions(fs::path(sysfs_.SysRoot()).parent_path(), fs::perms::owner_all | fs::perms::group_read |
                                                                      fs::perms::group_exec | fs::perms::others_read |
                                                                      fs::perms::others_exec);
        fs::permissions(fs::path(dir_.Path()).parent_path(),
                        fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec |
                            fs::perms::group_read | fs::perms::group_exec);
        // Bus 1 with hub 1-1; our device 1-1.3 has two interfaces, and its HID node sits on
        // interface 1. Its 1209:0002 is the [KnownIDs] entry of kIni, so the checks count it as
        // ours.
        sysfs_.AddRootHub(1);
        sysfs_.AddUsbDevice("1-1", {.interfaces = 1, .product = "USB2.0 Hub"});
        sysfs_.AddUsbDevice("1-1.3", {.interfaces = 2, .product = "Touch Controller"});
        sysfs_.AddHidNode("1-1.3:1.1", {.vendor = 0x1209, .product = 0x0002, .instance = 2, .hidraw = kOurNode});
        // The keyboard's 046D:C31C appears nowhere in the configuration, so it is the "other
        // device" that the checks must leave unopened.
        sysfs_.AddUsbDevice("1-2", {.interfaces = 1, .product = "Keyboard"});
        sysfs_.AddHidNode("1-2:1.0", {.vendor = 0x046D, .product = 0xC31C, .instance = 1, .hidraw = kKeyboardNode,
                                      .descriptor = kKeyboardWithConsumer});
        // Mode 0666 lets any user open the node, so by default the access check is ok even when
        // run as nobody.
        Chmod(sysfs_.DevNode(kOurNode), 0666);
        Write("proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
        // An identity map over the full range means the process has no user namespace of its own.
        // The namespace case writes a shifted map instead.
        Write("proc/self/uid_map", "         0          0 4294967295\n");
        // Places the process in session 2, so the session check reads run/systemd/sessions/2.
        Write("proc/self/cgroup", "0::/user.slice/user-1000.slice/session-2.scope\n");
        // Declares hidraw's major number as 241, which shows up in the container fix as "c 241:*
        // rmw".
        Write("proc/devices", "Character devices:\n  1 mem\n241 hidraw\n");
        // The mere existence of this file is what the udev case removes to get "udev is not
        // running".
        Write("run/udev/control", "");
        Write("run/systemd/sessions/2", "UID=1000\nUSER=alice\nACTIVE=1\nSEAT=seat0\nREMOTE=0\nTYPE=wayland\n");
        for (const char* folder : {"etc/udev/rules.d", "lib/udev/rules.d", "config"})
            fs::create_directories(Path(folder));
        // The rule covers all three identities; cases rewrite it, remove it or shadow it from etc.
        Write("lib/udev/rules.d/70-zel-hid.rules", Rules(kIdentities));
        WriteConfig(kIni);
        Write("config/CTRL0.bin", "boot");
        Write("config/CTRL1.bin", "boot");
        // The configuration file, how it was named, and its folder. The missing-folder case swaps
        // in an empty file path and a folder that does not exist.
        input_.config = {Path("config/"), "given with --config", Path("config")};
        // This folder prefixes the zel-config-export command that the udev rule fix prints.
        input_.programDir = "/usr/libexec/zel-fwtool/";
        host_.sysRoot = sysfs_.SysRoot();
        host_.devRoot = sysfs_.DevRoot();
        host_.procRoot = Path("proc");
        host_.runRoot = Path("run");
        // The etc folder is listed before lib, so a file of the same name in etc shadows the one
        // in lib, as the /etc and /dev/null cases expect.
        host_.rulesDirs = {Path("etc/udev/rules.d"), Path("lib/udev/rules.d")};
        // Opens and ioctls go through RecordingDriver, which lets the first test check exactly
        // which nodes were opened and that no ioctl was made.
        host_.syscalls = &driver_;
        host_.uevents = &uevents_;
    }

    std::string Path(const std::string& name) const { return dir_.File(name); }
    // Creates any missing parent folders and writes in binary, so the bytes in the file are
    // exactly the text given.
    void Write(const std::string& name, const std::string& text) const {
        fs::create_directories(fs::path(Path(name)).parent_path());
        std::ofstream(Path(name), std::ios::binary) << text;
    }
    void Remove(const std::string& name) const { fs::remove(Path(name)); }
    // Converts the number straight into fs::perms, which replaces every permission bit of the path
    // (the default of fs::permissions).
    static void Chmod(const std::string& path, unsigned mode) {
        fs::permissions(path, static_cast<fs::perms>(mode));
    }
    // The configuration and its zel.dat, encrypted with the password it names.
    void WriteConfig(const std::string& ini) const {
        Write("config/ZelDfuTool.ini", ini);
        std::string table = kFlashTable;
        tool::CryptFlashTable(reinterpret_cast<uint8_t*>(table.data()), table.size(),
                              tool::ReadFlashTablePassword(ini::IniFile::Parse(ini)));
        Write("config/zel.dat", table);
    }

    FakeSysfs& Sysfs() { return sysfs_; }
    doctor::Host& Host() { return host_; }
    doctor::DoctorInput& Input() { return input_; }
    RecordingDriver& Driver() { return driver_; }
    FakeUevents& Uevents() { return uevents_; }

    std::vector<Check> Run() const { return doctor::RunChecks(input_, host_); }

    // The checks run by the user nobody in a child process (the test runs
    // as root): what an unprivileged user is told.
    std::vector<Check> RunAsNobody() const {
        // The child drops supplementary groups, then the gid, then the uid. The uid must go last,
        // since an unprivileged process can no longer change its groups. Exit code 2 means the
        // drop failed; 3 means the JSON was not written in full.
        int fds[2];
        if (pipe(fds) != 0) return {};
        const pid_t child = fork();
        if (child == 0) {
            close(fds[0]);
            if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
                setresuid(kNobody, kNobody, kNobody) != 0)
                _exit(2);
            const std::string json = doctor::ToJson(Run());
            const bool written = write(fds[1], json.data(), json.size()) == static_cast<ssize_t>(json.size());
            _exit(written ? 0 : 3);
        }
        // The parent closes its copy of the write end; otherwise read would never see end of file
        // and the loop would block after the child exits.
        close(fds[1]);
        std::string json;
        char buffer[4096];
        for (ssize_t got; (got = read(fds[0], buffer, sizeof(buffer))) > 0;)
            json.append(buffer, static_cast<size_t>(got));
        close(fds[0]);
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child run as nobody failed";
        std::vector<Check> checks;
        // When the child failed before writing, no checks come back, so each expectation then
        // fails with "no check named".
        if (json.empty()) return checks;
        const nlohmann::json parsed = nlohmann::json::parse(json);
        for (const auto& item : parsed["checks"]) {
            // Rebuilds each Check from the JSON. "ok" and "warning" map to their statuses and any
            // other text becomes Problem. A null fix becomes an empty string, which ExpectCheck
            // reads as "no fix".
            const std::string status = item["status"];
            checks.push_back({item["name"], status == "ok" ? Status::Ok : status == "warning" ? Status::Warning
                                                                                               : Status::Problem,
                              item["detail"], item["fix"].is_null() ? "" : item["fix"].get<std::string>()});
        }
        return checks;
    }

private:
    FakeSysfs sysfs_;
    TempDir dir_;
    doctor::Host host_;
    doctor::DoctorInput input_;
    RecordingDriver driver_;
    FakeUevents uevents_;
};

// The checks of one name, in order.
std::vector<Check> Named(const std::vector<Check>& checks, const std::string& name) {
    std::vector<Check> found;
    for (const Check& check : checks)
        if (check.name == name) found.push_back(check);
    return found;
}

// What a case expects of the first check of a name.
struct Expected {
    std::string name;
    Status status;
    std::string detail;  // a part of the detail
    // Empty means the check must have no fix at all, not "anything goes".
    std::string fix;     // a part of the fix; empty: no fix at all
};

// Only the first check with the name is compared. Every check's name and detail are collected so
// that a missing name shows what was reported instead. ASSERT_FALSE leaves only this function.
// Statuses are compared as their names so that a failure prints readable words.
void ExpectCheck(const std::vector<Check>& checks, const Expected& expected) {
    const std::vector<Check> found = Named(checks, expected.name);
    std::string all;
    for (const Check& check : checks) all += check.name + ": " + check.detail + "\n";
    ASSERT_FALSE(found.empty()) << "no check named " << expected.name << " in\n" << all;
    const Check& check = found.front();
    EXPECT_EQ(doctor::StatusName(check.status), std::string(doctor::StatusName(expected.status))) << check.detail;
    EXPECT_TRUE(Has(check.detail, expected.detail)) << check.detail << "\n  wanted: " << expected.detail;
    if (expected.fix.empty())
        EXPECT_EQ(check.fix, "") << check.detail;
    else
        EXPECT_TRUE(Has(check.fix, expected.fix)) << check.fix << "\n  wanted: " << expected.fix;
}

struct Case {
    std::string what;
    // Applied to a freshly built Machine before the checks run, so a change only has to describe
    // how it differs from the default system.
    std::function<void(Machine&)> change;
    std::vector<Expected> expected;
};

void RunCases(const std::vector<Case>& cases, bool asNobody = false) {
    // Each case builds its own Machine in its own temporary folders, so changes made by one case
    // never reach the next. SCOPED_TRACE labels any failure with the case's text.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Machine machine;
        c.change(machine);
        const std::vector<Check> checks = asNobody ? machine.RunAsNobody() : machine.Run();
        for (const Expected& expected : c.expected) ExpectCheck(checks, expected);
    }
}

TEST(DoctorTest, EverythingInOrderIsOkButTheHub) {
    Machine machine;
    const std::vector<Check> checks = machine.Run();
    std::vector<std::string> lines;
    for (const Check& check : checks) lines.push_back(std::string(doctor::StatusName(check.status)) + " " + check.name);
    // The order is the order in which the checks report. The hub warning is the only one that is
    // not ok, because our device sits behind hub 1-1. A warning alone still gives exit code 0.
    const std::vector<std::string> expected = {
        "ok configuration", "ok flash table", "ok boot files", "ok udev rule", "ok access", "ok session",
        "ok udev", "ok uevents", "ok kernel", "ok virtualisation", "warning hub"};
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(doctor::ExitCode(checks), 0);
    // The keyboard is never opened; our node is opened and closed, and no
    // ioctl of any kind, let alone a report, reaches it.
    EXPECT_EQ(machine.Driver().Opened(), std::vector<std::string>{"hidraw3"});
    EXPECT_EQ(machine.Driver().OpenedForWriting(), std::vector<std::string>{"hidraw3"});
    EXPECT_TRUE(machine.Driver().Ioctls().empty());
}

TEST(DoctorTest, ConfigurationSaysWhichFileWhyAndWhatIsMissing) {
    RunCases({
        {"loads", [](Machine&) {},
         {{"configuration", Status::Ok, "config/ZelDfuTool.ini (given with --config): loads, 1 [KnownIDs] and 1 "
                                        "[DfuPatchInfos] identities", ""},
          {"flash table", Status::Ok, "config/zel.dat decrypts: 1 flash chip(s)", ""},
          {"boot files", Status::Ok, "config/CTRL0.bin, ", ""}}},
        {"no configuration file", [](Machine& m) { m.Remove("config/ZelDfuTool.ini"); },
         {{"configuration", Status::Problem, "config/ZelDfuTool.ini (given with --config) does not exist",
           "copy the configuration that comes with your devices to "}}},
        {"a folder --config names that is not there",
         [](Machine& m) { m.Input().config = {"", "given with --config", "/no/such/folder"}; },
         {{"configuration", Status::Problem, "the folder /no/such/folder given with --config does not exist",
           "name an existing folder"}}},
        {"a table without its count",
         [](Machine& m) { m.WriteConfig(std::string(kIni).replace(std::string(kIni).find("Num=1"), 5, "")); },
         {{"configuration", Status::Problem, "does not load: it lacks [KnownIDs] Num (counts from 1)",
           "give [KnownIDs] Num in "}}},
        {"zel.dat missing", [](Machine& m) { m.Remove("config/zel.dat"); },
         {{"flash table", Status::Problem, "config/zel.dat does not exist", "zel-flash-table --ini "}}},
        {"zel.dat made with another password",
         [](Machine& m) {
             // zel.dat is written with kIni's password first, and only then is the ini replaced by
             // one that names another password, so the two files disagree.
             m.WriteConfig(kIni);
             const std::string ini = std::string(kIni) + "[FlashTable]\nPassword=not the one\n";
             m.Write("config/ZelDfuTool.ini", ini);
         },
         {{"flash table", Status::Problem, "does not decrypt to a flash table with the password of [FlashTable]",
           "[FlashTable] Password"}}},
        {"a boot file missing", [](Machine& m) { m.Remove("config/CTRL1.bin"); },
         {{"boot files", Status::Problem, "missing: ", "copy the boot file that the device's maker supplies"}}},
        {"a [Simulator] section",
         [](Machine& m) { m.WriteConfig(std::string(kIni) + "[Simulator]\nKind=HidPatch\n"); },
         {{"configuration", Status::Warning, "makes the other commands drive simulated devices",
           "delete the [Simulator] section of "}}},
    });
}

TEST(DoctorTest, UdevRuleMustNameEveryIdentityWhereUdevReadsIt) {
    // The line the fix should offer for the [DfuPatchInfos] identity. The USB-node case reuses it
    // to show that a SUBSYSTEM=="usb" line does not count for the hidraw node.
    const std::string lacking = "SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"1209\", ATTRS{idProduct}==\"0003\", "
                                "TAG+=\"uaccess\"\n";
    RunCases({
        {"the shipped rule", [](Machine&) {},
         {{"udev rule", Status::Ok,
           "lib/udev/rules.d/70-zel-hid.rules give(s) access to all identities of the configuration (3)", ""}}},
        {"no rule at all", [](Machine& m) { m.Remove("lib/udev/rules.d/70-zel-hid.rules"); },
         {{"udev rule", Status::Problem, "gives access to the devices' HID interfaces",
           "/usr/libexec/zel-fwtool/zel-config-export udev-rules "}},
        },
        {"a rule that lacks an ID",
         [](Machine& m) { m.Write("lib/udev/rules.d/70-zel-hid.rules", Rules({kIdentities[0], kIdentities[1]})); },
         {{"udev rule", Status::Problem, "lack(s) 1209:0003 ([DfuPatchInfos])", "  " + lacking}}},
        {"a file in /etc takes the place of the complete one",
         [](Machine& m) { m.Write("etc/udev/rules.d/70-zel-hid.rules", Rules({kIdentities[0]})); },
         {{"udev rule", Status::Problem,
           "etc/udev/rules.d/70-zel-hid.rules lack(s) 1209:0002 ([KnownIDs]), 1209:0003 ([DfuPatchInfos])",
           "etc/udev/rules.d/70-zel-hid.rules (a file of that name there takes the place"}}},
        {"masked with a link to /dev/null",
         [](Machine& m) {
             // A link to /dev/null in etc shadows the full rule in lib, leaving no effective rule.
             fs::create_symlink("/dev/null", m.Path("etc/udev/rules.d/70-zel-hid.rules"));
         },
         {{"udev rule", Status::Problem, "no rule in ", "| sudo tee "}}},
        {"uaccess after 73-seat-late.rules does nothing",
         [](Machine& m) {
             // The name 99-zel.rules sorts after 73-seat-late.rules, so its uaccess tag arrives
             // too late even though it names every identity.
             m.Remove("lib/udev/rules.d/70-zel-hid.rules");
             m.Write("etc/udev/rules.d/99-zel.rules", Rules(kIdentities));
         },
         {{"udev rule", Status::Problem, "comes after 73-seat-late.rules", "zel-config-export"}}},
        {"a group rule with patterns and a continued line",
         [](Machine& m) {
             // A group and mode rule also counts as access. The backslash-continued line must be
             // joined before matching, and the pattern 000[23] covers both 0002 and 0003.
             m.Write("lib/udev/rules.d/70-zel-hid.rules",
                     "KERNEL==\"hidraw*\", ATTRS{idVendor}==\"040d\", ATTRS{idProduct}==\"37ff\", \\\n"
                     "  GROUP=\"plugdev\", MODE=\"0660\"\n"
                     "SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"1209\", ATTRS{idProduct}==\"000[23]\", "
                     "MODE=\"0666\"\n");
         },
         {{"udev rule", Status::Ok, "give(s) access to all identities of the configuration (3)", ""}}},
        {"systemd's rule for security keys is not ours",
         [](Machine& m) {
             m.Remove("lib/udev/rules.d/70-zel-hid.rules");
             // Matches on an environment value and names no IDs, so it must not be taken as giving
             // access to ours.
             m.Write("lib/udev/rules.d/70-uaccess.rules",
                     "SUBSYSTEM==\"hidraw\", ENV{ID_SECURITY_TOKEN}==\"1\", TAG+=\"uaccess\"\n");
         },
         {{"udev rule", Status::Problem, "no rule in ", "zel-config-export udev-rules"}}},
        {"a rule for the USB device node, not the hidraw node",
         [](Machine& m) {
             m.Write("lib/udev/rules.d/70-zel-hid.rules",
                     Rules({kIdentities[0], kIdentities[1]}) +
                         "SUBSYSTEM==\"usb\", ATTRS{idVendor}==\"1209\", ATTRS{idProduct}==\"0003\", "
                         "TAG+=\"uaccess\"\n");
         },
         {{"udev rule", Status::Problem, "lack(s) 1209:0003", lacking}}},
        {"an upper-case ID, which udev compares as text",
         [](Machine& m) {
             // udev compares IDs as text, so the upper-case line does not match the lower-case
             // value the kernel gives, and the fix offers the lower-case form.
             m.Write("lib/udev/rules.d/70-zel-hid.rules",
                     Rules({kIdentities[1], kIdentities[2]}) +
                         "SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"040D\", ATTRS{idProduct}==\"37FF\", "
                         "TAG+=\"uaccess\"\n");
         },
         {{"udev rule", Status::Problem, "lack(s) 040d:37ff (DFU mode)",
           "ATTRS{idVendor}==\"040d\", ATTRS{idProduct}==\"37ff\""}}},
    });
}

TEST(DoctorTest, EachNodeOfOursIsOpenedAndOnlyThat) {
    RunCases({
        {"no device of ours",
         [](Machine& m) { m.Sysfs().RemoveUsbDevice("1-1.3"); },
         {{"devices", Status::Warning,
           "no HID interface of a device of ours is present (1 HID interface(s) of other devices, left alone)",
           "plug the device in"},
          {"hub", Status::Ok, "no device of ours is attached", ""}}},
    });
    // A second device, in DFU mode on a port of the computer, whose node
    // udev did not make: one check per node and per device.
    Machine machine;
    // A second device on port 4 of the root hub. Because devNode is false, sysfs lists its
    // interface but no node exists under /dev.
    machine.Sysfs().AddUsbDevice("1-4", {.interfaces = 1});
    machine.Sysfs().AddHidNode("1-4:1.0", {.vendor = 0x040D, .product = 0x37FF, .instance = 5, .hidraw = 5,
                                           .devNode = false});
    const std::vector<Check> access = Named(machine.Run(), "access");
    // One access check per node: the first is our hidraw3, and the second is the new hidraw5.
    ASSERT_EQ(access.size(), 2u);
    EXPECT_EQ(access[1].status, Status::Problem);
    EXPECT_TRUE(Has(access[1].detail, "hidraw5 (1-4, 040d:37ff): the kernel has the interface, but the node does not "
                                      "exist"))
        << access[1].detail;
    EXPECT_TRUE(Has(access[1].fix, "in a container, give it the host's /dev/hidraw nodes")) << access[1].fix;
    const std::vector<Check> hubs = Named(machine.Run(), "hub");
    ASSERT_EQ(hubs.size(), 2u);
    EXPECT_EQ(hubs[0].detail, "1-1.3 is behind the hub(s) 1-1 (USB2.0 Hub)");
    EXPECT_EQ(hubs[1].detail, "1-4 is on a port of the computer itself");
    EXPECT_EQ(hubs[1].status, Status::Ok);
}

// What a user who may not open the node is told, and the fix that fits the
// node, the rule and the session.
TEST(DoctorTest, ANodeTheUserCannotOpenSaysWhyAndWhatFixesIt) {
    // Switching to another uid with setresuid needs privilege.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the checks as the user nobody";
    // The start shared by each detail in which root owns the node with mode 0600.
    const std::string denied = "hidraw3 (1-1.3, 1209:0002): permission denied: owner root, group root, mode 0600, ";
    RunCases(
        {
            {"root only, rule in place, local seat: udev has not applied the rule",
             [](Machine& m) { Machine::Chmod(m.Sysfs().DevNode(kOurNode), 0600); },
             {{"access", Status::Problem, denied + "no ACL entries; you are nobody, not the owner, not in group root",
               doctor::ReloadCommand() + " (the rule came after the device)"}}},
            {"the seat's ACL names another user",
             [](Machine& m) {
                 // After a chmod to 0600, setting an access ACL makes the mode's group bits report
                 // the ACL's mask, so the expected detail reads 0660. The ACL must be accepted by
                 // the temporary folder's filesystem; if it is not, ASSERT_EQ leaves only the
                 // lambda, and the checks still run.
                 const std::string node = m.Sysfs().DevNode(kOurNode);
                 Machine::Chmod(node, 0600);
                 // version 2; user::rw-, user:1000:rw-, group::---, mask::rw-, other::---
                 const uint8_t acl[] = {2, 0, 0, 0, 1, 0, 6, 0, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 6, 0, 0xE8, 3, 0, 0,
                                        4, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0, 6, 0, 0xFF, 0xFF, 0xFF, 0xFF,
                                        0x20, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
                 ASSERT_EQ(setxattr(node.c_str(), "system.posix_acl_access", acl, sizeof(acl), 0), 0);
             },
             {{"access", Status::Problem, "mode 0660, ACL user:" + Name(1000) + ":rw-; you are nobody",
               "uaccess gave the node to " + Name(1000) + ", the user of the active session at the seat"}}},
            {"a group may open it, the user is not in it",
             [](Machine& m) {
                 const std::string node = m.Sysfs().DevNode(kOurNode);
                 // Needs a plugdev group on the host. The node becomes root:plugdev with mode
                 // 0660, so only members of that group can open it.
                 ASSERT_EQ(chown(node.c_str(), 0, getgrnam("plugdev")->gr_gid), 0);
                 Machine::Chmod(node, 0660);
             },
             {{"access", Status::Problem, "group plugdev, mode 0660, no ACL entries; you are nobody, not the owner, "
                                          "not in group plugdev",
               "sudo usermod -aG plugdev nobody"}}},
            {"the rule lacks the device's ID",
             [](Machine& m) {
                 Machine::Chmod(m.Sysfs().DevNode(kOurNode), 0600);
                 // With the device's own ID missing from the rule, the access fix points to the
                 // udev rule check first, instead of offering a reload.
                 m.Write("lib/udev/rules.d/70-zel-hid.rules", Rules({kIdentities[0]}));
             },
             {{"access", Status::Problem, denied, "first the udev rule (see \"udev rule\" above)"}}},
            {"over SSH a group rule is the fix",
             [](Machine& m) {
                 Machine::Chmod(m.Sysfs().DevNode(kOurNode), 0600);
                 // A remote session without a seat gets no uaccess ACL, so both access and session
                 // suggest a group rule.
                 m.Write("run/systemd/sessions/2", "ACTIVE=1\nREMOTE=1\nSERVICE=sshd\nREMOTE_HOST=10.0.0.2\n");
             },
             {{"access", Status::Problem, denied,
               "ATTRS{idVendor}==\"1209\", ATTRS{idProduct}==\"0002\", GROUP=\"plugdev\", MODE=\"0660\""},
              {"session", Status::Warning, "session 2 is remote through sshd from 10.0.0.2", "GROUP=\"plugdev\""}}},
            {"a node everyone may open", [](Machine&) {},
             {{"access", Status::Ok, "you can open it for reading and writing", ""}}},
        },
        true);
}

TEST(DoctorTest, SessionTellsWhetherTheSeatGivesAccess) {
    RunCases({
        {"the active session at a seat", [](Machine&) {},
         {{"session", Status::Ok, "session 2 is the active one on seat0: the uaccess tag gives you access", ""}}},
        {"a service",
         [](Machine& m) { m.Write("proc/self/cgroup", "0::/system.slice/backup.service\n"); },
         {{"session", Status::Warning, "outside a login session", "sudo usermod -aG plugdev "}}},
        {"a session without a seat",
         [](Machine& m) { m.Write("run/systemd/sessions/2", "ACTIVE=1\nREMOTE=0\nSERVICE=cron\n"); },
         {{"session", Status::Warning, "session 2 has no seat through cron", "GROUP=\"plugdev\", MODE=\"0660\""}}},
        {"another user's session is the active one",
         [](Machine& m) { m.Write("run/systemd/sessions/2", "ACTIVE=0\nSEAT=seat0\nREMOTE=0\n"); },
         {{"session", Status::Warning, "session 2 on seat0 is not the active one", "loginctl activate 2"}}},
        {"logind does not know the session", [](Machine& m) { m.Remove("run/systemd/sessions/2"); },
         {{"session", Status::Warning, "session 2 is unknown to logind", "GROUP=\"plugdev\""}}},
    });
}

TEST(DoctorTest, UdevUeventsAndKernel) {
    RunCases({
        {"in order", [](Machine&) {},
         {{"udev", Status::Ok, "udev is running", ""},
          {"uevents", Status::Ok, "the kernel's uevents reach the program (from udev, once its rules have run)", ""},
          {"kernel", Status::Ok, "Linux 6.1.0-18-amd64", ""}}},
        {"no udev", [](Machine& m) { m.Remove("run/udev/control"); },
         {{"udev", Status::Warning, "udev is not running", "systemctl start systemd-udevd"},
          {"uevents", Status::Ok, "(from the kernel)", ""}}},
        {"no uevent socket", [](Machine& m) { m.Uevents().available = false; },
         {{"uevents", Status::Warning, "found again only by looking every 50 ms", "nothing needs fixing"}}},
        {"a user namespace of its own",
         [](Machine& m) { m.Write("proc/self/uid_map", "         0     100000      65536\n"); },
         {{"uevents", Status::Warning, "a user namespace of its own", "run the tool on the host"}}},
        {"a kernel before 5.11", [](Machine& m) { m.Write("proc/sys/kernel/osrelease", "5.10.0-28-amd64\n"); },
         {{"kernel", Status::Problem, "Linux 5.10.0-28-amd64: HID report transfers through hidraw",
           "5.11 or later"}}},
        {"an old major", [](Machine& m) { m.Write("proc/sys/kernel/osrelease", "4.19.0\n"); },
         {{"kernel", Status::Problem, "need Linux 5.11 or later", "install a kernel"}}},
        {"5.11 itself", [](Machine& m) { m.Write("proc/sys/kernel/osrelease", "5.11.0\n"); },
         {{"kernel", Status::Ok, "Linux 5.11.0", ""}}},
        {"unreadable", [](Machine& m) { m.Remove("proc/sys/kernel/osrelease"); },
         {{"kernel", Status::Warning, "cannot be read", "uname -r"}}},
    });
}

TEST(DoctorTest, VirtualMachinesAndContainersMustPassBothIdentities) {
    // A stand-in for systemd-detect-virt that answers --vm and --container.
    const auto detector = [](const std::string& vm, const std::string& container) {
        // Writes a shell script that prints the first given answer for --vm and the second for
        // --container, makes it executable, and points the host at it.
        return [=](Machine& m) {
            m.Write("detect-virt", "#!/bin/sh\ncase \"$1\" in\n  --vm) echo " + vm + ";;\n  --container) echo " +
                                       container + ";;\nesac\n");
            Machine::Chmod(m.Path("detect-virt"), 0755);
            m.Host().detectVirt = m.Path("detect-virt");
        };
    };
    RunCases({
        {"neither, by /proc and /sys", [](Machine&) {},
         {{"virtualisation", Status::Ok, "neither a virtual machine nor a container", ""}}},
        {"systemd-detect-virt says none", detector("none", "none"),
         {{"virtualisation", Status::Ok, "detect-virt)", ""}}},
        {"systemd-detect-virt says kvm", detector("kvm", "none"),
         {{"virtualisation", Status::Warning, "a virtual machine (kvm)",
           "USB filter pass the normal-mode IDs 1209:0002, 1209:0003 and the DFU identity 040d:37ff"}}},
        {"a container in a virtual machine", detector("kvm", "docker"),
         {{"virtualisation", Status::Warning, "a container (docker), a virtual machine (kvm)",
           "--device-cgroup-rule='c 241:* rmw' -v /dev:/dev"}}},
        {"a hypervisor flag",
         [](Machine& m) { m.Write("proc/cpuinfo", "processor\t: 0\nflags\t\t: fpu vme hypervisor lahf_lm\n"); },
         {{"virtualisation", Status::Warning, "a virtual machine (a hypervisor (the CPU flags say so))",
           "040d:37ff"}}},
        {"a container systemd names", [](Machine& m) { m.Write("run/systemd/container", "systemd-nspawn\n"); },
         {{"virtualisation", Status::Warning, "a container (systemd-nspawn)", "another /dev/hidrawN"}}},
        {"podman", [](Machine& m) { m.Write("run/.containerenv", ""); },
         {{"virtualisation", Status::Warning, "a container (podman)", "rmw"}}},
    });
}

TEST(DoctorTest, DmiTellsAVirtualMachine) {
    Machine machine;
    const fs::path dmi = machine.Host().sysRoot + "/class/dmi/id";
    fs::create_directories(dmi);
    // The expected detail gives the vendor in lower case, "qemu", although the file says "QEMU".
    std::ofstream(dmi / "sys_vendor") << "QEMU\n";
    ExpectCheck(machine.Run(), {"virtualisation", Status::Warning, "a virtual machine (qemu)", "040d:37ff"});
}

TEST(DoctorTest, TextAndJsonTellTheSameFindings) {
    Machine machine;
    // 5.4 is below 5.11, so the kernel check becomes the only problem. Together with the hub
    // warning this gives "1 problem(s), 1 warning(s)" and exit code 1.
    machine.Write("proc/sys/kernel/osrelease", "5.4.0\n");
    const std::vector<Check> checks = machine.Run();
    EXPECT_EQ(doctor::ExitCode(checks), 1);
    std::ostringstream text;
    doctor::PrintText(text, checks);
    EXPECT_TRUE(Has(text.str(), "problem  kernel          Linux 5.4.0: HID report transfers")) << text.str();
    EXPECT_TRUE(Has(text.str(), "\n         fix: install a kernel of version 5.11 or later")) << text.str();
    EXPECT_TRUE(Has(text.str(), "\nresult: problem (1 problem(s), 1 warning(s))\n")) << text.str();
    const nlohmann::json json = nlohmann::json::parse(doctor::ToJson(checks));
    EXPECT_EQ(json["result"], "problem");
    EXPECT_EQ(json["exit_code"], 1);
    ASSERT_EQ(json["checks"].size(), checks.size());
    for (size_t i = 0; i < checks.size(); ++i) {
        EXPECT_EQ(json["checks"][i]["name"], checks[i].name);
        EXPECT_EQ(json["checks"][i]["status"], doctor::StatusName(checks[i].status));
        EXPECT_EQ(json["checks"][i]["detail"], checks[i].detail);
        // The JSON holds a null fix exactly for the checks that are ok.
        EXPECT_EQ(json["checks"][i]["fix"].is_null(), checks[i].status == Status::Ok);
    }
}

}  // namespace
}  // namespace zel::test
