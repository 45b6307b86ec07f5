// Placeholder until the sysfs and hidraw backend lands: no devices.
#include "platform/linux/LinuxPlatform.h"

#include <chrono>
#include <thread>

namespace zel::platform {
namespace {
class EmptyTree : public DeviceTree {
public:
    NodeId Parent(NodeId) override { return 0; }
    NodeId FirstChild(NodeId) override { return 0; }
    NodeId NextSibling(NodeId) override { return 0; }
    std::wstring InstanceId(NodeId) override { return {}; }
    std::vector<NodeId> UsbDevices() override { return {}; }
    bool IsComposite(NodeId) override { return false; }
    bool IsHidNode(NodeId) override { return false; }
    std::vector<NodeId> HidNodes() override { return {}; }
    std::vector<std::wstring> HidInterfaces(NodeId) override { return {}; }
    uint32_t HidIdentity(NodeId) override { return 0; }
    int HubPort(NodeId) override { return -1; }
    std::vector<std::wstring> PresentHidInterfaces() override { return {}; }
};
class RealClock : public Clock {
public:
    void SleepMs(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    uint64_t NowMs() override {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now().time_since_epoch()).count());
    }
};
class LinuxPlatform : public Platform {
public:
    DeviceTree& Tree() override { return tree_; }
    Clock& GetClock() override { return clock_; }
    std::unique_ptr<HidHandle> OpenHid(const std::wstring&) override { return nullptr; }
private:
    EmptyTree tree_;
    RealClock clock_;
};
}  // namespace

std::unique_ptr<Platform> CreateLinuxPlatform(const std::string&, const std::string&) {
    return std::make_unique<LinuxPlatform>();
}
}  // namespace zel::platform
