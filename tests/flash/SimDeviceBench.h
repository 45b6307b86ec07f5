// One simulated device on its own bus, installed as the library's platform,
// listed through the library, with the report log and the known-device and
// flash tables a test publishes. Helpers build the reports a test expects.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ZelHidApi.h"
#include "sim/SimWorld.h"

namespace zel::flashtest {

using Bytes = std::vector<uint8_t>;

// Output and input reports of the simulated device are this long.
constexpr size_t kReportLength = 65;

// A whole report that begins with `head`, zero-filled to the report length.
inline Bytes Report(const Bytes& head, size_t length = kReportLength) {
    Bytes report(length, 0);
    std::copy(head.begin(), head.end(), report.begin());
    return report;
}

inline Bytes ReadRegisterReport(uint16_t address) {
    return Report({0x00, 0x01, static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8)});
}

inline Bytes WriteRegisterReport(uint16_t address, uint8_t value) {
    return Report({0x00, 0x02, static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8), value});
}

// Bytes 0, 1, ... n-1 of a repeating pattern that avoids 0xFF.
inline Bytes Pattern(size_t n, uint8_t seed = 1) {
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>((seed + i * 7) % 0xFF);
    return bytes;
}

// A flash chip record as the tool builds it from its flash table file.
struct FlashRecord {
    const char* name;
    uint8_t id0, id1, id2;
    uint8_t readIdArgLen;
    uint8_t readIdCmd;
    uint8_t marker;  // Param1's first byte, to tell which record was sent
};

class SimDeviceBench {
public:
    explicit SimDeviceBench(const sim::ZelSimDeviceConfig& config) : m_world(config) { m_world.Install(); }
    ~SimDeviceBench() {
        ReleaseZelUsbDevices();
        g_pKnownIDs_NormalMode = nullptr;
        g_pKnownDfuPatchInfos = nullptr;
        g_pFlashInfo = nullptr;
    }
    SimDeviceBench(const SimDeviceBench&) = delete;
    SimDeviceBench& operator=(const SimDeviceBench&) = delete;

    sim::SimWorld& World() { return m_world; }
    sim::ZelSimDevice& Device() { return m_world.Device(); }
    sim::SpiFlash& Flash() { return m_world.Device().Flash(); }
    uint64_t NowMs() { return m_world.Clock().NowMs(); }

    // Lists the device through the library and clears the log, so that the
    // log holds only what the test does.
    CZelUsbDevice& List() {
        CZelUsbDeviceList* list = EnumZelUsbDevices(true, nullptr);
        EXPECT_EQ(list->GetCount(), 1);
        m_world.Log().Clear();
        return *list->GetAt(0);
    }

    std::vector<Bytes> Outputs() { return m_world.Log().Outputs(); }
    std::vector<Bytes> Inputs() { return m_world.Log().Bytes(sim::ReportDirection::GetInput); }
    size_t ReportCount() { return m_world.Log().Size(); }
    // Command codes (byte 1) of the output reports, in order.
    Bytes SentCodes() {
        Bytes codes;
        for (const Bytes& report : Outputs()) codes.push_back(report.at(1));
        return codes;
    }

    void PublishKnownId(uint16_t vendorId, uint16_t productId, uint16_t version) {
        m_ids = {{vendorId, productId, version, 0}, {}};
        g_pKnownIDs_NormalMode = m_ids.data();
    }
    void PublishPatch(uint16_t vendorId, uint16_t productId, uint16_t version, uint32_t subVersion,
                      uint8_t chipsetHigh, uint8_t chipsetLow) {
        _ZEL_USB_DEV_INFO entry{};
        entry.VendorID = vendorId;
        entry.ProductID = productId;
        entry.Version = version;
        entry.SubVersion = subVersion;
        entry.ChipsetTypeHigh = chipsetHigh;
        entry.ChipsetTypeLow = chipsetLow;
        m_patches = {entry, {}};
        g_pKnownDfuPatchInfos = m_patches.data();
    }
    // Publishes the records followed by the terminator record.
    void PublishFlashTable(const std::vector<FlashRecord>& records) {
        m_flash.assign(records.size() + 1, _FLASH_INFO{});
        for (size_t i = 0; i < records.size(); ++i) m_flash[i] = ToFlashInfo(records[i]);
        g_pFlashInfo = m_flash.data();
    }

    static _FLASH_INFO ToFlashInfo(const FlashRecord& record) {
        _FLASH_INFO info{};
        std::copy(record.name, record.name + std::char_traits<char>::length(record.name), info.Name);
        info.Para.Param1[0] = record.marker;
        info.Para.FlashID0 = record.id0;
        info.Para.FlashID1 = record.id1;
        info.Para.FlashID2 = record.id2;
        info.Para.ReadIDArgLen = record.readIdArgLen;
        info.Para.ReadIDCmd = record.readIdCmd;
        info.Para.Param10[0] = static_cast<uint8_t>(0xA0 + record.marker);
        return info;
    }

private:
    sim::SimWorld m_world;
    std::vector<_ZEL_USB_DEV_ID_INFO> m_ids;
    std::vector<_ZEL_USB_DEV_INFO> m_patches;
    std::vector<_FLASH_INFO> m_flash;
};

}  // namespace zel::flashtest
