// One simulated device on its own simulated bus, installed as the library's
// platform and enumerated through the library, as the tool finds a device.
#pragma once

#include <memory>

#include "ZelHidApi.h"
#include "sim/SimWorld.h"

namespace zel::bench {

class SimSetup {
public:
    explicit SimSetup(const sim::ZelSimDeviceConfig& config);
    explicit SimSetup(sim::SimDeviceKind kind) : SimSetup(sim::MakeDeviceConfig(kind)) {}
    // Releases the library's devices before the bus goes away.
    ~SimSetup();
    SimSetup(const SimSetup&) = delete;
    SimSetup& operator=(const SimSetup&) = delete;

    sim::SimWorld& World() { return *world_; }
    // The enumerated device, or null when the library found none.
    CZelUsbDevice* Device() const { return device_; }

private:
    std::unique_ptr<sim::SimWorld> world_;
    CZelUsbDevice* device_ = nullptr;
};

}  // namespace zel::bench
