// A simulated device that refuses every flash download: the first data
// report after each download header is answered with a failure status, so
// every try of a download fails while the device stays on the bus.
#pragma once

#include "protocol/CommandReport.h"
#include "sim/ZelSimDevice.h"

namespace zel::tool {

class RefusingSimDevice : public sim::ZelSimDevice {
public:
    static constexpr uint8_t kRefusedStatus = 0x01;

    using ZelSimDevice::ZelSimDevice;

    bool SetOutputReport(const uint8_t* report, size_t length) override {
        bool ok = ZelSimDevice::SetOutputReport(report, length);
        if (ok && length > 1 && report[1] == protocol::kCmdFlashDownload &&
            Mode() == sim::SimDeviceMode::Dfu)
            AnswerStatusAtReport(1, kRefusedStatus);
        return ok;
    }
};

}  // namespace zel::tool
