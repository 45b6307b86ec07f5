/*
 * Assembles the Linux backend from a sysfs tree, a real clock, the hidraw calls and a uevent
 * source, all given at construction. OpenHid wraps HidrawHandle::Open in the access grace helper
 * and also gives that helper the node's age. LockPort uses lock files in a shared folder when the
 * tree is the system's /dev, and the base class otherwise. That folder is chosen lazily, once, by
 * the first LockPort or LockFolder call.
 */
#include "platform/linux/LinuxPlatform.h"

#include <sys/stat.h>
#include <time.h>

#include <cstdlib>
#include <mutex>

#include "platform/AccessGrace.h"
#include "platform/PortLockFile.h"
#include "platform/linux/HidrawHandle.h"
#include "platform/linux/RealClock.h"
#include "platform/linux/SysfsTree.h"

namespace zel::platform {
namespace {

constexpr char kSystemDevRoot[] = "/dev";
constexpr int64_t kMsPerSecond = 1000;
constexpr int64_t kNsPerMs = 1000000;

int64_t Milliseconds(const timespec& time) { return time.tv_sec * kMsPerSecond + time.tv_nsec / kNsPerMs; }

// A node's modification time is its creation: udev's rule changes its mode,
// owner and access list, which only touch the change time.
std::optional<uint64_t> NodeAgeMs(const std::string& path) {
    struct stat info {};
    timespec now {};
    // Either call failing leaves the age unknown, which is nullopt rather than zero.
    if (stat(path.c_str(), &info) != 0 || clock_gettime(CLOCK_REALTIME, &now) != 0) return std::nullopt;
    const int64_t age = Milliseconds(now) - Milliseconds(info.st_mtim);
    // st_mtim is wall time, so it is compared with CLOCK_REALTIME; a node stamped ahead of that
    // clock would give a negative age, which is clamped to 0.
    return static_cast<uint64_t>(std::max<int64_t>(age, 0));
}

class LinuxPlatform : public Platform {
public:
    LinuxPlatform(const std::string& sysRoot, const std::string& devRoot, HidrawSyscalls& syscalls,
                  UeventSource& uevents)
        : sysRoot_(sysRoot),
          tree_(sysRoot, devRoot),
          syscalls_(syscalls),
          uevents_(uevents),
          systemLocks_(devRoot == kSystemDevRoot) {}

    DeviceTree& Tree() override { return tree_; }
    Clock& GetClock() override { return clock_; }

    // The path is opened exactly as given: it names a node under /dev.
    std::unique_ptr<HidHandle> OpenHid(const std::wstring& path) override {
        const std::string node = ToUtf8(path);
        return OpenWithAccessGrace(
            clock_,
            [&] {
                OpenAttempt attempt;
                attempt.handle = HidrawHandle::Open(node, sysRoot_, syscalls_, &attempt.error);
                return attempt;
            },
            [&] { return NodeAgeMs(node); });
    }

    std::unique_ptr<TreeWatch> WatchTree() override { return WatchUevents(uevents_, clock_); }

    // The system's devices lock in the folder every user shares; a
    // fabricated tree (a test's) keeps its locks in memory.
    PortLockResult LockPort(const std::wstring& portPath) override {
        const std::string& folder = Folder();
        // An empty folder, whatever the cause, sends the lock to the base class.
        if (folder.empty()) return Platform::LockPort(portPath);
        return LockPortFile(PortLockFileName(folder, portPath));
    }

    std::wstring LockFolder() override { return FromUtf8Lossless(Folder()); }

private:
    const std::string sysRoot_;
    SysfsTree tree_;
    RealClock clock_;
    HidrawSyscalls& syscalls_;
    UeventSource& uevents_;
    const bool systemLocks_;
    std::once_flag folderChosen_;
    std::string folder_;

    const std::string& Folder() {
        // call_once makes the choice a single time even when threads race, so a later change of
        // XDG_RUNTIME_DIR is never seen.
        std::call_once(folderChosen_, [this] {
            const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
            // An unset XDG_RUNTIME_DIR is passed on as an empty string.
            if (systemLocks_) folder_ = ChooseLockFolder(kSystemLockRoot, runtimeDir != nullptr ? runtimeDir : "");
        });
        return folder_;
    }
};

}  // namespace

std::unique_ptr<Platform> CreateLinuxPlatform(const std::string& sysRoot, const std::string& devRoot,
                                              HidrawSyscalls& syscalls, UeventSource& uevents) {
    return std::make_unique<LinuxPlatform>(sysRoot, devRoot, syscalls, uevents);
}

}  // namespace zel::platform
