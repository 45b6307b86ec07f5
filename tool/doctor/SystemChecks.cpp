/*
 * Checks the parts of the system around the devices: whether udev runs, whether uevents reach this
 * process, whether the kernel is new enough for the hidraw report ioctls, and whether a virtual
 * machine or container stands between the tool and the hardware. Every file is read below the
 * Host's roots, so each check can run against a fabricated tree. Virtualisation is first asked of
 * systemd-detect-virt; if that tool is absent or either of its calls fails, it is guessed from
 * /sys, /proc and /run. Each check returns one Check, and a fix with several lines is shown line
 * by line by PrintText.
 */
#include "doctor/SystemChecks.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sstream>

extern char** environ;

namespace zel::doctor {

namespace {

constexpr char kUdevCheck[] = "udev";
constexpr char kUeventsCheck[] = "uevents";
constexpr char kKernelCheck[] = "kernel";
constexpr char kVirtCheck[] = "virtualisation";
constexpr int kNeededMajor = 5;
constexpr int kNeededMinor = 11;
// The same word marks "nothing found" whichever source answered, so CheckVirtualisation needs a
// single comparison.
constexpr char kNone[] = "none";
// The whole range of IDs mapped onto itself: the host's user namespace.
constexpr char kInitialUidMap[] = "0 0 4294967295";

// The words of a line, blanks collapsed.
std::string Words(const std::string& line) {
    // Collapsing runs of blanks lets a uid_map line padded into columns compare equal to the plain
    // text.
    std::istringstream input(line);
    std::string words;
    for (std::string word; input >> word;) words += (words.empty() ? "" : " ") + word;
    return words;
}

// True when this process sees a user namespace other than the host's.
bool InUserNamespace(const Host& host) {
    // An unreadable uid_map counts as the host's namespace.
    const std::optional<std::string> map = ReadLine(host.procRoot + "/self/uid_map");
    return map && Words(*map) != kInitialUidMap;
}

// What a program prints on standard output (its first line), or nullopt
// when it cannot be run.
std::optional<std::string> FirstLineOf(const std::string& program, const std::string& argument) {
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child; the dup2 onto standard output gives the
    // child its own copy without that flag.
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(argument.c_str()), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // Unless the parent closes its copy of the write end, read never sees end of file after the
    // child exits.
    close(fds[1]);
    std::string output;
    char buffer[256];
    // The loop runs only when the spawn succeeded; EINTR retries, and any other error ends it with
    // what was read so far.
    for (ssize_t got; spawned == 0 && (got = read(fds[0], buffer, sizeof(buffer))) != 0;) {
        if (got > 0) output.append(buffer, static_cast<size_t>(got));
        if (got < 0 && errno != EINTR) break;
    }
    close(fds[0]);
    int status = 0;
    // Only a normal exit counts, with any exit code; a program killed by a signal gives nullopt.
    if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return std::nullopt;
    // It ends with 1 when it finds none, and prints "none".
    const std::string line = Words(output.substr(0, output.find('\n')));
    // Empty output counts as not run, so Detect falls back to the files.
    if (line.empty()) return std::nullopt;
    return line;
}

// vm and container each hold a name or kNone; how names where the answer came from and is shown in
// the check's detail.
struct Virtualisation {
    std::string vm = kNone;
    std::string container = kNone;
    std::string how;
};

std::string Lower(std::string text) {
    // The cast to unsigned char keeps tolower defined for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Firmware vendors and products that only virtual machines show.
std::string VmOfDmi(const Host& host) {
    const std::string dmi = host.sysRoot + "/class/dmi/id/";
    const std::string text =
        Lower(ReadLine(dmi + "sys_vendor").value_or("") + " " + ReadLine(dmi + "product_name").value_or("") + " " +
              ReadLine(dmi + "board_vendor").value_or(""));
    const std::pair<const char*, const char*> known[] = {
        {"qemu", "qemu"}, {"kvm", "kvm"}, {"vmware", "vmware"}, {"innotek", "oracle (VirtualBox)"},
        {"virtualbox", "oracle (VirtualBox)"}, {"xen", "xen"}, {"parallels", "parallels"}, {"bochs", "bochs"},
        {"bhyve", "bhyve"}, {"virtual machine", "microsoft (Hyper-V)"}, {"amazon ec2", "amazon"},
        {"google compute engine", "google"}};
    // Markers are tried in table order against the three fields joined, so the first listed marker
    // found anywhere in them decides the name.
    for (const auto& [marker, name] : known)
        if (text.find(marker) != std::string::npos) return name;
    return {};
}

std::string VmOfProcAndSys(const Host& host) {
    // The hypervisor type from sysfs is trusted first, then DMI, then the CPU flag.
    if (std::optional<std::string> type = ReadLine(host.sysRoot + "/hypervisor/type"); type && !type->empty())
        return *type;
    if (std::string dmi = VmOfDmi(host); !dmi.empty()) return dmi;
    // The CPU tells a guest by the "hypervisor" flag.
    const std::string cpuinfo = ReadText(host.procRoot + "/cpuinfo").value_or("");
    std::istringstream lines(cpuinfo);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("flags")) continue;
        std::istringstream flags(line.substr(line.find(':') + 1));
        for (std::string flag; flags >> flag;)
            if (flag == "hypervisor") return "a hypervisor (the CPU flags say so)";
        // Only the first flags line is looked at.
        break;
    }
    return kNone;
}

std::string ContainerOfProcAndRun(const Host& host) {
    if (std::optional<std::string> name = ReadLine(host.runRoot + "/systemd/container"); name && !name->empty())
        return *name;
    if (Exists(host.runRoot + "/.containerenv")) return "podman";
    std::string environment = ReadText(host.procRoot + "/1/environ").value_or("");
    // The environment of PID 1 is NUL-separated; turning each NUL into a newline lets KeyValue
    // read it as lines.
    std::replace(environment.begin(), environment.end(), '\0', '\n');
    if (std::optional<std::string> name = KeyValue(environment, "container"); name && !name->empty()) return *name;
    // When no container name was found, a user namespace alone is reported as the container.
    if (InUserNamespace(host)) return "a user namespace";
    return kNone;
}

Virtualisation Detect(const Host& host) {
    Virtualisation found;
    if (!host.detectVirt.empty()) {
        std::optional<std::string> vm = FirstLineOf(host.detectVirt, "--vm");
        std::optional<std::string> container = FirstLineOf(host.detectVirt, "--container");
        // Both answers must come from the tool; if either call fails, both come from the files so
        // that they share one source.
        if (vm && container) return {*vm, *container, host.detectVirt};
    }
    return {VmOfProcAndSys(host), ContainerOfProcAndRun(host), host.procRoot + " and " + host.sysRoot};
}

// The hidraw nodes' major number, from /proc/devices.
std::string HidrawMajor(const Host& host) {
    // /proc/devices lists "major name" pairs; a header such as "Character devices:" fails the name
    // test and is skipped.
    std::istringstream lines(ReadText(host.procRoot + "/devices").value_or(""));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string number;
        std::string name;
        if (words >> number >> name && name == "hidraw") return number;
    }
    return "MAJOR";
}

// "the normal-mode IDs 1209:0002 and the DFU identity 040d:37ff".
std::string BothIdentities(const std::vector<tool::UsbIdentity>& identities) {
    std::vector<std::string> normal;
    std::string dfu;
    for (const tool::UsbIdentity& identity : identities) {
        if (identity.source == tool::IdentitySource::DfuMode)
            dfu = tool::IdentityText(identity);
        else
            normal.push_back(tool::IdentityText(identity));
    }
    return (normal.empty() ? "each normal-mode ID of your devices" : "the normal-mode IDs " + JoinList(normal)) +
           " and the DFU identity " + dfu;
}

}  // namespace

Check CheckUdev(const Host& host) {
    const std::string control = host.runRoot + "/udev/control";
    // The presence of udev's control socket is taken to mean that udev is running.
    if (Exists(control)) return Ok(kUdevCheck, "udev is running (" + control + ")");
    return Warning(kUdevCheck,
                   "udev is not running (no " + control + "): no rule gives anyone access, nodes keep the "
                   "kernel's root-only mode, and devices are told by the kernel's own messages",
                   "start udev (systemctl start systemd-udevd); in a container the host's udev makes the nodes, "
                   "which the container must be given");
}

Check CheckUevents(const Host& host) {
    // A Host without a uevent source uses the system's own.
    platform::UeventSource& source = host.uevents != nullptr ? *host.uevents : platform::SystemUeventSource();
    const std::string polling = "a device that re-enumerates is found again only by looking every 50 ms";
    const int fd = source.Open();
    if (fd < 0)
        return Warning(kUeventsCheck, "no uevent socket can be opened here: " + polling,
                       "nothing needs fixing for an update to work; run the tool outside the container or "
                       "sandbox to have the device taken as soon as it is back");
    // The socket is opened only to show that it can be; nothing is read from it.
    close(fd);
    // A socket can open inside a user namespace and still receive nothing, so this test comes
    // after the open test.
    if (InUserNamespace(host))
        return Warning(kUeventsCheck,
                       "this program runs in a user namespace of its own (" + host.procRoot +
                           "/self/uid_map), into which the kernel sends no uevents: " + polling,
                       "nothing needs fixing for an update to work; run the tool on the host to have the device "
                       "taken as soon as it is back");
    // Both cases are ok; the flag only names who sends the uevents.
    const bool udev = Exists(host.runRoot + "/udev/control");
    return Ok(kUeventsCheck, std::string("the kernel's uevents reach the program") +
                                 (udev ? " (from udev, once its rules have run)" : " (from the kernel)"));
}

Check CheckKernel(const Host& host) {
    const std::string file = host.procRoot + "/sys/kernel/osrelease";
    const std::optional<std::string> release = ReadLine(file);
    int major = 0;
    int minor = 0;
    // sscanf stops after the minor number, so "6.8.0-generic" reads as 6 and 8; fewer than two
    // numbers gives a warning, not a problem.
    if (!release || std::sscanf(release->c_str(), "%d.%d", &major, &minor) != 2)
        return Warning(kKernelCheck, "the kernel's version cannot be read from " + file,
                       "uname -r must say 5.11 or later: the input-report ioctl needs it");
    // 5.10 fails on the minor number, 6.1 passes on the major number, and 5.11 passes.
    if (major < kNeededMajor || (major == kNeededMajor && minor < kNeededMinor))
        return Problem(kKernelCheck,
                       "Linux " + *release + ": HID report transfers through hidraw (HIDIOCGINPUT, HIDIOCSOUTPUT) "
                       "need Linux 5.11 or later",
                       "install a kernel of version 5.11 or later (your distribution's newer or backported kernel)");
    return Ok(kKernelCheck, "Linux " + *release + " (5.11 or later has the input-report ioctl)");
}

Check CheckVirtualisation(const Host& host, const std::vector<tool::UsbIdentity>& identities) {
    const Virtualisation found = Detect(host);
    // Both names must be kNone for ok; either one alone gives a warning.
    if (found.vm == kNone && found.container == kNone)
        return Ok(kVirtCheck, "neither a virtual machine nor a container (" + found.how + ")");
    std::vector<std::string> what;
    std::vector<std::string> fixes;
    if (found.container != kNone) {
        what.push_back("a container (" + found.container + ")");
        fixes.push_back("give the container every hidraw node, not one node by name: the device comes back under "
                        "another /dev/hidrawN after each mode switch (docker: --device-cgroup-rule='c " +
                        HidrawMajor(host) + ":* rmw' -v /dev:/dev)");
    }
    if (found.vm != kNone) {
        what.push_back("a virtual machine (" + found.vm + ")");
        fixes.push_back("let the virtual machine's USB filter pass " + BothIdentities(identities) +
                        ": the device comes back as another USB device in DFU "
                        "mode, and back again");
    }
    std::string fix;
    // Each fix goes on its own line, so with both a container and a virtual machine, PrintText
    // shows the second fix under the first one's "fix: " line.
    for (const std::string& line : fixes) fix += (fix.empty() ? "" : "\n") + line;
    return Warning(kVirtCheck, JoinList(what) + " (" + found.how + ")", fix);
}

}  // namespace zel::doctor
