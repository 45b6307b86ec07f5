// A device on the simulated bus whose every answer comes from fuzzer bytes:
// its identity, strings and report lengths when it plugs in, and for each
// report whether it is answered, stalled, or the device drops off the bus
// (for good, or to come back later as another device on the same port).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/ByteSource.h"
#include "platform/sim/SimBus.h"

namespace zel::fuzz {

class HostileDevice : public sim::SimDeviceModel {
public:
    // Plugs itself into `port` of `hub`. With zeroAnswers every input report
    // it answers is all zeros, as a firmware that answers what it does not
    // know with a zero-filled report; it still stalls or leaves as the
    // fuzzer's bytes say.
    HostileDevice(sim::SimBus& bus, sim::NodeId hub, int port, ByteSource& source, bool zeroAnswers = false);
    ~HostileDevice() override;
    HostileDevice(const HostileDevice&) = delete;
    HostileDevice& operator=(const HostileDevice&) = delete;

    // Whether the interface at `path` showed the DFU identity when this
    // device plugged it in; nothing for a path that is not this device's.
    std::optional<bool> ShowedDfuIdentity(const std::wstring& path) const;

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
    const bool zeroAnswers_;
    bool plugged_ = false;
    std::map<std::wstring, bool> dfuIdentityByPath_;
    std::vector<sim::SimClock::EventId> events_;
};

}  // namespace zel::fuzz
