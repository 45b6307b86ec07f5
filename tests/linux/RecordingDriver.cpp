/*
 * Stands in for the hidraw syscalls and records them. Open opens the real path, logs the node name
 * and flags, and maps the descriptor to its node. Ioctl looks up that node, logs the call kind and
 * argument bytes, then Answer replies from the DeviceBehind registered for it with Behind. A
 * single mutex guards every map and log. The queries return copies taken under it. Clear empties
 * only the logs, so registered devices and open descriptors survive between phases of a test.
 */
#include "RecordingDriver.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zel::test {

namespace {

// "/dev/hidraw3" gives "hidraw3". With no slash, rfind returns npos, npos + 1 wraps to 0, and the
// whole path is returned.
std::string NodeName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The request numbers without their length field.
constexpr unsigned long kSetOutput = _IOC(_IOC_WRITE | _IOC_READ, 'H', 0x0B, 0);
constexpr unsigned long kGetInput = _IOC(_IOC_WRITE | _IOC_READ, 'H', 0x0A, 0);
// Clearing the size bits lets a set-output or get-input request of any report length compare equal
// to the length-free numbers above.
constexpr unsigned long kLengthMask = static_cast<unsigned long>(_IOC_SIZEMASK) << _IOC_SIZESHIFT;

// HIDIOCGRAWINFO is matched exactly because its argument size is fixed.
Call KindOf(unsigned long request) {
    if (request == HIDIOCGRAWINFO) return Call::Info;
    if ((request & ~kLengthMask) == kSetOutput) return Call::SetOutput;
    if ((request & ~kLengthMask) == kGetInput) return Call::GetInput;
    return Call::Other;
}

void AddOnce(std::vector<std::string>& names, const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

}  // namespace

void RecordingDriver::Behind(const std::string& node, DeviceBehind device) {
    std::lock_guard lock(mutex_);
    devices_[node] = std::move(device);
}

// A failed open is still logged with its flags. Only a valid descriptor is mapped to a node.
int RecordingDriver::Open(const std::string& path, int flags) {
    int fd = open(path.c_str(), flags);
    std::lock_guard lock(mutex_);
    opens_.push_back({NodeName(path), flags});
    if (fd >= 0) nodes_[fd] = NodeName(path);
    return fd;
}

// The mapping is erased under the lock, but close runs outside it.
int RecordingDriver::Close(int fd) {
    {
        std::lock_guard lock(mutex_);
        nodes_.erase(fd);
    }
    return close(fd);
}

// An unknown descriptor fails with EBADF and leaves no record. The argument bytes are copied
// before Answer runs, so a get-input record holds the request as sent, with the ID in byte 0. Info
// records no bytes because its argument is only written.
int RecordingDriver::Ioctl(int fd, unsigned long request, void* argument) {
    std::lock_guard lock(mutex_);
    auto open = nodes_.find(fd);
    if (open == nodes_.end()) {
        errno = EBADF;
        return -1;
    }
    const Call call = KindOf(request);
    const auto* bytes = static_cast<const uint8_t*>(argument);
    const size_t length = call == Call::Info ? 0 : _IOC_SIZE(request);
    ioctls_.push_back({open->second, call, Bytes(bytes, bytes + length)});
    // Called with the lock still held, so Answer's read of devices_ cannot overlap a Behind call.
    return Answer(open->second, request, argument);
}

int RecordingDriver::Answer(const std::string& node, unsigned long request, void* argument) {
    auto device = devices_.find(node);
    const Call call = KindOf(request);
    if (device == devices_.end() || call == Call::Other) {
        // A node with no registered device gives EPIPE, even for an unknown request. ENOTTY comes
        // only from a known device.
        errno = device == devices_.end() ? EPIPE : ENOTTY;
        return -1;
    }
    if (call == Call::Info) {
        hidraw_devinfo info{};
        info.bustype = BUS_USB;
        // The fields of hidraw_devinfo are signed 16-bit, so a vendor such as 0xFFFF keeps its bit
        // pattern and reads as -1.
        info.vendor = static_cast<int16_t>(device->second.vendor);
        info.product = static_cast<int16_t>(device->second.product);
        std::memcpy(argument, &info, sizeof(info));
        return 0;
    }
    auto* bytes = static_cast<uint8_t*>(argument);
    // The device works on a copy sized from the request. For get-input, the whole copy is written
    // back into the caller's buffer. The return value is the report length.
    Bytes report(bytes, bytes + _IOC_SIZE(request));
    if (call == Call::SetOutput) {
        device->second.take(report);
    } else {
        device->second.answer(report);
        std::copy(report.begin(), report.end(), bytes);
    }
    return static_cast<int>(report.size());
}

std::vector<std::string> RecordingDriver::Opened() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const OpenRecord& open : opens_) names.push_back(open.node);
    return names;
}

std::vector<std::string> RecordingDriver::OpenedForWriting() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const OpenRecord& open : opens_) {
        // O_ACCMODE isolates the access mode, so both O_WRONLY and O_RDWR count as opened for
        // writing.
        if ((open.flags & O_ACCMODE) != O_RDONLY) names.push_back(open.node);
    }
    return names;
}

std::vector<IoctlRecord> RecordingDriver::Ioctls() const {
    std::lock_guard lock(mutex_);
    return ioctls_;
}

// Takes no lock of its own but reads through Ioctls(). Because std::mutex is not recursive,
// locking here as well would deadlock.
std::vector<std::string> RecordingDriver::NodesWithIoctls() const {
    std::vector<std::string> names;
    for (const IoctlRecord& record : Ioctls()) AddOnce(names, record.node);
    return names;
}

std::vector<std::string> RecordingDriver::NodesWithReports() const {
    std::vector<std::string> names;
    for (const IoctlRecord& record : Ioctls()) {
        if (record.call == Call::SetOutput || record.call == Call::GetInput) AddOnce(names, record.node);
    }
    return names;
}

void RecordingDriver::Clear() {
    std::lock_guard lock(mutex_);
    opens_.clear();
    ioctls_.clear();
}

}  // namespace zel::test
