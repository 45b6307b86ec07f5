// A device on the simulated bus whose every answer comes from fuzzer bytes:
// its identity, strings and report lengths when it plugs in, and for each
// report whether it is answered, stalled, or the device drops off the bus
// (for good, or to come back later as another device on the same port).
#pragma once

#include <vector>

#include "fuzz/ByteSource.h"
#include "platform/sim/SimBus.h"

namespace zel::fuzz {

class HostileDevice : public sim::SimDeviceModel {
public:
    // Plugs itself into `port` of `hub`.
    HostileDevice(sim::SimBus& bus, sim::NodeId hub, int port, ByteSource& source);
    ~HostileDevice() override;
    HostileDevice(const HostileDevice&) = delete;
    HostileDevice& operator=(const HostileDevice&) = delete;

    bool SetOutputReport(const uint8_t* report, size_t length) override;
    bool GetInputReport(uint8_t* report, size_t length) override;

private:
    enum class Turn { Answer, Stall, Leave };

    Turn NextTurn();
    sim::SimUsbDeviceSpec NextSpec();
    void PlugIn(const sim::SimUsbDeviceSpec& spec);

    sim::SimBus& bus_;
    const sim::NodeId hub_;
    const int port_;
    ByteSource& source_;
    bool plugged_ = false;
    std::vector<sim::SimClock::EventId> events_;
};

}  // namespace zel::fuzz
