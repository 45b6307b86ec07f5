#include "platform/linux/LinuxPlatform.h"

#include "platform/linux/HidrawHandle.h"
#include "platform/linux/RealClock.h"
#include "platform/linux/SysfsTree.h"

namespace zel::platform {
namespace {

class LinuxPlatform : public Platform {
public:
    LinuxPlatform(const std::string& sysRoot, const std::string& devRoot, HidrawSyscalls& syscalls,
                  UeventSource& uevents)
        : sysRoot_(sysRoot), tree_(sysRoot, devRoot), syscalls_(syscalls), uevents_(uevents) {}

    DeviceTree& Tree() override { return tree_; }
    Clock& GetClock() override { return clock_; }

    // The path is opened exactly as given: it names a node under /dev.
    std::unique_ptr<HidHandle> OpenHid(const std::wstring& path) override {
        return HidrawHandle::Open(ToUtf8(path), sysRoot_, syscalls_);
    }

    std::unique_ptr<TreeWatch> WatchTree() override { return WatchUevents(uevents_, clock_); }

private:
    const std::string sysRoot_;
    SysfsTree tree_;
    RealClock clock_;
    HidrawSyscalls& syscalls_;
    UeventSource& uevents_;
};

}  // namespace

std::unique_ptr<Platform> CreateLinuxPlatform(const std::string& sysRoot, const std::string& devRoot,
                                              HidrawSyscalls& syscalls, UeventSource& uevents) {
    return std::make_unique<LinuxPlatform>(sysRoot, devRoot, syscalls, uevents);
}

}  // namespace zel::platform
