#include "platform/linux/HidrawHandle.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "platform/linux/SysfsFiles.h"
#include "platform/linux/SysfsName.h"

// Input and output report transfers arrived in Linux 5.11; older headers
// lack them, and older kernels refuse them, which fails the call cleanly.
#ifndef HIDIOCGINPUT
#define HIDIOCGINPUT(len) _IOC(_IOC_WRITE | _IOC_READ, 'H', 0x0A, len)
#endif
#ifndef HIDIOCSOUTPUT
#define HIDIOCSOUTPUT(len) _IOC(_IOC_WRITE | _IOC_READ, 'H', 0x0B, len)
#endif

namespace zel::platform {
namespace {

constexpr const char* kHidrawClass = "class/hidraw";
constexpr size_t kMaxIoctlLength = _IOC_SIZEMASK;
constexpr int kNoReportIdByte = 1;

// /dev/hidrawN -> /sys/class/hidraw/hidrawN -> <HID node>/hidraw/hidrawN.
std::string HidNodeDirectoryOf(const std::string& path, const std::string& sysRoot) {
    std::string resolved = CanonicalPath(path);
    std::string name = BaseName(resolved.empty() ? path : resolved);
    std::string classEntry = CanonicalPath(JoinPath(JoinPath(sysRoot, kHidrawClass), name));
    if (classEntry.empty()) return {};
    std::string hidNode = ParentDirectory(ParentDirectory(classEntry));
    return KindOfName(BaseName(hidNode)) == SysfsKind::HidNode ? hidNode : std::string();
}

// The USB device above a HID node; its interface lies in between.
std::string UsbDeviceDirectoryOf(const std::string& hidNode) {
    for (std::string directory = ParentDirectory(hidNode); directory.size() > 1;
         directory = ParentDirectory(directory)) {
        SysfsKind kind = KindOfName(BaseName(directory));
        if (kind == SysfsKind::UsbDevice) return directory;
        if (kind == SysfsKind::RootHub) break;
    }
    return {};
}

std::optional<ReportLengths> ReadReportLengths(const std::string& hidNode) {
    std::optional<HidReportLayout> layout = ReadReportLayout(hidNode);
    if (!layout) return std::nullopt;
    return ReportLengths{layout->inputLength, layout->outputLength, layout->numbered};
}

int RemainingMs(std::chrono::steady_clock::time_point deadline) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

}  // namespace

std::unique_ptr<HidHandle> HidrawHandle::Open(const std::string& path, const std::string& sysRoot,
                                              HidrawSyscalls& syscalls, int* error) {
    int fd = syscalls.Open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        if (error != nullptr) *error = errno;
        RecordPlatformError(errno, "open", FromUtf8Lossless(path));
        return nullptr;
    }
    int cancelFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (cancelFd < 0) {
        if (error != nullptr) *error = errno;
        RecordPlatformError(errno, "eventfd", FromUtf8Lossless(path));
        syscalls.Close(fd);
        return nullptr;
    }
    std::string hidNode = HidNodeDirectoryOf(path, sysRoot);
    std::string usbDevice = hidNode.empty() ? std::string() : UsbDeviceDirectoryOf(hidNode);
    return std::unique_ptr<HidHandle>(
        new HidrawHandle(syscalls, fd, cancelFd, path, std::move(usbDevice), ReadReportLengths(hidNode)));
}

HidrawHandle::HidrawHandle(HidrawSyscalls& syscalls, int fd, int cancelFd, std::string path,
                           std::string usbDeviceDirectory, std::optional<ReportLengths> lengths)
    : syscalls_(syscalls),
      fd_(fd),
      cancelFd_(cancelFd),
      path_(std::move(path)),
      usbDeviceDirectory_(std::move(usbDeviceDirectory)),
      lengths_(lengths) {}

HidrawHandle::~HidrawHandle() {
    close(cancelFd_);
    syscalls_.Close(fd_);
}

int HidrawHandle::Ioctl(unsigned long request, void* argument, const char* name) {
    int result = syscalls_.Ioctl(fd_, request, argument);
    if (result < 0) RecordPlatformError(errno, name, FromUtf8Lossless(path_));
    return result;
}

bool HidrawHandle::GetAttributes(HidAttributes& attributes) {
    hidraw_devinfo info{};
    if (Ioctl(HIDIOCGRAWINFO, &info, "HIDIOCGRAWINFO") < 0) return false;
    // The driver keeps vendor and product in signed fields.
    attributes.vendorId = static_cast<uint16_t>(info.vendor);
    attributes.productId = static_cast<uint16_t>(info.product);
    attributes.version = 0;
    if (!usbDeviceDirectory_.empty()) {
        std::optional<std::string> release = ReadAttribute(JoinPath(usbDeviceDirectory_, "bcdDevice"));
        std::optional<uint32_t> version = release ? ParseHex(*release) : std::nullopt;
        if (version && *version <= 0xFFFF) attributes.version = static_cast<uint16_t>(*version);
    }
    return true;
}

bool HidrawHandle::ReadUsbString(const char* attribute, std::wstring& text) const {
    if (usbDeviceDirectory_.empty()) return false;
    std::optional<std::string> value = ReadAttribute(JoinPath(usbDeviceDirectory_, attribute));
    if (!value) return false;
    text = FromUtf8(*value);
    return true;
}

bool HidrawHandle::GetProductString(std::wstring& text) { return ReadUsbString("product", text); }

// The kernel shows a serial file only when the device names a serial string.
bool HidrawHandle::GetSerialNumberString(std::wstring& text) { return ReadUsbString("serial", text); }

// The language list (string 0) cannot be read without raw USB access. It
// serves only to spot a device that answers the serial query with that list
// because it has no serial string; sysfs already leaves the serial file out
// for such a device. So string 0 is reported as empty, which no serial read
// from sysfs matches unless it is empty itself. Other strings are not
// available.
bool HidrawHandle::GetIndexedString(int index, std::wstring& text) {
    if (index != 0) return false;
    text.clear();
    return true;
}

bool HidrawHandle::GetReportLengths(uint32_t& inputLength, uint32_t& outputLength) {
    if (!lengths_) return false;
    inputLength = lengths_->inputLength;
    outputLength = lengths_->outputLength;
    return true;
}

bool HidrawHandle::ReportsNumbered() { return !lengths_ || lengths_->numbered; }

bool HidrawHandle::MayCarry(const uint8_t* report, size_t length) {
    if (report == nullptr || length == 0 || length > kMaxIoctlLength) return false;
    return report[0] != 0 || !ReportsNumbered();
}

// Byte 0 is the report ID; for unnumbered reports the driver drops it before
// the transfer.
bool HidrawHandle::SetOutputReport(const uint8_t* report, size_t length) {
    if (!MayCarry(report, length)) return false;
    // The driver only reads the report, so it goes out from the caller's
    // buffer: no copy, no allocation per report.
    return Ioctl(HIDIOCSOUTPUT(length), const_cast<uint8_t*>(report), "HIDIOCSOUTPUT") >= 0;
}

// The answer lands in the handle's own buffer, which grows once to the
// longest report asked for, so that a failed read leaves the caller's buffer
// as it was without an allocation per report.
bool HidrawHandle::GetInputReport(uint8_t* report, size_t length) {
    if (!MayCarry(report, length)) return false;
    if (inputBuffer_.size() < length) inputBuffer_.resize(length);
    std::fill_n(inputBuffer_.begin(), length, uint8_t{0});
    inputBuffer_[0] = report[0];
    int got = Ioctl(HIDIOCGINPUT(length), inputBuffer_.data(), "HIDIOCGINPUT");
    if (got <= 0) return false;
    std::copy_n(inputBuffer_.begin(), length, report);  // a short answer leaves zeros
    return true;
}

ReadStatus HidrawHandle::ReadInputReport(uint8_t* report, size_t length, int timeoutMs) {
    if (report == nullptr || length == 0) return ReadStatus::Failed;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        pollfd waits[2] = {{cancelFd_, POLLIN, 0}, {fd_, POLLIN, 0}};
        int ready = poll(waits, 2, timeoutMs < 0 ? -1 : RemainingMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return ReadStatus::Failed;
        if (waits[0].revents & POLLIN) return ReadStatus::Cancelled;
        if (ready == 0) return ReadStatus::TimedOut;
        if (!(waits[1].revents & POLLIN)) return ReadStatus::Failed;  // unplugged or closed
        std::optional<ReadStatus> status = ReadReadyReport(report, length);
        if (status) return *status;
    }
}

// A signal that interrupts the read leaves nothing read: wait again.
std::optional<ReadStatus> HidrawHandle::ReadReadyReport(uint8_t* report, size_t length) const {
    // hidraw hands unnumbered reports over without the ID byte.
    size_t offset = lengths_ && lengths_->numbered ? 0 : kNoReportIdByte;
    if (length <= offset) return ReadStatus::Failed;
    std::vector<uint8_t> buffer(length, 0);
    ssize_t got = read(fd_, buffer.data() + offset, length - offset);
    if (got < 0 && errno == EINTR) return std::nullopt;
    if (got <= 0) return ReadStatus::Failed;
    std::copy(buffer.begin(), buffer.end(), report);  // a short report leaves zeros
    return ReadStatus::Ok;
}

void HidrawHandle::CancelRead() {
    uint64_t one = 1;
    ssize_t written = write(cancelFd_, &one, sizeof(one));
    (void)written;  // fails only when the counter is full, which is still set
}

void HidrawHandle::ResetCancel() {
    uint64_t count = 0;
    ssize_t got = read(cancelFd_, &count, sizeof(count));
    (void)got;  // nothing to clear when no cancel stands
}

}  // namespace zel::platform
