// The platform over a simulated bus and its virtual clock: what the library
// sees instead of the operating system in tests and in the "try it" mode.
// Install it with zel::platform::SetCurrent(&platform).
#pragma once

#include <memory>
#include <string>

#include "platform/Platform.h"
#include "platform/sim/SimBus.h"
#include "platform/sim/SimClock.h"

namespace zel::sim {

class SimPlatform : public platform::Platform {
public:
    // A program that links the library passes platform::RecordPlatformError,
    // so that failed opens and transfers are told as on Linux.
    explicit SimPlatform(SimBus& bus, SimBus::ErrorRecorder recorder = nullptr) : bus_(bus) {
        if (recorder != nullptr) bus_.SetErrorRecorder(recorder);
    }

    platform::DeviceTree& Tree() override { return bus_; }
    platform::Clock& GetClock() override { return bus_.Clock(); }
    std::unique_ptr<platform::HidHandle> OpenHid(const std::wstring& path) override { return bus_.Open(path); }
    std::unique_ptr<platform::TreeWatch> WatchTree() override { return bus_.Watch(); }

    SimBus& Bus() { return bus_; }

private:
    SimBus& bus_;
};

}  // namespace zel::sim
