// What every command of zel-fwtool starts with: the configuration folder,
// the simulated devices when the configuration describes them (said on
// standard error every time), the loaded configuration and the device list.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "cli/CliOptions.h"
#include "core/DfuToolConfig.h"
#include "core/TrySimulator.h"

namespace zel::cli {

class CSession {
public:
    CSession() = default;
    CSession(const CSession&) = delete;
    CSession& operator=(const CSession&) = delete;
    // Releases the devices before the configuration their identification
    // used, and keeps the flash of simulated devices that changed.
    ~CSession();

    // kOk, or the exit code after explaining on err.
    int Open(const CliOptions& options, std::ostream& err);

    const std::string& ConfigDir() const { return configDir_; }
    tool::CDfuToolConfig& Config() { return config_; }
    bool Simulated() const { return simulator_ != nullptr; }
    // Keeps the flash of simulated devices that changed; false, after saying
    // so on err, when it cannot be written (the run then failed).
    bool SaveSimulatedFlash(std::ostream& err);
    // Every device, in normal and in DFU mode.
    CZelUsbDeviceList* Enumerate();
    // The devices a --device value can name: when it is a port path, only
    // the device on that port is opened (nothing is sent to the others);
    // otherwise every device.
    CZelUsbDeviceList* Enumerate(const std::string& device);

private:
    static void WarnOfLocalLocks(std::ostream& err);

    std::string configDir_;
    std::unique_ptr<tool::CTrySimulator> simulator_;
    tool::CDfuToolConfig config_;
    std::ostream* err_ = nullptr;
};

}  // namespace zel::cli
