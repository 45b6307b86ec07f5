// A stand-in device for bringing up the front end: the answer to each output
// report is that report with its first byte incremented. A report that begins
// with "RENUM!" makes it drop off and come back under the other identity.
#pragma once

#include <array>
#include <chrono>

#include "sim/redir/ReportDevice.h"
#include "sim/redir/UsbDescriptors.h"

namespace zel::redir {

class EchoDevice : public ReportDevice {
public:
    EchoDevice(UsbPersona first, UsbPersona second);

    bool Attached() override;
    UsbPersona Persona() override { return m_useSecond ? m_second : m_first; }
    bool SetOutputReport(const uint8_t* report, size_t length) override;
    bool GetInputReport(uint8_t* report, size_t length) override;

private:
    UsbPersona m_first;
    UsbPersona m_second;
    bool m_useSecond = false;
    std::chrono::steady_clock::time_point m_backAt{};
    std::array<uint8_t, kReportLength> m_last{};
};

}  // namespace zel::redir
