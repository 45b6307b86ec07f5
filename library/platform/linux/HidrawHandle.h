// An open /dev/hidrawN. Identity comes from the hidraw driver; strings,
// release number and report descriptor from the device's sysfs directories,
// which are readable without privileges.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/linux/HidrawSyscalls.h"
#include "platform/linux/ReportDescriptor.h"

namespace zel::platform {

class HidrawHandle : public HidHandle {
public:
    // Null when the node cannot be opened for reading and writing (missing,
    // no permission, device gone); `error` then holds the error number. The
    // calls go through `syscalls`, which must outlive the handle.
    static std::unique_ptr<HidHandle> Open(const std::string& path, const std::string& sysRoot,
                                           HidrawSyscalls& syscalls, int* error = nullptr);
    ~HidrawHandle() override;
    HidrawHandle(const HidrawHandle&) = delete;
    HidrawHandle& operator=(const HidrawHandle&) = delete;

    bool GetAttributes(HidAttributes& attributes) override;
    bool GetProductString(std::wstring& text) override;
    bool GetSerialNumberString(std::wstring& text) override;
    bool GetIndexedString(int index, std::wstring& text) override;
    bool GetReportLengths(uint32_t& inputLength, uint32_t& outputLength) override;
    bool ReportsNumbered() override;

    bool SetOutputReport(const uint8_t* report, size_t length) override;
    bool GetInputReport(uint8_t* report, size_t length) override;

    ReadStatus ReadInputReport(uint8_t* report, size_t length, int timeoutMs) override;
    void CancelRead() override;
    void ResetCancel() override;

private:
    HidrawHandle(HidrawSyscalls& syscalls, int fd, int cancelFd, std::string path, std::string usbDeviceDirectory,
                 std::optional<ReportLengths> lengths);
    // An ioctl whose failure is recorded as the platform error.
    int Ioctl(unsigned long request, void* argument, const char* name);
    // A report with ID 0 means an unnumbered one; an interface whose
    // reports are numbered (or whose layout is unknown) never gets it.
    bool MayCarry(const uint8_t* report, size_t length);
    bool ReadUsbString(const char* attribute, std::wstring& text) const;
    std::optional<ReadStatus> ReadReadyReport(uint8_t* report, size_t length) const;

    HidrawSyscalls& syscalls_;
    const int fd_;
    const int cancelFd_;                    // eventfd: readable while a cancel stands
    const std::string path_;
    const std::string usbDeviceDirectory_;  // sysfs; empty for a non-USB device
    const std::optional<ReportLengths> lengths_;  // nullopt: descriptor unreadable
    std::vector<uint8_t> inputBuffer_;            // GetInputReport's answer
};

}  // namespace zel::platform
