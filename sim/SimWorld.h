// A ready simulated world for tests and the "try it" mode: a virtual clock,
// a bus with a root hub (4 ports), an external hub (4 ports) on root port 1,
// and a simulated device on a port of the external hub.
//
//   zel::sim::SimWorld world(zel::sim::SimDeviceKind::BootLoader);
//   world.Install();                 // the library now sees this bus
//   ... world.Log().Outputs(), world.Device().Flash() ...
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/Platform.h"
#include "platform/sim/SimBus.h"
#include "platform/sim/SimClock.h"
#include "platform/sim/SimPlatform.h"
#include "sim/ZelSimDevice.h"
#include "sim/ZelSimDeviceConfig.h"

namespace zel::sim {

inline constexpr int kSimHubPorts = 4;
inline constexpr int kSimDefaultDevicePort = 3;

class SimWorld {
public:
    explicit SimWorld(const ZelSimDeviceConfig& config = {}, int port = kSimDefaultDevicePort);
    explicit SimWorld(SimDeviceKind kind, int port = kSimDefaultDevicePort);
    // Uninstalls itself when installed, then unplugs its devices.
    ~SimWorld();
    SimWorld(const SimWorld&) = delete;
    SimWorld& operator=(const SimWorld&) = delete;

    SimClock& Clock() { return clock_; }
    SimBus& Bus() { return bus_; }
    SimPlatform& Platform() { return platform_; }
    SimReportLog& Log() { return bus_.Log(); }
    NodeId RootHub() const { return rootHub_; }
    NodeId Hub() const { return hub_; }
    // Devices in the order they were added; 0 is the one of the constructor.
    ZelSimDevice& Device(size_t index = 0) { return *devices_.at(index); }
    ZelSimDevice& AddDevice(const ZelSimDeviceConfig& config, NodeId hub, int port);

    // Makes this world the platform of the library until it is destroyed.
    // Inline so that code that never installs needs no library to link.
    void Install() {
        platform::SetCurrent(&platform_);
        uninstall_ = [] { platform::SetCurrent(nullptr); };
    }

private:
    SimClock clock_;
    SimBus bus_{clock_};
    SimPlatform platform_{bus_};
    NodeId rootHub_ = 0;
    NodeId hub_ = 0;
    std::vector<std::unique_ptr<ZelSimDevice>> devices_;
    std::function<void()> uninstall_;
};

}  // namespace zel::sim
