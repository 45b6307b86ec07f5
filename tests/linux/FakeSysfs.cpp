/*
 * Builds a throwaway sysfs tree and /dev directory under a fresh temporary directory, which the
 * destructor deletes. The constructor lays out the skeleton. AddRootHub, AddUsbDevice and
 * AddHidNode then nest real directories with attribute files under one PCI controller path and add
 * symlinks into bus/usb/devices, bus/hid/devices and class/hidraw. directories_ maps each USB
 * device and interface name to its real directory, and each child is placed by looking up its
 * parent there. So a root hub must come before its devices, and an interface before its HID nodes.
 * RemoveUsbDevice deletes a subtree, its /dev nodes and the links left dangling.
 */
#include "FakeSysfs.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace zel::test {

namespace fs = std::filesystem;

namespace {

// Every hub sits under this one PCI controller, whose address reappears in HID_PHYS.
constexpr const char* kControllerPath = "devices/pci0000:00/0000:00:14.0";

// Checking the stream after writing turns a failed open or write into an exception.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary);
    file << text;
    if (!file) throw std::runtime_error("cannot write " + path);
}

// The number is zero-padded to four digits: 0x40D gives "040d", or "040D" when upper.
std::string Hex4(unsigned value, bool upper) {
    char text[8];
    std::snprintf(text, sizeof(text), upper ? "%04X" : "%04x", value);
    return text;
}

// 0x1209 gives "00001209", the width used in the uevent HID_ID line.
std::string Hex8Upper(unsigned value) {
    char text[12];
    std::snprintf(text, sizeof(text), "%08X", value);
    return text;
}

// 1-1.3 -> 1-1, 1-4 -> usb1, 1-1.3:1.0 -> 1-1.3.
std::string ParentName(const std::string& name) {
    // The colon is checked first because an interface name such as "1-1.3:1.0" also contains dots
    // after it.
    size_t colon = name.find(':');
    if (colon != std::string::npos) return name.substr(0, colon);
    size_t dot = name.rfind('.');
    if (dot != std::string::npos) return name.substr(0, dot);
    return "usb" + name.substr(0, name.find('-'));
}

}  // namespace

FakeSysfs::FakeSysfs() {
    std::string pattern = (fs::temp_directory_path() / "zel-sysfs-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why the string's own buffer is passed.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = fs::canonical(pattern).string();
    sysRoot_ = root_ + "/sys";
    devRoot_ = root_ + "/dev";
    for (const char* directory : {kControllerPath, "bus/usb/devices", "bus/hid/devices", "class/hidraw"}) {
        fs::create_directories(sysRoot_ + "/" + directory);
    }
    fs::create_directories(devRoot_);
}

FakeSysfs::~FakeSysfs() {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

void FakeSysfs::Link(const std::string& linkDirectory, const std::string& name, const std::string& target) {
    // The link target is an absolute path, and creating the link throws if the name is already
    // linked.
    fs::create_directory_symlink(target, sysRoot_ + "/" + linkDirectory + "/" + name);
}

void FakeSysfs::AddRootHub(int bus) {
    std::string name = "usb" + std::to_string(bus);
    std::string directory = sysRoot_ + "/" + kControllerPath + "/" + name;
    // Bus 1 gives "usb1" with the interface "1-0:1.0".
    std::string interfaceName = std::to_string(bus) + "-0:1.0";
    fs::create_directories(directory + "/" + interfaceName);
    WriteFile(directory + "/bNumInterfaces", " 1\n");
    directories_[name] = directory;
    Link("bus/usb/devices", name, directory);
    Link("bus/usb/devices", interfaceName, directory + "/" + interfaceName);
}

void FakeSysfs::AddUsbDevice(const std::string& name, const FakeUsbDevice& device) {
    // at() throws if the parent hub or root hub has not been added.
    std::string directory = directories_.at(ParentName(name)) + "/" + name;
    fs::create_directories(directory);
    // The kernel right-aligns the count in two columns.
    std::string count = std::to_string(device.interfaces);
    // 2 is written as " 2", while 12 is written as "12".
    WriteFile(directory + "/bNumInterfaces", (count.size() < 2 ? " " : "") + count + "\n");
    WriteFile(directory + "/bcdDevice", Hex4(device.release, false) + "\n");
    WriteFile(directory + "/devnum", std::to_string(device.devnum) + "\n");
    WriteFile(directory + "/product", device.product + "\n");
    // A device without a serial gets no serial file at all.
    if (device.serial) WriteFile(directory + "/serial", *device.serial + "\n");
    directories_[name] = directory;
    Link("bus/usb/devices", name, directory);
    for (int number = 0; number < device.interfaces; ++number) {
        // Interfaces are named like "1-1.3:1.0" and are registered so that AddHidNode can find
        // them.
        std::string interfaceName = name + ":1." + std::to_string(number);
        fs::create_directories(directory + "/" + interfaceName + "/ep_81");
        directories_[interfaceName] = directory + "/" + interfaceName;
        Link("bus/usb/devices", interfaceName, directory + "/" + interfaceName);
    }
}

void FakeSysfs::AddHidNode(const std::string& interfaceName, const FakeHidNode& node) {
    // Vendor 0x1209, product 0x0001 and instance 1 give "0003:1209:0001.0001".
    std::string name = "0003:" + Hex4(node.vendor, true) + ":" + Hex4(node.product, true) + "." +
                       Hex4(static_cast<unsigned>(node.instance), true);
    std::string directory = directories_.at(interfaceName) + "/" + name;
    std::string hidraw = "hidraw" + std::to_string(node.hidraw);
    fs::create_directories(directory + "/hidraw/" + hidraw);
    fs::create_directories(directory + "/input/input7");
    std::string device = ParentName(interfaceName);
    // Device "1-1.3" with interface "1-1.3:1.0" gives "usb-0000:00:14.0-1.3/input0".
    std::string phys = "usb-0000:00:14.0-" + device.substr(device.find('-') + 1) + "/input" +
                       interfaceName.substr(interfaceName.rfind('.') + 1);
    WriteFile(directory + "/uevent", "DRIVER=hid-generic\nHID_ID=0003:" + Hex8Upper(node.vendor) + ":" +
                                         Hex8Upper(node.product) + "\nHID_NAME=Fake Device\nHID_PHYS=" + phys +
                                         "\nHID_UNIQ=\n");
    WriteFile(directory + "/report_descriptor", std::string(node.descriptor.begin(), node.descriptor.end()));
    Link("bus/hid/devices", name, directory);
    Link("class/hidraw", hidraw, directory + "/hidraw/" + hidraw);
    // Without a dev node only the sysfs side exists. A fifo stands in for a node that tests can
    // feed; otherwise an empty regular file stands in.
    if (!node.devNode) return;
    if (node.fifo) {
        if (mkfifo(DevNode(node.hidraw).c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    } else {
        WriteFile(DevNode(node.hidraw), "");
    }
}

void FakeSysfs::RemoveDanglingLinks(const std::string& linkDirectory) {
    for (const auto& entry : fs::directory_iterator(sysRoot_ + "/" + linkDirectory)) {
        // fs::exists follows the link, so a link whose target has gone reports false.
        if (!fs::exists(entry.path())) fs::remove(entry.path());
    }
}

void FakeSysfs::RemoveUsbDevice(const std::string& name) {
    std::string directory = directories_.at(name);
    for (const auto& entry : fs::directory_iterator(sysRoot_ + "/class/hidraw")) {
        std::string target = fs::read_symlink(entry.path()).string();
        // The trailing slash keeps ".../1-1" from matching a sibling ".../1-10", while devices
        // nested below, such as "1-1.3", still match.
        if (target.starts_with(directory + "/")) fs::remove(devRoot_ + "/" + entry.path().filename().string());
    }
    fs::remove_all(directory);
    for (const char* links : {"bus/usb/devices", "bus/hid/devices", "class/hidraw"}) RemoveDanglingLinks(links);
    // The device's own entry and every name below it are dropped, such as its interfaces and any
    // devices on it.
    std::erase_if(directories_, [&](const auto& item) {
        return item.second == directory || item.second.starts_with(directory + "/");
    });
}

// hidraw 3 gives devRoot_ + "/hidraw3".
std::string FakeSysfs::DevNode(int hidraw) const { return devRoot_ + "/hidraw" + std::to_string(hidraw); }

}  // namespace zel::test
