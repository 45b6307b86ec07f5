// A simulated bus installed as the library's platform, with a hub to plug
// scripted devices into, and helpers to build and read reports.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ZelHidApi.h"
#include "platform/sim/SimBus.h"
#include "platform/sim/SimPlatform.h"

namespace zel::coretest {

using Bytes = std::vector<uint8_t>;
// How a device shows on the bus: identity, strings, nodes and report lengths.
using DeviceShape = sim::SimUsbDeviceSpec;

// A device that answers each command code with a fixed input report, and
// stalls what it has no answer for or is told to stall.
class ScriptedDevice : public sim::SimDeviceModel {
public:
    // Answer to a command in the status-block layout: data from byte 5.
    ScriptedDevice& Answer(uint8_t code, const Bytes& data) {
        Bytes report(5, 0);
        report[1] = code;
        report.insert(report.end(), data.begin(), data.end());
        m_answers[code] = report;
        return *this;
    }
    ScriptedDevice& StallRequest(uint8_t code) {
        m_stalledRequests.insert(code);
        return *this;
    }

    bool SetOutputReport(const uint8_t* report, size_t length) override {
        m_lastCode = length > 1 ? report[1] : 0;
        return m_stalledRequests.count(m_lastCode) == 0;
    }
    bool GetInputReport(uint8_t* report, size_t length) override {
        auto answer = m_answers.find(m_lastCode);
        if (answer == m_answers.end()) return false;
        for (size_t i = 1; i < length; ++i) report[i] = i < answer->second.size() ? answer->second[i] : 0;
        return true;
    }

private:
    std::map<uint8_t, Bytes> m_answers;
    std::set<uint8_t> m_stalledRequests;
    uint8_t m_lastCode = 0;
};

// Identities used across the tests.
constexpr uint16_t kOtherVendor = 0x1209;
constexpr uint16_t kOtherProduct = 0x0001;
constexpr uint16_t kDfuVendor = 0x040D;
constexpr uint16_t kDfuProduct = 0x37FF;

inline DeviceShape CompositeDevice(uint16_t vid = kOtherVendor, uint16_t pid = kOtherProduct,
                                           uint16_t release = 0x0100) {
    DeviceShape shape;
    shape.vendorId = vid;
    shape.productId = pid;
    shape.release = release;
    shape.productString = L"Test Device";
    shape.serialNumber = L"SN-1";
    return shape;
}

inline DeviceShape DfuDevice(uint16_t pid = kDfuProduct, uint16_t release = 0x0010) {
    DeviceShape shape;
    shape.vendorId = kDfuVendor;
    shape.productId = pid;
    shape.release = release;
    shape.interfaceCount = 0;  // a plain HID device
    return shape;
}

// A whole report of `length` bytes that begins with `head`.
inline Bytes Report(const Bytes& head, size_t length) {
    Bytes report(length, 0);
    std::copy(head.begin(), head.end(), report.begin());
    return report;
}

class SimFixture : public testing::Test {
protected:
    static constexpr int kHubPorts = 7;

    SimFixture() : m_bus(m_clock), m_platform(m_bus) { m_hub = m_bus.AddRootHub(kHubPorts); }

    void SetUp() override { platform::SetCurrent(&m_platform); }
    void TearDown() override {
        ReleaseZelUsbDevices();
        g_pKnownIDs_NormalMode = nullptr;
        g_pKnownDfuPatchInfos = nullptr;
        platform::SetCurrent(nullptr);
    }

    // Plugs a device driven by a new scripted model into `port` of the hub.
    ScriptedDevice& Plug(int port, const DeviceShape& shape) {
        m_models.push_back(std::make_unique<ScriptedDevice>());
        m_nodes[port] = m_bus.Plug(m_hub, port, shape, m_models.back().get());
        EXPECT_NE(m_nodes[port], 0u) << "port " << port;
        return *m_models.back();
    }
    std::wstring PathOn(int port, size_t index = 0) {
        std::vector<std::wstring> paths = m_bus.PathsOfDevice(m_nodes[port]);
        return index < paths.size() ? paths[index] : std::wstring();
    }
    std::vector<Bytes> Outputs() { return m_bus.Log().Outputs(); }
    std::vector<Bytes> Inputs() { return m_bus.Log().Bytes(sim::ReportDirection::GetInput); }
    // Command codes of the requests sent so far, in order.
    Bytes SentCodes() {
        Bytes codes;
        for (const Bytes& report : Outputs()) codes.push_back(report.size() > 1 ? report[1] : 0);
        return codes;
    }

    void PublishKnownIds(std::vector<_ZEL_USB_DEV_ID_INFO> ids) {
        m_ids = std::move(ids);
        m_ids.push_back({});
        g_pKnownIDs_NormalMode = m_ids.data();
    }
    void PublishPatches(std::vector<_ZEL_USB_DEV_INFO> patches) {
        m_patches = std::move(patches);
        m_patches.push_back({});
        g_pKnownDfuPatchInfos = m_patches.data();
    }

    sim::SimClock m_clock;
    // Declared before the bus: models outlive the devices plugged into it.
    std::vector<std::unique_ptr<ScriptedDevice>> m_models;
    sim::SimBus m_bus;
    sim::SimPlatform m_platform;
    platform::NodeId m_hub = 0;
    std::map<int, platform::NodeId> m_nodes;
    std::vector<_ZEL_USB_DEV_ID_INFO> m_ids;
    std::vector<_ZEL_USB_DEV_INFO> m_patches;
};

}  // namespace zel::coretest
