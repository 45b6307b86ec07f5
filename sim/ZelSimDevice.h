// The simulated device: one configurable device that plays the device's side
// of every vendor command, in normal mode (composite device with a HID
// interface) and in DFU mode (plain HID device 0x040D:0x37FF with an SPI
// flash). It plugs itself into a port of a simulated hub and drops off and
// comes back on that port when it changes mode. Behaviour and formats are
// described in sim/README.md.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/sim/SimBus.h"
#include "sim/BootImage.h"
#include "sim/SpiFlash.h"
#include "sim/ZelSimDeviceConfig.h"

namespace zel::sim {

enum class SimDeviceMode { Normal, Dfu, Off };

class ZelSimDevice : public SimDeviceModel {
public:
    // Plugs the device into `port` of `hub`, in DFU mode when the config says
    // so, otherwise in normal mode.
    ZelSimDevice(SimBus& bus, NodeId hub, int port, ZelSimDeviceConfig config = {});
    ~ZelSimDevice() override;
    ZelSimDevice(const ZelSimDevice&) = delete;
    ZelSimDevice& operator=(const ZelSimDevice&) = delete;

    // Where it is and how it shows.
    NodeId Hub() const { return hub_; }
    int Port() const { return port_; }
    SimDeviceMode Mode() const;
    NodeId UsbNode() const;          // 0 while off the bus
    std::wstring Path() const;       // first HID interface path, empty while off
    // Change only while no transfer runs; identity changes show at the next plug.
    ZelSimDeviceConfig& Config() { return config_; }

    // Pulls the device off its port; scheduled come-backs are cancelled.
    void Unplug();
    // Plugs it in again (new nodes, new paths), in `mode` or else in the mode
    // it had last; unplugs it first when it is on the bus. Scheduled
    // come-backs are cancelled.
    void Replug(std::optional<SimDeviceMode> mode = std::nullopt);

    // Device state, for tests.
    SpiFlash& Flash() { return flash_; }
    uint8_t Register(uint16_t address) const;
    void SetRegister(uint16_t address, uint8_t value);
    std::vector<uint8_t> Ram(size_t offset, size_t length) const;
    std::optional<BootImageCheck> LastBootCheck() const;
    bool FlashParamsAccepted() const;
    std::vector<uint8_t> UartSent() const;
    bool UartReceiving() const;
    int TouchFirst() const;
    int TouchSecond() const;
    bool InterruptStreaming() const;
    // Reports handled since the device was made (both directions).
    int ReportCount() const;

    // Channel sources.
    void QueueUartBytes(const std::vector<uint8_t>& bytes);
    void QueueTouchFrame(const std::vector<uint8_t>& frame);
    // Sent at once while the stream runs (after 0x15), else kept until then.
    void QueueInterruptReport(const std::vector<uint8_t>& report);

    // Crash-consistency queries on the flash.
    bool HasValidFlag(uint32_t offset) const;
    bool FlashMatches(const std::vector<uint8_t>& image, uint32_t blockMask) const;

    // Faults. n counts the reports the device handles from this call on,
    // both directions, starting at 1.
    // Report n fails (the transfer stalls); nothing is carried out.
    void FailReport(int n);
    // Report n is answered with `status` at byte 1 and not carried out: an
    // output report leaves that answer for the next input report, an input
    // report carries it itself.
    void AnswerStatusAtReport(int n, uint8_t status);
    // The device drops off the bus at report n (which fails) and comes back
    // after `comeBackMs`, or never: in the same mode, or in normal mode when
    // the config says it comes back so, or as another unit when the config
    // names one (otherUnitAfterDropOff).
    void DropOffAtReport(int n, std::optional<uint32_t> comeBackMs = std::nullopt);
    // The first input report from report n on carries noise from byte 1
    // instead of the answer: a device whose answer does not fit.
    void AnswerGarbageFromReport(int n);
    void ClearFaults();

    // SimDeviceModel
    bool SetOutputReport(const uint8_t* report, size_t length) override;
    bool GetInputReport(uint8_t* report, size_t length) override;

private:
    enum class Fault { None, Fail, Status, DropOff };
    struct Transfer {
        bool erase = false;          // download (0x87) erases, program (0x88) ANDs
        uint32_t address = 0;
        uint32_t remaining = 0;
        uint8_t refusal = 0;         // non-zero: every chunk is refused with it
        std::set<uint32_t> erasedSectors;
    };
    struct Upload {
        uint32_t address = 0;
        uint32_t remaining = 0;
    };

    // Everything below runs with mutex_ held.
    Fault NextReportFault();
    void PlugIn(SimDeviceMode mode);
    void DropOff();
    void ComeBackLater(SimDeviceMode mode, uint32_t delayMs, const std::optional<UnitIdentity>& as = std::nullopt);
    void TakeIdentity(const UnitIdentity& identity);
    void SwitchMode(SimDeviceMode target);
    void LeaveAndComeBack(SimDeviceMode left, SimDeviceMode target);
    SimUsbDeviceSpec SpecFor(SimDeviceMode mode) const;
    void ResetRegisters();
    void ResetSession(SimDeviceMode mode);
    void StatusBlockAnswer(uint8_t command, const std::vector<uint8_t>& data);
    void StatusAnswer(uint8_t status);

    void HandleCommand(const uint8_t* report, size_t length);
    bool HandleNormal(uint8_t command, const uint8_t* report, size_t length);
    bool HandleDfu(uint8_t command, const uint8_t* report, size_t length);
    void HandleDataChunk(const uint8_t* report, size_t length);
    void HandleRegisterWrite(uint16_t address, uint8_t value);
    uint8_t ReadRegisterFromHost(uint16_t address);
    void HandleRamCopyData(const uint8_t* report, size_t length);
    void HandleSpi(const uint8_t* report, size_t length, bool shortForm);
    void HandleFlashParams(const uint8_t* report);
    void HandleFlashHeader(uint8_t command, const uint8_t* report);
    void HandleUpload(const uint8_t* report);
    void HandleCustomInfo(const uint8_t* report);
    void StartTouchFrame();
    void StartInterruptStream();
    void SendInterrupt(const std::vector<uint8_t>& report);
    void TryPatch(size_t available);
    bool PreparationDone() const;
    bool NextStreamAnswer(std::vector<uint8_t>& answer);
    std::vector<uint8_t> UartPollAnswer();
    uint8_t ChipFamily() const { return static_cast<uint8_t>(config_.chipsetType >> 8); }

    SimBus& bus_;
    const NodeId hub_;
    const int port_;
    ZelSimDeviceConfig config_;
    SpiFlash flash_;
    mutable std::mutex mutex_;

    SimDeviceMode mode_ = SimDeviceMode::Off;
    bool leaving_ = false;  // switching: still on the bus, answering nothing
    SimDeviceMode lastMode_ = SimDeviceMode::Normal;
    NodeId node_ = 0;
    std::vector<SimClock::EventId> events_;

    std::vector<uint8_t> registers_;   // the 16-bit space, RAM window included
    std::map<uint16_t, int> readyReads_;
    std::set<uint16_t> readySeen_;
    bool ramCopying_ = false;
    size_t ramFill_ = 0;
    std::optional<BootImageCheck> lastBootCheck_;
    bool enteredByPatch_ = false;
    bool flashParamsAccepted_ = false;
    bool unknownCommand_ = false;  // the last command of the normal-mode firmware

    std::optional<std::vector<uint8_t>> pending_;
    std::optional<Transfer> transfer_;
    std::optional<Upload> upload_;
    std::optional<std::deque<uint8_t>> touchStream_;

    std::vector<uint8_t> uartSent_;
    std::deque<uint8_t> uartIncoming_;
    bool uartReceiving_ = false;
    int touchFirst_ = 0;
    int touchSecond_ = 0;
    int touchFrameCount_ = 0;
    std::deque<std::vector<uint8_t>> touchFrames_;
    std::deque<std::vector<uint8_t>> interruptQueue_;
    bool interruptStreaming_ = false;

    int reportCount_ = 0;
    int failAt_ = 0;
    int statusAt_ = 0;
    uint8_t faultStatus_ = 0;
    int dropAt_ = 0;
    int garbageFrom_ = 0;
    std::optional<uint32_t> dropComeBackMs_;
};

}  // namespace zel::sim
