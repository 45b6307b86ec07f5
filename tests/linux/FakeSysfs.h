// A small sysfs and /dev, laid out as the kernel lays them out, in a
// temporary directory: real directories under devices/, links under bus/ and
// class/, attribute files with the kernel's formatting.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "Descriptors.h"

namespace zel::test {

struct FakeUsbDevice {
    int interfaces = 1;
    std::string product = "Touch Controller";
    std::optional<std::string> serial = std::nullopt;
    uint16_t release = 0x0100;
    int devnum = 2;
};

struct FakeHidNode {
    uint16_t vendor = 0;
    uint16_t product = 0;
    int instance = 1;  // the kernel's running number after the dot
    int hidraw = 0;
    Bytes descriptor = kVendor64;
    bool devNode = true;  // whether /dev/hidrawN exists
    bool fifo = false;    // /dev/hidrawN as a pipe that tests can feed
};

class FakeSysfs {
public:
    FakeSysfs();
    ~FakeSysfs();
    FakeSysfs(const FakeSysfs&) = delete;
    FakeSysfs& operator=(const FakeSysfs&) = delete;

    const std::string& SysRoot() const { return sysRoot_; }
    const std::string& DevRoot() const { return devRoot_; }

    void AddRootHub(int bus);
    // `name` such as "1-1.3"; its hub (or root hub) must be there already.
    void AddUsbDevice(const std::string& name, const FakeUsbDevice& device = {});
    // Below an interface such as "1-1.3:1.0".
    void AddHidNode(const std::string& interfaceName, const FakeHidNode& node);
    // Unplugs a USB device: everything below it and every link to it go.
    void RemoveUsbDevice(const std::string& name);

    std::string DevNode(int hidraw) const;

private:
    void Link(const std::string& linkDirectory, const std::string& name, const std::string& target);
    void RemoveDanglingLinks(const std::string& linkDirectory);

    std::string root_;
    std::string sysRoot_;
    std::string devRoot_;
    std::map<std::string, std::string> directories_;  // USB names to their directories
};

}  // namespace zel::test
