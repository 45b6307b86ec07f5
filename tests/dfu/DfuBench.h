// What the mode-switch tests share: devices of each kind with the host
// tables that serve them, and a builder for the reports a loader must send.
#pragma once

#include <functional>
#include <optional>

#include "flash/SimDeviceBench.h"
#include "sim/BootImage.h"

namespace zel::dfutest {

using flashtest::Bytes;
using flashtest::ReadRegisterReport;
using flashtest::Report;
using flashtest::SimDeviceBench;
using flashtest::WriteRegisterReport;

constexpr uint16_t kRamWindow = 0x4000;
constexpr int kReadBackLength = 16;
constexpr uint8_t kKeepAllButBits0And1 = 0xFC;
constexpr uint8_t kKeepAllButBit1 = 0xFD;
constexpr uint8_t kKeepAllButBit0 = 0xFE;

// A device is served by the host's tables in one of three ways.
enum class Tables { None, KnownId, Patch };

// A device of `kind`, optionally of another chipset type, and how the host's
// tables serve it. The patch entry names the device's own chipset type.
struct DeviceSetup {
    DeviceSetup(sim::SimDeviceKind k, Tables t = Tables::None, std::optional<uint16_t> chipset = std::nullopt)
        : kind(k), tables(t), chipsetType(chipset) {}

    sim::SimDeviceKind kind;
    Tables tables;
    std::optional<uint16_t> chipsetType;

    sim::ZelSimDeviceConfig Config() const {
        sim::ZelSimDeviceConfig config = sim::MakeDeviceConfig(kind);
        if (chipsetType) config.chipsetType = *chipsetType;
        // Flash writes in these tests are about mode changes, not parameters.
        config.flash.patchNeedsFlashParams = false;
        return config;
    }
    uint8_t Family() const { return static_cast<uint8_t>(Config().chipsetType >> 8); }

    void Publish(SimDeviceBench& bench) const {
        const sim::ZelSimDeviceConfig config = Config();
        if (tables == Tables::KnownId) bench.PublishKnownId(config.vendorId, config.productId, config.release);
        // Serves the device's sub-version and a few later ones of its family.
        if (tables == Tables::Patch) {
            bench.PublishPatch(config.vendorId, config.productId, config.release, config.subVersion | 0xFF,
                               static_cast<uint8_t>(config.chipsetType >> 8),
                               static_cast<uint8_t>(config.chipsetType));
        }
    }
};

// The probe of a device found in DFU mode: an upload of 2 bytes from 0.
inline Bytes DfuProbe() { return Report({0x00, 0x89, 0, 0, 0, 0, 0, 0, 0, 2}); }

// The reports a loader must send, in order, with the number of reports (both
// directions) the device handles for them.
class Expected {
public:
    explicit Expected(sim::ZelSimDevice& device) : m_device(device) {}

    Expected& Read(uint16_t address) { return Add(ReadRegisterReport(address), 2); }
    Expected& Write(uint16_t address, uint8_t value) { return Add(WriteRegisterReport(address, value), 1); }
    Expected& QuerySupport() { return Add(Report({0x00, 0x06}), 2); }
    Expected& RamCopyStart() { return Add(Report({0x00, 0x82}), 1); }
    Expected& RamCopyData(const Bytes& image, size_t offset, size_t count) {
        Bytes head = {0x00, 0x83, static_cast<uint8_t>(count)};
        head.insert(head.end(), image.begin() + static_cast<std::ptrdiff_t>(offset),
                    image.begin() + static_cast<std::ptrdiff_t>(offset + count));
        return Add(Report(head), 1);
    }
    // Read, then write back what the device held with only `keep` left.
    Expected& Clear(uint16_t address, uint8_t keep) {
        Read(address);
        return Write(address, static_cast<uint8_t>(m_device.Register(address) & keep));
    }
    Expected& ReadUntilReady(uint16_t address, int reads) {
        for (int i = 0; i < reads; ++i) Read(address);
        return *this;
    }
    Expected& WriteWindow(const Bytes& image) {
        for (size_t i = 0; i < image.size(); ++i) Write(static_cast<uint16_t>(kRamWindow + i), image[i]);
        return *this;
    }
    Expected& ReadBack() {
        for (int i = 0; i < kReadBackLength; ++i) Read(static_cast<uint16_t>(kRamWindow + i));
        m_readBackEnd = m_outputs.size();
        m_lastReadBackAnswer = m_reports;
        return *this;
    }

    const std::vector<Bytes>& Outputs() const { return m_outputs; }
    // The outputs up to the last read-back request, and the number (from 1)
    // of the report that answers it.
    std::vector<Bytes> OutputsThroughReadBack() const {
        return {m_outputs.begin(), m_outputs.begin() + static_cast<std::ptrdiff_t>(m_readBackEnd)};
    }
    int LastReadBackAnswer() const { return m_lastReadBackAnswer; }

private:
    Expected& Add(Bytes report, int reports) {
        m_outputs.push_back(std::move(report));
        m_reports += reports;
        return *this;
    }

    sim::ZelSimDevice& m_device;
    std::vector<Bytes> m_outputs;
    int m_reports = 0;
    size_t m_readBackEnd = 0;
    int m_lastReadBackAnswer = 0;
};

}  // namespace zel::dfutest
