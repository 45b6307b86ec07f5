#include "platform/sim/SimHidHandle.h"

#include <algorithm>
#include <cerrno>
#include <limits>

namespace zel::sim {

namespace {
constexpr uint64_t kUsPerMs = 1000;
// String descriptor indexes the simulated devices use.
constexpr int kLanguageListIndex = 0;
constexpr int kProductIndex = 2;
constexpr int kSerialIndex = 3;
}  // namespace

SimHidHandle::SimHidHandle(SimBus& bus, std::shared_ptr<SimBus::Interface> interface)
    : bus_(bus), shared_(bus.shared_), interface_(std::move(interface)) {
    std::lock_guard lock(shared_->mutex);
    interface_->handles.push_back(this);
}

SimHidHandle::~SimHidHandle() {
    std::lock_guard lock(shared_->mutex);
    auto& handles = interface_->handles;
    handles.erase(std::remove(handles.begin(), handles.end(), this), handles.end());
}

bool SimHidHandle::GetAttributes(platform::HidAttributes& attributes) {
    std::lock_guard lock(shared_->mutex);
    if (!interface_->present) return false;
    attributes.vendorId = interface_->shape.vendorId;
    attributes.productId = interface_->shape.productId;
    attributes.version = interface_->shape.release;
    return true;
}

bool SimHidHandle::ReadString(const std::optional<std::wstring> SimUsbDeviceSpec::*field, std::wstring& text) {
    std::lock_guard lock(shared_->mutex);
    const auto& value = interface_->shape.*field;
    if (!interface_->present || !value) return false;
    text = *value;
    return true;
}

bool SimHidHandle::GetProductString(std::wstring& text) { return ReadString(&SimUsbDeviceSpec::productString, text); }

bool SimHidHandle::GetSerialNumberString(std::wstring& text) {
    return ReadString(&SimUsbDeviceSpec::serialNumber, text);
}

bool SimHidHandle::GetIndexedString(int index, std::wstring& text) {
    if (index == kProductIndex) return GetProductString(text);
    if (index == kSerialIndex) return GetSerialNumberString(text);
    std::lock_guard lock(shared_->mutex);
    if (!interface_->present || index != kLanguageListIndex) return false;
    text = interface_->shape.languageList;
    return true;
}

bool SimHidHandle::GetReportLengths(uint32_t& inputLength, uint32_t& outputLength) {
    std::lock_guard lock(shared_->mutex);
    if (!interface_->present) return false;
    inputLength = interface_->reports.inputReportLength;
    outputLength = interface_->reports.outputReportLength;
    return true;
}

bool SimHidHandle::ReportsNumbered() { return interface_->reports.numbered; }

bool SimHidHandle::Present() {
    std::lock_guard lock(shared_->mutex);
    return interface_->present;
}

// A report must have exactly the interface's length, as the HID class
// driver demands; anything else is refused before it reaches the bus. Like
// the driver, the bus takes any report ID: keeping ID 0 from an interface
// with numbered reports is the host's duty.
bool SimHidHandle::SetOutputReport(const uint8_t* report, size_t length) {
    if (report == nullptr || length == 0 || length != interface_->reports.outputReportLength) return false;
    if (!Present()) return Gone("HIDIOCSOUTPUT");
    return bus_.TransferOut(interface_, report, length);
}

bool SimHidHandle::GetInputReport(uint8_t* report, size_t length) {
    if (report == nullptr || length == 0 || length != interface_->reports.inputReportLength) return false;
    if (!Present()) return Gone("HIDIOCGINPUT");
    return bus_.TransferIn(interface_, report, length);
}

// A transfer on an interface that has left the bus fails as the kernel's
// does, and says so.
bool SimHidHandle::Gone(const char* call) {
    // The recorder lives with the shared state: the bus may be gone too.
    if (SimBus::ErrorRecorder recorder = shared_->recorder.load()) recorder(ENODEV, call, interface_->path);
    return false;
}

platform::ReadStatus SimHidHandle::ReadInputReport(uint8_t* report, size_t length, int timeoutMs) {
    if (report == nullptr || length == 0) return platform::ReadStatus::Failed;
    std::unique_lock lock(shared_->mutex);
    if (!interface_->present) return platform::ReadStatus::Failed;
    // While the interface is present the bus, and so its clock, exist.
    SimClock& clock = bus_.Clock();
    uint64_t deadline = timeoutMs < 0 ? std::numeric_limits<uint64_t>::max()
                                      : clock.NowUs() + uint64_t(timeoutMs) * kUsPerMs;
    for (;;) {
        if (cancelled_) return platform::ReadStatus::Cancelled;
        if (!interface_->present) return platform::ReadStatus::Failed;
        if (!interruptReports_.empty()) break;
        if (clock.NowUs() >= deadline) return platform::ReadStatus::TimedOut;
        shared_->changed.wait(lock);
    }
    std::vector<uint8_t> next = std::move(interruptReports_.front());
    interruptReports_.pop_front();
    std::fill(report, report + length, 0);
    std::copy_n(next.begin(), std::min(length, next.size()), report);
    return platform::ReadStatus::Ok;
}

void SimHidHandle::CancelRead() {
    std::lock_guard lock(shared_->mutex);
    cancelled_ = true;
    shared_->changed.notify_all();
}

void SimHidHandle::ResetCancel() {
    std::lock_guard lock(shared_->mutex);
    cancelled_ = false;
}

}  // namespace zel::sim
