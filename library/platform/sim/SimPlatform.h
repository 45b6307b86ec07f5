// The platform over a simulated bus and its virtual clock: what the library
// sees instead of the operating system in tests and in the "try it" mode.
// Install it with zel::platform::SetCurrent(&platform).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/AccessGrace.h"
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
    std::unique_ptr<platform::HidHandle> OpenHid(const std::wstring& path) override {
        return platform::OpenWithAccessGrace(
            bus_.Clock(),
            [&] {
                platform::OpenAttempt attempt;
                attempt.handle = bus_.Open(path, &attempt.error);
                return attempt;
            },
            [&] { return bus_.InterfaceAgeMs(path); });
    }
    std::unique_ptr<platform::TreeWatch> WatchTree() override { return bus_.Watch(); }

    // How the ports of this bus are locked: the try mode locks in files
    // beside the flash files, a test may play another process that holds a
    // port. Without one, the locks never refuse (a world inside one process).
    using PortLocker = std::function<platform::PortLockResult(const std::wstring& portPath)>;
    void SetPortLocker(PortLocker locker, std::wstring folder = {}) {
        locker_ = std::move(locker);
        lockFolder_ = std::move(folder);
    }
    platform::PortLockResult LockPort(const std::wstring& portPath) override {
        return locker_ ? locker_(portPath) : Platform::LockPort(portPath);
    }
    std::wstring LockFolder() override { return lockFolder_; }

    SimBus& Bus() { return bus_; }

private:
    SimBus& bus_;
    PortLocker locker_;
    std::wstring lockFolder_;
};

}  // namespace zel::sim
