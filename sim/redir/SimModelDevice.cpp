/*
 * Adapts the simulated device model to the report-device interface by plugging it into port 1 of a
 * root hub on a private bus. Each report call re-frames the front end's ID-less bytes into a
 * buffer sized for the model's current mode, with the report ID at index 0. Persona reads its
 * identity from the model's config on every call, so it follows mode changes. A configured
 * drop-off is armed by the first report call made while the model is in DFU mode. After that,
 * Attached saves one flash snapshot when it first finds the model off, and Tick moves the bus
 * clock forward by real elapsed time.
 */
#include "sim/redir/SimModelDevice.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace zel::redir {

namespace {

constexpr int kModelPort = 1;
constexpr uint8_t kReportId = 0;

// Descriptor strings hold ASCII here; anything else becomes '?'.
std::string Ascii(const std::optional<std::wstring>& text) {
    std::string out;
    if (text) {
        for (wchar_t c : *text) {
            // Printable ASCII 0x20 to 0x7E passes through and everything else becomes '?', so the
            // output always has one char per wide char; a missing text gives an empty string.
            out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
        }
    }
    return out;
}

}  // namespace

// m_lastTick starts at construction, so the first Tick advances the clock by the time since the
// device was built.
SimModelDevice::SimModelDevice(const sim::ZelSimDeviceConfig& config)
    : m_lastTick(std::chrono::steady_clock::now()) {
    // The hub has to exist before the model is built, because the model is constructed on its
    // port.
    m_hub = m_bus.AddRootHub(1);
    m_model = std::make_unique<sim::ZelSimDevice>(m_bus, m_hub, kModelPort, config);
}

SimModelDevice::~SimModelDevice() = default;

// This only records the request; nothing reaches the model until ArmDropOff finds it in DFU mode
// during a report call.
void SimModelDevice::DropOffInDfuMode(int n, uint32_t awayMs, std::string snapshotPath) {
    m_dropAt = n;
    m_awayMs = awayMs;
    m_snapshotPath = std::move(snapshotPath);
}

void SimModelDevice::ArmDropOff() {
    // Arms at most once, and only when a drop point was set and the model is in DFU mode at the
    // moment a report is exchanged.
    if (m_dropAt && !m_dropArmed && m_model->Mode() == sim::SimDeviceMode::Dfu) {
        m_model->DropOffAtReport(*m_dropAt, m_awayMs);
        m_dropArmed = true;
    }
}

bool SimModelDevice::Attached() {
    const bool attached = m_model->Mode() != sim::SimDeviceMode::Off;
    // The snapshot is taken at most once, only after arming and only when a path was given. It
    // holds the flash as it stands at the first Attached call that sees the model off, so its
    // contents depend on when the caller polls.
    if (!attached && m_dropArmed && !m_snapshotTaken && !m_snapshotPath.empty()) {
        m_snapshotTaken = true;
        m_model->Flash().SaveToFile(m_snapshotPath);
    }
    return attached;
}

UsbPersona SimModelDevice::Persona() {
    const auto& c = m_model->Config();
    UsbPersona p;
    // The DFU persona carries no serial number and is never composite; the normal persona is
    // composite only when the config lists more than one interface.
    if (m_model->Mode() == sim::SimDeviceMode::Dfu) {
        p.vendorId = c.dfuVendorId;
        p.productId = c.dfuProductId;
        p.release = c.dfuRelease;
        p.product = Ascii(c.dfuProductString);
        p.composite = false;
    } else {
        p.vendorId = c.vendorId;
        p.productId = c.productId;
        p.release = c.release;
        p.product = Ascii(c.productString);
        p.serialNumber = Ascii(c.serialNumber);
        p.composite = c.interfaceCount > 1;
    }
    return p;
}

// USB carries the reports without their ID; the model takes them with it.
bool SimModelDevice::SetOutputReport(const uint8_t* report, size_t length) {
    ArmDropOff();
    const auto& c = m_model->Config();
    const bool dfu = m_model->Mode() == sim::SimDeviceMode::Dfu;
    // The model's report lengths include the ID byte, so a length of 65 carries 64 payload bytes;
    // a length of zero means the mode has no such report, and the call fails.
    std::vector<uint8_t> buffer(dfu ? c.dfuOutputReportLength : c.outputReportLength, 0);
    if (buffer.empty()) {
        return false;
    }
    buffer[0] = kReportId;
    // Copies at most size-1 bytes: with a 65-byte buffer, a 64-byte report fits exactly, a longer
    // one is cut, and a shorter one leaves zero padding.
    std::memcpy(buffer.data() + 1, report, std::min(length, buffer.size() - 1));
    return m_model->SetOutputReport(buffer.data(), buffer.size());
}

bool SimModelDevice::GetInputReport(uint8_t* report, size_t length) {
    ArmDropOff();
    const auto& c = m_model->Config();
    const bool dfu = m_model->Mode() == sim::SimDeviceMode::Dfu;
    // The buffer is sized the same way as for output reports, so the model always receives its
    // full ID-prefixed length.
    std::vector<uint8_t> buffer(dfu ? c.dfuInputReportLength : c.inputReportLength, 0);
    if (buffer.empty()) {
        return false;
    }
    buffer[0] = kReportId;
    if (!m_model->GetInputReport(buffer.data(), buffer.size())) {
        return false;
    }
    // Bytes reach the caller only after the model succeeds, so a failed read leaves the caller's
    // buffer untouched; at most length bytes past the ID are copied.
    std::memcpy(report, buffer.data() + 1, std::min(length, buffer.size() - 1));
    return true;
}

// The model's delays (dropping off, coming back) run on its virtual clock;
// here that clock keeps pace with real time.
void SimModelDevice::Tick() {
    const auto now = std::chrono::steady_clock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - m_lastTick);
    // When less than one microsecond has passed, m_lastTick stays put, so short intervals add up
    // over later calls instead of being dropped.
    if (elapsed.count() > 0) {
        m_clock.AdvanceUs(static_cast<uint64_t>(elapsed.count()));
        m_lastTick = now;
    }
}

}  // namespace zel::redir
