/*
 * Builds the fixed topology: a root hub with four ports, an external hub on root port 1, and the
 * first device on the given port of that hub.
 */
#include "sim/SimWorld.h"

namespace zel::sim {

namespace {
constexpr int kRootHubPorts = 4;
constexpr int kHubRootPort = 1;
}  // namespace

SimWorld::SimWorld(const ZelSimDeviceConfig& config, int port) {
    rootHub_ = bus_.AddRootHub(kRootHubPorts);
    hub_ = bus_.PlugHub(rootHub_, kHubRootPort, kSimHubPorts);
    AddDevice(config, hub_, port);
}

SimWorld::SimWorld(SimDeviceKind kind, int port) : SimWorld(MakeDeviceConfig(kind), port) {}

SimWorld::~SimWorld() {
    // The platform is reset before the devices unplug themselves in their destructors.
    if (uninstall_) uninstall_();
    devices_.clear();
}

ZelSimDevice& SimWorld::AddDevice(const ZelSimDeviceConfig& config, NodeId hub, int port) {
    // Held by unique_ptr so references returned by Device() stay valid while the vector grows.
    devices_.push_back(std::make_unique<ZelSimDevice>(bus_, hub, port, config));
    return *devices_.back();
}

}  // namespace zel::sim
