#include "SimSetup.h"

namespace zel::bench {

SimSetup::SimSetup(const sim::ZelSimDeviceConfig& config)
    : world_(std::make_unique<sim::SimWorld>(config)) {
    world_->Install();
    // Devices already in DFU mode are listed too, as the tool lists them.
    CZelUsbDeviceList* list = EnumZelUsbDevices(true, nullptr);
    if (list != nullptr) device_ = list->GetAt(0);
}

SimSetup::~SimSetup() {
    ReleaseZelUsbDevices();
    world_.reset();
}

}  // namespace zel::bench
