/*
 * Produces the doctor's device findings from the sysfs, /dev, /proc and /run roots held in a Host.
 * FindDeviceNodes lists hidraw interfaces through a Linux backend built on those roots, and keeps
 * the ones the library says could be ours, with their identity and port path. CheckAccess tries to
 * open each node through a second backend and explains a refusal from the node's owner, mode and
 * ACL. It weighs that against the rule coverage and the seatAccess fact, which only CheckSession
 * sets. CheckHubs names the hubs found in each port path.
 */
#include "doctor/DeviceChecks.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>

#include "platform/Platform.h"
#include "platform/linux/LinuxPlatform.h"

namespace zel::doctor {

namespace {

namespace fs = std::filesystem;

constexpr char kAccessCheck[] = "access";
constexpr char kDevicesCheck[] = "devices";
constexpr char kSessionCheck[] = "session";
constexpr char kHubCheck[] = "hub";
// The group used by the suggested udev rule and by the usermod command.
constexpr char kGroup[] = "plugdev";

// The access ACL as the kernel stores it in this attribute: a 4-byte
// version (2), then 8-byte entries of tag, permissions (16 bits each) and
// the user or group ID (32 bits), little-endian.
constexpr char kAclAttribute[] = "system.posix_acl_access";
constexpr size_t kAclHeaderBytes = 4;
constexpr size_t kAclEntryBytes = 8;
constexpr uint32_t kAclVersion = 2;
// Only these two tags are kept by NamedAclEntries, and entries with any other tag are skipped.
constexpr uint16_t kAclNamedUser = 0x02;
constexpr uint16_t kAclNamedGroup = 0x08;

// Four lowercase hex digits, zero-padded, so 0x1a gives "001a".
std::string Hex4(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof(text), "%04x", value);
    return text;
}

// The vendor is in the high 16 bits and the product in the low 16, so 0x12340005 gives
// "1234:0005".
std::string IdentityText(IdentityKey identity) { return Hex4(identity >> 16) + ":" + Hex4(identity & 0xFFFF); }

// <bus>-<port>[.<port>...], the kernel's name of a USB device on a port.
bool IsUsbDeviceName(const std::string& name) {
    const size_t dash = name.find('-');
    if (dash == 0 || dash == std::string::npos || dash + 1 == name.size()) return false;
    // The bus number must be all digits, so the first non-digit has to be the dash. This rejects
    // "usb1", which has no dash, and "a-1".
    if (name.find_first_not_of("0123456789") != dash) return false;
    bool digit = false;
    for (size_t i = dash + 1; i < name.size(); ++i) {
        // A dot is allowed only right after a digit, so "1-1..3" and "1-.3" are rejected.
        if (name[i] == '.' && digit) {
            digit = false;
        } else if (name[i] >= '0' && name[i] <= '9') {
            digit = true;
        } else {
            return false;
        }
    }
    // The name must end in a digit, which rejects "1-1." and also interface names such as
    // "1-1.3:1.0" through the ':' check above.
    return digit;
}

// The USB device above /sys/class/hidraw/<node>: its port path.
std::string PortPathOf(const Host& host, const std::string& node) {
    std::error_code error;
    // canonical resolves the class link to the node's real place in the sysfs device tree.
    fs::path directory = fs::canonical(host.sysRoot + "/class/hidraw/" + node, error);
    if (error) return {};
    // Walks up from the leaf, so the nearest USB device wins. In
    // .../usb1/1-1/1-1.3/1-1.3:1.0/.../hidraw0 the result is "1-1.3".
    for (; directory.has_relative_path(); directory = directory.parent_path())
        if (IsUsbDeviceName(directory.filename().string())) return directory.filename().string();
    return {};
}

std::string UserName(uid_t uid) {
    const passwd* entry = getpwuid(uid);
    // A uid with no passwd entry is shown as "uid N".
    return entry != nullptr ? entry->pw_name : "uid " + std::to_string(uid);
}

std::string GroupName(gid_t gid) {
    const group* entry = getgrgid(gid);
    return entry != nullptr ? entry->gr_name : "gid " + std::to_string(gid);
}

bool InGroup(gid_t gid) {
    // The effective group counts as well as the supplementary groups.
    if (getegid() == gid) return true;
    const int count = getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? static_cast<size_t>(count) : 0);
    // If the groups cannot be read, the user is taken to be outside the group.
    if (count > 0 && getgroups(count, groups.data()) < 0) return false;
    return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

uint32_t Little(const uint8_t* bytes, size_t count) {
    uint32_t value = 0;
    // The first byte is the least significant one, so bytes 02 00 00 00 give 2.
    for (size_t i = count; i-- > 0;) value = value << 8 | bytes[i];
    return value;
}

std::string Permissions(uint32_t bits) {
    return std::string(bits & 4 ? "r" : "-") + (bits & 2 ? "w" : "-") + (bits & 1 ? "x" : "-");
}

struct AclEntry {
    bool user = false;  // a named user; otherwise a named group
    uint32_t id = 0;
    uint32_t permissions = 0;
};

// The named user and group entries of the node's ACL: those that udev's
// uaccess adds for the user of the active session at the seat.
std::vector<AclEntry> NamedAclEntries(const std::string& path) {
    uint8_t bytes[1024];
    // Fails, giving no entries, when the node has no ACL attribute or its ACL is larger than the
    // buffer, because getxattr then returns -1. It also fails when the version is not 2.
    const ssize_t length = getxattr(path.c_str(), kAclAttribute, bytes, sizeof(bytes));
    if (length < static_cast<ssize_t>(kAclHeaderBytes) || Little(bytes, 4) != kAclVersion) return {};
    std::vector<AclEntry> entries;
    // Only complete 8-byte entries are read, and trailing bytes are ignored.
    for (size_t at = kAclHeaderBytes; at + kAclEntryBytes <= static_cast<size_t>(length); at += kAclEntryBytes) {
        const uint32_t tag = Little(bytes + at, 2);
        if (tag == kAclNamedUser || tag == kAclNamedGroup)
            entries.push_back({tag == kAclNamedUser, Little(bytes + at + 4, 4), Little(bytes + at + 2, 2)});
    }
    return entries;
}

// "user:alice:rw-".
std::string AclText(const AclEntry& entry) {
    return (entry.user ? "user:" + UserName(entry.id) : "group:" + GroupName(entry.id)) + ":" +
           Permissions(entry.permissions);
}

// The users other than you whom the ACL names.
std::vector<std::string> OtherAclUsers(const std::string& path) {
    std::vector<std::string> users;
    for (const AclEntry& entry : NamedAclEntries(path))
        if (entry.user && entry.id != geteuid()) users.push_back(UserName(entry.id));
    return users;
}

std::string ModeText(mode_t mode) {
    char text[8];
    // File-type bits are masked off, so a character device with mode 020660 shows as "0660".
    std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Who may open the node, and where the user stands.
std::string Ownership(const std::string& path, const struct stat& info) {
    std::vector<std::string> acl;
    for (const AclEntry& entry : NamedAclEntries(path)) acl.push_back(AclText(entry));
    std::string text = "owner " + UserName(info.st_uid) + ", group " + GroupName(info.st_gid) + ", mode " +
                       ModeText(info.st_mode) + ", " + (acl.empty() ? "no ACL entries" : "ACL " + JoinList(acl));
    text += "; you are " + UserName(geteuid()) + (info.st_uid == geteuid() ? ", the owner" : ", not the owner") +
            (InGroup(info.st_gid) ? ", in group " : ", not in group ") + GroupName(info.st_gid);
    return text;
}

std::string DeniedFix(const Host& host, const DeviceNode& node, const struct stat& info,
                      const std::vector<tool::UsbIdentity>& identities, const RuleCoverage& coverage,
                      const SessionFacts& session) {
    // A group that may write, other than group 0, is enough on its own if the user joins it, so
    // that fix is offered first.
    const bool groupMayWrite = (info.st_mode & S_IWGRP) != 0 && info.st_gid != 0;
    if (groupMayWrite && !InGroup(info.st_gid))
        return "sudo usermod -aG " + GroupName(info.st_gid) + " " + UserName(geteuid()) + ", then log in again";
    // When no rule covers the identity, the rule has to be written before any other fix can help.
    if (coverage.covered.count(node.identity) == 0)
        return "first the udev rule (see \"udev rule\" above), then unplug the device and plug it in again";
    // A named user entry for someone else means uaccess handed the node to another session.
    if (const std::vector<std::string> users = OtherAclUsers(node.path); !users.empty())
        return "uaccess gave the node to " + JoinList(users) +
               ", the user of the active session at the seat: run the tool in that session, or use " +
               GroupRuleFix(host, identities);
    // With seat access but no entry for this user, the rule came after the node was made, so
    // reloading or replugging applies it.
    if (session.seatAccess)
        return ReloadCommand() + " (the rule came after the device), or unplug the device and plug it in again";
    return GroupRuleFix(host, identities);
}

Check AccessCheck(const Host& host, platform::Platform& platform, const DeviceNode& node,
                  const std::vector<tool::UsbIdentity>& identities, const RuleCoverage& coverage,
                  const SessionFacts& session) {
    const std::string name = node.path + " (" + (node.portPath.empty() ? "no USB port" : node.portPath) + ", " +
                             IdentityText(node.identity) + ")";
    // Clearing the error first ensures the code read below comes from this OpenHid.
    zel::ClearLastPlatformError();
    if (platform.OpenHid(platform::FromUtf8Lossless(node.path)) != nullptr)
        return Ok(kAccessCheck, name + ": you can open it for reading and writing");
    const int code = zel::GetLastPlatformError().code;
    struct stat info {};
    // The interface was listed but the node is missing, either because OpenHid said ENOENT or
    // because stat fails.
    if (code == ENOENT || stat(node.path.c_str(), &info) != 0)
        return Problem(kAccessCheck,
                       name + ": the kernel has the interface, but the node does not exist: udev did not make it, "
                              "or /dev is not the host's (a container)",
                       "in a container, give it the host's /dev/hidraw nodes; otherwise: " + ReloadCommand());
    // Only a permission refusal gets the ownership explanation and the DeniedFix ladder.
    if (code == EACCES || code == EPERM)
        return Problem(kAccessCheck, name + ": permission denied: " + Ownership(node.path, info),
                       DeniedFix(host, node, info, identities, coverage, session));
    return Problem(kAccessCheck, name + ": cannot be opened: " + std::strerror(code),
                   "unplug the device and plug it in again");
}

// "session-3.scope" in the process's cgroup names its logind session.
std::string SessionId(const Host& host) {
    // A missing cgroup file reads as empty, which counts as no session.
    const std::string cgroup = ReadText(host.procRoot + "/self/cgroup").value_or("");
    const size_t start = cgroup.find("/session-");
    if (start == std::string::npos) return {};
    const size_t first = start + std::strlen("/session-");
    const size_t end = cgroup.find(".scope", first);
    // "0::/user.slice/user-1000.slice/session-3.scope" gives "3", and a line without ".scope"
    // after the prefix gives an empty ID.
    return end == std::string::npos ? std::string() : cgroup.substr(first, end - first);
}

std::string Via(const std::string& sessionText) {
    const std::string service = KeyValue(sessionText, "SERVICE").value_or("");
    const std::string from = KeyValue(sessionText, "REMOTE_HOST").value_or("");
    // SERVICE=sshd with REMOTE_HOST=h gives " through sshd from h", and a session without either
    // key gives an empty string.
    std::string via = service.empty() ? "" : " through " + service;
    if (!from.empty()) via += " from " + from;
    return via;
}

}  // namespace

std::vector<DeviceNode> FindDeviceNodes(const Host& host, size_t& others) {
    // The backend reads the Host's sysfs and /dev roots instead of the system's own.
    std::unique_ptr<platform::Platform> backend =
        platform::CreateLinuxPlatform(host.sysRoot, host.devRoot);
    // The discovery test is the library's own, read from this tree.
    platform::Platform& before = platform::Current();
    // The current platform is swapped only for the listing call and put back straight after it, so
    // later library calls use the earlier platform again.
    platform::SetCurrent(backend.get());
    const std::vector<zel::HidInterfaceInfo> interfaces = zel::ListHidInterfaces();
    platform::SetCurrent(&before);
    others = 0;
    std::vector<DeviceNode> nodes;
    for (const zel::HidInterfaceInfo& info : interfaces) {
        // Interfaces that cannot be ours are only counted, for the message when none of ours is
        // present.
        if (!info.couldBeOurs) {
            ++others;
            continue;
        }
        const std::string path = platform::ToUtf8(info.path);
        // The port path is found from the node's file name, for example "hidraw0" from
        // /dev/hidraw0.
        nodes.push_back({path, KeyOf(info.vendorId, info.productId),
                         PortPathOf(host, fs::path(path).filename().string())});
    }
    return nodes;
}

std::string GroupRuleFix(const Host& host, const std::vector<tool::UsbIdentity>& identities) {
    std::string lines;
    for (const tool::UsbIdentity& identity : identities) {
        // One rule line per identity, so identity 1234:0005 gives a line matching idVendor "1234"
        // and idProduct "0005" with group plugdev and mode 0660.
        lines += "  SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"" + Hex4(identity.vendorId) +
                 "\", ATTRS{idProduct}==\"" + Hex4(identity.productId) + "\", GROUP=\"" + kGroup +
                 "\", MODE=\"0660\"\n";
    }
    // The rule goes to the first rules folder, or to "." when the Host names none.
    const std::string target = (host.rulesDirs.empty() ? std::string(".") : host.rulesDirs.front()) + "/" +
                               tool::kUdevRuleFileName;
    return "a group rule: write these lines to " + target + ":\n" + lines + ReloadCommand() +
           "\nsudo usermod -aG " + kGroup + " " + UserName(geteuid()) + ", then log in again";
}

Check CheckSession(const Host& host, const std::vector<tool::UsbIdentity>& identities, SessionFacts& facts) {
    const std::string notSeat = ": the uaccess tag gives access only to the user of the active session at a "
                                "local seat";
    const std::string id = SessionId(host);
    // Each warning below ends the ladder at the first reason uaccess cannot apply. A missing
    // REMOTE key counts as local, and a missing ACTIVE key counts as inactive.
    if (id.empty())
        return Warning(kSessionCheck, "this program runs outside a login session (a service, a cron job or a "
                                      "container)" + notSeat,
                       GroupRuleFix(host, identities));
    const std::string file = host.runRoot + "/systemd/sessions/" + id;
    const std::optional<std::string> text = ReadText(file);
    if (!text)
        return Warning(kSessionCheck, "session " + id + " is unknown to logind (no " + file + ")" + notSeat,
                       GroupRuleFix(host, identities));
    const std::string seat = KeyValue(*text, "SEAT").value_or("");
    if (KeyValue(*text, "REMOTE").value_or("0") == "1")
        return Warning(kSessionCheck, "session " + id + " is remote" + Via(*text) + notSeat,
                       GroupRuleFix(host, identities));
    if (seat.empty())
        return Warning(kSessionCheck, "session " + id + " has no seat" + Via(*text) + notSeat,
                       GroupRuleFix(host, identities));
    if (KeyValue(*text, "ACTIVE").value_or("0") != "1")
        return Warning(kSessionCheck, "session " + id + " on " + seat + " is not the active one" + notSeat,
                       "switch to this session (loginctl activate " + id + "), or use " +
                           GroupRuleFix(host, identities));
    // This is the only path that sets seatAccess, and every warning leaves `facts` as it was.
    facts.seatAccess = true;
    return Ok(kSessionCheck,
              "session " + id + " is the active one on " + seat + ": the uaccess tag gives you access");
}

std::vector<Check> CheckAccess(const Host& host, const std::vector<DeviceNode>& nodes, size_t others,
                               const std::vector<tool::UsbIdentity>& identities, const RuleCoverage& coverage,
                               const SessionFacts& session) {
    // With no nodes a single warning is returned, and its message still counts the other devices'
    // interfaces.
    if (nodes.empty())
        return {Warning(kDevicesCheck,
                        "no HID interface of a device of ours is present (" + std::to_string(others) +
                            " HID interface(s) of other devices, left alone)",
                        "plug the device in; in a virtual machine or container, pass it through (see "
                        "\"virtualisation\" below); then: zel-fwtool list")};
    // A Host can supply its own hidraw calls, and otherwise the system's are used.
    platform::HidrawSyscalls& syscalls =
        host.syscalls != nullptr ? *host.syscalls : platform::SystemHidrawSyscalls();
    // One backend serves every node, and it is built on the same roots the nodes were found in.
    std::unique_ptr<platform::Platform> backend = platform::CreateLinuxPlatform(host.sysRoot, host.devRoot, syscalls);
    std::vector<Check> checks;
    for (const DeviceNode& node : nodes)
        checks.push_back(AccessCheck(host, *backend, node, identities, coverage, session));
    return checks;
}

std::vector<Check> CheckHubs(const Host& host, const std::vector<DeviceNode>& nodes) {
    std::vector<Check> checks;
    std::set<std::string> seen;
    for (const DeviceNode& node : nodes) {
        // Several interfaces of one device share a port path and give only one check, while nodes
        // without a port path give none.
        if (node.portPath.empty() || !seen.insert(node.portPath).second) continue;
        std::vector<std::string> hubs;
        // Each dot ends a hub's own port path, so "1-1.3.2" names the hubs "1-1" and "1-1.3", and
        // "1-2" names none.
        for (size_t dot = node.portPath.find('.'); dot != std::string::npos; dot = node.portPath.find('.', dot + 1)) {
            const std::string hub = node.portPath.substr(0, dot);
            // A hub without a readable product string is shown by its port path alone.
            const std::string product = ReadLine(host.sysRoot + "/bus/usb/devices/" + hub + "/product").value_or("");
            hubs.push_back(hub + (product.empty() ? "" : " (" + product + ")"));
        }
        if (hubs.empty()) {
            checks.push_back(Ok(kHubCheck, node.portPath + " is on a port of the computer itself"));
            continue;
        }
        checks.push_back(Warning(kHubCheck, node.portPath + " is behind the hub(s) " + JoinList(hubs),
                                 "if the device is not found again after a mode switch or stops answering, plug it "
                                 "into a port of the computer itself, or into a hub with its own power supply"));
    }
    // This is also reported when nodes exist but none of them has a port path.
    if (checks.empty()) checks.push_back(Ok(kHubCheck, "no device of ours is attached"));
    return checks;
}

}  // namespace zel::doctor
