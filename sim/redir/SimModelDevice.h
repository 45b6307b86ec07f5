// The project's simulated device (ZelSimDevice) as a ReportDevice: the model
// sits alone on a port of a private simulated bus, whose clock follows real
// time, and the front end shows whatever the model shows on that port.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/sim/SimBus.h"
#include "platform/sim/SimClock.h"
#include "sim/ZelSimDevice.h"
#include "sim/redir/ReportDevice.h"

namespace zel::redir {

class SimModelDevice : public ReportDevice {
public:
    explicit SimModelDevice(const sim::ZelSimDeviceConfig& config);
    ~SimModelDevice() override;

    sim::ZelSimDevice& Model() { return *m_model; }

    // From the first report the model takes in DFU mode on, it drops off the
    // bus at report n of either direction and comes back after awayMs (in
    // DFU mode, or in normal mode when its config says so). The flash as it
    // is when the device drops off is saved to snapshotPath, if one is given.
    void DropOffInDfuMode(int n, uint32_t awayMs, std::string snapshotPath);

    bool Attached() override;
    UsbPersona Persona() override;
    bool SetOutputReport(const uint8_t* report, size_t length) override;
    bool GetInputReport(uint8_t* report, size_t length) override;
    void Tick() override;

private:
    void ArmDropOff();

    sim::SimClock m_clock;
    sim::SimBus m_bus{m_clock};
    sim::NodeId m_hub = 0;
    std::unique_ptr<sim::ZelSimDevice> m_model;
    std::chrono::steady_clock::time_point m_lastTick;

    std::optional<int> m_dropAt;
    uint32_t m_awayMs = 0;
    std::string m_snapshotPath;
    bool m_dropArmed = false;
    bool m_snapshotTaken = false;
};

}  // namespace zel::redir
