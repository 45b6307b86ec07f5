/*
 * Builds the ready-made device configs. Each kind starts from the struct's defaults and overrides
 * only its product ID, its support word and its chip type, so every other field keeps its default.
 */
#include "sim/ZelSimDeviceConfig.h"

namespace zel::sim {

namespace {
// Support-word bits, ORed together: both give 0x0300.
constexpr uint16_t kSupportHidDfu = 0x0100;
constexpr uint16_t kSupportBootLoader = 0x0200;
}  // namespace

// Each kind has a product ID of its own, so that host tables can tell them apart.
ZelSimDeviceConfig MakeDeviceConfig(SimDeviceKind kind) {
    ZelSimDeviceConfig config;
    switch (kind) {
        case SimDeviceKind::BootLoader:
            config.productId = 0x0001;
            config.dfuSupport = kSupportHidDfu | kSupportBootLoader;
            config.chipsetType = 0x0300;
            break;
        case SimDeviceKind::HidPatch:
            config.productId = 0x0002;
            config.dfuSupport = kSupportHidDfu;
            config.chipsetType = 0x0200;
            break;
        case SimDeviceKind::RegisterPatch7120:
            config.productId = 0x0003;
            config.dfuSupport = 0;
            // The family is the high byte, so 0x0180 gives family 1.
            config.chipsetType = 0x0180;
            break;
        case SimDeviceKind::RegisterPatch7126:
            config.productId = 0x0004;
            config.dfuSupport = 0;
            config.chipsetType = 0x0200;
            break;
        case SimDeviceKind::DfuMode:
            // The chip type is left at its default 0x0200, family 2.
            config.productId = 0x0005;
            config.dfuSupport = kSupportHidDfu | kSupportBootLoader;
            config.startInDfuMode = true;
            break;
    }
    return config;
}

}  // namespace zel::sim
