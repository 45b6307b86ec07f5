// A simulated device in its own world, installed as the library's platform,
// opened through the library's handle and wrapped in a device object, with
// the report log emptied after opening.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "ZelHidApi.h"
#include "sim/SimWorld.h"
#include "transport/HidDevice.h"

namespace zel::auxtest {

using Bytes = std::vector<uint8_t>;

// A whole report of `length` bytes that begins with `head`.
inline Bytes Report(const Bytes& head, size_t length) {
    Bytes report(length, 0);
    std::copy(head.begin(), head.end(), report.begin());
    return report;
}

class OpenedDevice {
public:
    explicit OpenedDevice(const sim::ZelSimDeviceConfig& config = {}) : m_world(config) {
        m_world.Install();
        m_hid = CHidDevice::CreateInstance(m_world.Device().Path().c_str());
        m_opened = m_hid != nullptr && m_hid->Open();
        m_device = std::make_unique<CZelUsbDevice>(m_hid);
        m_world.Log().Clear();
    }

    bool Opened() const { return m_opened; }
    CZelUsbDevice& Device() { return *m_device; }
    CHidDevice& Hid() { return *m_hid; }
    sim::SimWorld& World() { return m_world; }
    sim::ZelSimDevice& Sim() { return m_world.Device(); }
    std::vector<sim::ReportRecord> Records() { return m_world.Log().Records(); }
    std::vector<Bytes> Outputs() { return m_world.Log().Outputs(); }

private:
    // Declared first: the device object, and with it the handle and its
    // reader, go before the world they talk to.
    sim::SimWorld m_world;
    CHidDevice* m_hid = nullptr;
    bool m_opened = false;
    std::unique_ptr<CZelUsbDevice> m_device;
};

}  // namespace zel::auxtest
