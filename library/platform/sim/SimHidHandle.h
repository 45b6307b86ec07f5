// A handle on one simulated HID interface. It forwards transfers to the bus
// (which hands them to the device model and logs them) and keeps the queue of
// interrupt IN reports that arrived while it was open, as a hidraw file does.
// Every call fails once the device has left the bus.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "platform/Platform.h"
#include "platform/sim/SimBus.h"

namespace zel::sim {

class SimHidHandle : public platform::HidHandle {
public:
    SimHidHandle(SimBus& bus, std::shared_ptr<SimBus::Interface> interface);
    ~SimHidHandle() override;

    bool GetAttributes(platform::HidAttributes& attributes) override;
    bool GetProductString(std::wstring& text) override;
    bool GetSerialNumberString(std::wstring& text) override;
    bool GetIndexedString(int index, std::wstring& text) override;
    bool GetReportLengths(uint32_t& inputLength, uint32_t& outputLength) override;
    bool ReportsNumbered() override;
    bool SetOutputReport(const uint8_t* report, size_t length) override;
    bool GetInputReport(uint8_t* report, size_t length) override;
    platform::ReadStatus ReadInputReport(uint8_t* report, size_t length, int timeoutMs) override;
    void CancelRead() override;
    void ResetCancel() override;

private:
    friend class SimBus;
    bool ReadString(const std::optional<std::wstring> SimUsbDeviceSpec::*field, std::wstring& text);

    bool Present();
    bool Gone(const char* call);

    SimBus& bus_;
    std::shared_ptr<SimBus::Shared> shared_;
    std::shared_ptr<SimBus::Interface> interface_;
    // Guarded by the bus mutex.
    std::deque<std::vector<uint8_t>> interruptReports_;
    bool cancelled_ = false;
};

}  // namespace zel::sim
