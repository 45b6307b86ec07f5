/*
 * Plays the firmware of the simulated device in normal and DFU mode on a SimBus. An output report
 * passes through SetOutputReport: a fault check, then either data for an open download or program
 * transfer or a command dispatched by mode, which leaves at most one answer in pending_ or starts
 * a stream. GetInputReport hands out that answer, else the next stream chunk, else a fallback that
 * depends on the mode. A mode change drops the device off the bus and schedules its return on the
 * virtual clock, keeping the event IDs in events_ so Unplug, Replug and the destructor can cancel
 * them. Public methods lock mutex_, and the private helpers run with it already held.
 */
#include "sim/ZelSimDevice.h"

#include <algorithm>

namespace zel::sim {

namespace {
// Command codes (byte 1 of an output report).
constexpr uint8_t kReadRegister = 0x01;
constexpr uint8_t kWriteRegister = 0x02;
constexpr uint8_t kGetSubVersion = 0x03;
constexpr uint8_t kQuerySoundEffect = 0x04;
constexpr uint8_t kQueryDfuSupport = 0x06;
constexpr uint8_t kGotoDfuMode = 0x07;
constexpr uint8_t kGetCustomInfo = 0x0F;
constexpr uint8_t kGetSerialNumberAddress = 0x11;
constexpr uint8_t kUartSendData = 0x13;
constexpr uint8_t kUartStartReceive = 0x14;
constexpr uint8_t kTriggerIntTransfer = 0x15;
constexpr uint8_t kSpiReadCmd = 0x81;
constexpr uint8_t kRamCopyStart = 0x82;
constexpr uint8_t kRamCopyData = 0x83;
constexpr uint8_t kFlashAccess = 0x84;
constexpr uint8_t kSetFlashParam = 0x85;
constexpr uint8_t kFlashDownload = 0x87;
constexpr uint8_t kFlashProgram = 0x88;
constexpr uint8_t kFlashUpload = 0x89;
constexpr uint8_t kGotoNormalMode = 0x8A;
constexpr uint8_t kSetCTouchMatrix = 0x90;
constexpr uint8_t kReadCTouchFrame = 0x91;

// Report layout.
constexpr size_t kAnswerLength = 65;
// Answers are 65 bytes: byte 0 is replaced by the report ID of the caller's buffer, byte 1 holds
// the echoed command or a status, and status-block data starts at byte 5.
constexpr size_t kCommandByte = 1;
constexpr size_t kStatusByte = 1;
constexpr size_t kStatusBlockData = 5;   // data of status-block answers
constexpr size_t kFlashAnswerData = 1;   // data of flash and touch answers

// Status bytes of flash answers.
constexpr uint8_t kStatusOk = 0x00;
constexpr uint8_t kStatusBadChunk = 0x01;
constexpr uint8_t kStatusOutOfRange = 0x02;
constexpr uint8_t kStatusNoFlashParams = 0x03;
constexpr uint8_t kStatusWrongChip = 0x04;

// Limits of the commands.
constexpr size_t kMaxChunk = 32;
// Upload chunks fill answer bytes 1..64; touch chunks give byte 1 to the count, leaving room for
// 63 data bytes.
constexpr size_t kUploadChunk = 64;
constexpr size_t kTouchChunk = 63;
constexpr size_t kMaxRamCopy = 61;
// 59 bytes: status-block data starts at byte 5 and its first byte is the count, so 5 + 1 + 59
// fills the 65-byte answer.
constexpr size_t kMaxCustomInfo = kAnswerLength - 6;
constexpr size_t kMaxUartSend = 8;
constexpr size_t kMaxSpiShortOut = 6;
constexpr size_t kMaxSpiShortReply = 10;
constexpr size_t kMaxFlashAccessOut = 61;
constexpr size_t kMaxFlashAccessReply = 64;
constexpr int kMaxTouchFirst = 32;
constexpr int kMaxTouchSecond = 28;
constexpr size_t kFlashParamSize = 27;
constexpr size_t kCustomInfoSize = 64;
// Offset inside the custom info block where the default info holds chipsetType, low byte first.
constexpr uint16_t kChipsetTypeOffset = 0x0010;

// The dfuSupport bit without which kGotoDfuMode is accepted and ignored.
constexpr uint16_t kSupportBootLoader = 0x0200;
constexpr size_t kRegisterSpace = 0x10000;
// RAM is the upper part of the register array: Ram(offset) reads registers_[0x4000 + offset],
// which leaves 0xC000 bytes of RAM.
constexpr uint16_t kRamWindow = 0x4000;
constexpr size_t kRamSize = kRegisterSpace - kRamWindow;
constexpr uint8_t kTriggerValue = 0x01;
// Writing kTriggerValue to the trigger address of the chip's family starts the RAM patch.
constexpr uint16_t kTrigger7120 = 0x000C;
constexpr uint16_t kTrigger7126 = 0x0005;
constexpr uint16_t kChipTypeRegister = 0x0E00;
// Registers whose bit 0 shows ready only after enough reads by the host.
constexpr uint16_t kReady0524 = 0x0524;
constexpr uint16_t kReady1124 = 0x1124;
constexpr uint16_t kReady1424 = 0x1424;
constexpr uint8_t kReadyBit = 0x01;

// Registers a loader must clear, with the bits it must clear.
struct PreparationBits {
    uint16_t address;
    uint8_t bits;
};
// PreparationDone needs every listed bit clear before a trigger may start the patch.
constexpr PreparationBits k7120Preparation[] = {
    {0x0228, 0x03}, {0x022C, 0x03}, {0x0F60, 0x02}, {0x0F50, 0x02}};
constexpr PreparationBits k7120ReadyPreparation[] = {{0x0520, 0x01}, {0x0528, 0x01}};
constexpr PreparationBits k7126Preparation[] = {
    {0x0260, 0x03}, {0x026D, 0x03}, {0x0294, 0x03}, {0x02B6, 0x03}, {0x02CE, 0x03},
    {0x0520, 0x01}, {0x1120, 0x01}, {0x1420, 0x01}, {0x1128, 0x01}, {0x1428, 0x01}};

// Power-on values: every bit a loader clears is set, with other bits beside
// it, so that a loader that writes constants instead of masking shows.
constexpr PreparationBits kRegisterDefaults[] = {
    {0x0228, 0x87}, {0x022C, 0x43}, {0x0F60, 0x26}, {0x0F50, 0x02}, {0x0520, 0x11}, {0x0528, 0x01},
    {0x0260, 0x03}, {0x026D, 0x83}, {0x0294, 0x03}, {0x02B6, 0x07}, {0x02CE, 0x03}, {0x1120, 0x01},
    {0x1420, 0x81}, {0x1128, 0x01}, {0x1428, 0x01}, {0x0276, 0x44}};

// True only for the three ready registers, whose reads are counted.
bool IsReadyRegister(uint16_t address) {
    return address == kReady0524 || address == kReady1124 || address == kReady1424;
}

// Register addresses and custom-info offsets arrive little-endian.
uint16_t Le16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)); }

// Flash header addresses and lengths arrive big-endian.
uint32_t Be32(const uint8_t* bytes) {
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

// The lowest `count` bytes of `value`, low first: 0x0200 with count 2 gives 00 02.
std::vector<uint8_t> LeBytes(uint32_t value, size_t count) {
    std::vector<uint8_t> out(count);
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
    return out;
}

// All zero, so any byte an answer does not set reads 0.
std::vector<uint8_t> EmptyAnswer() { return std::vector<uint8_t>(kAnswerLength, 0); }
}  // namespace

// Flash, queues and registers are filled from the config before the device plugs in, so its first
// appearance on the bus already has them.
ZelSimDevice::ZelSimDevice(SimBus& bus, NodeId hub, int port, ZelSimDeviceConfig config)
    : bus_(bus), hub_(hub), port_(port), config_(std::move(config)), flash_(config_.flash),
      registers_(kRegisterSpace, 0) {
    // The flash starts with a firmware whose sub-version is the configured one.
    flash_.Store(config_.flash.subVersionOffset, LeBytes(config_.subVersion, 4).data(), 4);
    // The boot flag is written only when the config names an offset; without one, SwitchMode never
    // keeps the device in DFU mode for a missing flag.
    if (config_.flash.bootFlagOffset) {
        const uint8_t flag[2] = {0xAA, 0xAA};
        flash_.Store(*config_.flash.bootFlagOffset, flag, 2);
    }
    uartIncoming_.assign(config_.uartIncoming.begin(), config_.uartIncoming.end());
    touchFrames_.assign(config_.touchFrames.begin(), config_.touchFrames.end());
    interruptQueue_.assign(config_.interruptReports.begin(), config_.interruptReports.end());
    // Needed here because PlugIn resets registers only for normal mode, and a device that starts
    // in DFU mode would otherwise start with all zeros.
    ResetRegisters();
    std::lock_guard lock(mutex_);
    PlugIn(config_.startInDfuMode ? SimDeviceMode::Dfu : SimDeviceMode::Normal);
}

ZelSimDevice::~ZelSimDevice() {
    std::lock_guard lock(mutex_);
    // Cancelling keeps clock callbacks, which capture `this`, from running after destruction.
    for (SimClock::EventId id : events_) bus_.Clock().Cancel(id);
    if (mode_ != SimDeviceMode::Off) bus_.Unplug(hub_, port_);
}

// ---- Place on the bus -------------------------------------------------

SimDeviceMode ZelSimDevice::Mode() const {
    std::lock_guard lock(mutex_);
    return mode_;
}

NodeId ZelSimDevice::UsbNode() const {
    std::lock_guard lock(mutex_);
    return node_;
}

std::wstring ZelSimDevice::Path() const {
    std::lock_guard lock(mutex_);
    // Node 0 means off the bus; the device's path is the first one the bus reports for it.
    if (node_ == 0) return {};
    std::vector<std::wstring> paths = bus_.PathsOfDevice(node_);
    return paths.empty() ? std::wstring() : paths.front();
}

void ZelSimDevice::Unplug() {
    std::lock_guard lock(mutex_);
    // A come-back already scheduled is cancelled too, so the device stays off until Replug.
    for (SimClock::EventId id : events_) bus_.Clock().Cancel(id);
    events_.clear();
    if (mode_ != SimDeviceMode::Off) DropOff();
}

void ZelSimDevice::Replug(std::optional<SimDeviceMode> mode) {
    std::lock_guard lock(mutex_);
    // A device plugged in afresh forgets what it was about to do: a come-back
    // still due from before would otherwise plug it in, in its old mode, in
    // the middle of a later mode change.
    for (SimClock::EventId id : events_) bus_.Clock().Cancel(id);
    events_.clear();
    if (mode_ != SimDeviceMode::Off) DropOff();
    // Without a mode, it returns in the last mode it was successfully plugged in with.
    PlugIn(mode.value_or(lastMode_));
}

// The fault settings apply in both modes. The DFU shape takes only the DFU identity and report
// lengths, sets no serial number and declares 0 interfaces; the normal shape takes the normal
// identity and interface layout.
SimUsbDeviceSpec ZelSimDevice::SpecFor(SimDeviceMode mode) const {
    SimUsbDeviceSpec shape;
    shape.portUnknown = config_.portUnknown;
    shape.openError = config_.openError;
    shape.openRefusedForMs = config_.openRefusedForMs;
    shape.reportError = config_.reportError;
    if (mode == SimDeviceMode::Dfu) {
        shape.vendorId = config_.dfuVendorId;
        shape.productId = config_.dfuProductId;
        shape.release = config_.dfuRelease;
        shape.productString = config_.dfuProductString;
        shape.interfaceCount = 0;
        shape.inputReportLength = config_.dfuInputReportLength;
        shape.outputReportLength = config_.dfuOutputReportLength;
        return shape;
    }
    shape.vendorId = config_.vendorId;
    shape.productId = config_.productId;
    shape.release = config_.release;
    shape.productString = config_.productString;
    // With serialEqualsLanguageList, the serial string is the spec's own language list.
    shape.serialNumber = config_.serialEqualsLanguageList ? std::optional(shape.languageList) : config_.serialNumber;
    shape.interfaceCount = config_.interfaceCount;
    shape.hidInterface = config_.hidInterface;
    shape.inputReportLength = config_.inputReportLength;
    shape.outputReportLength = config_.outputReportLength;
    return shape;
}

void ZelSimDevice::PlugIn(SimDeviceMode mode) {
    leaving_ = false;
    ResetSession(mode);
    node_ = bus_.Plug(hub_, port_, SpecFor(mode), this);
    // When the bus refuses the plug (node 0), the device counts as off and lastMode_ keeps its old
    // value.
    mode_ = node_ != 0 ? mode : SimDeviceMode::Off;
    if (node_ != 0) lastMode_ = mode;
}

void ZelSimDevice::DropOff() {
    // Clearing leaving_ makes a leave still scheduled by SwitchMode do nothing after this drop.
    leaving_ = false;
    bus_.Unplug(hub_, port_);
    node_ = 0;
    mode_ = SimDeviceMode::Off;
}

void ZelSimDevice::ComeBackLater(SimDeviceMode mode, uint32_t delayMs, const std::optional<UnitIdentity>& as) {
    // The callback does nothing when the device is already back on the bus, for example after a
    // Replug, and only then takes the new identity.
    events_.push_back(bus_.Clock().ScheduleInMs(delayMs, [this, mode, as] {
        std::lock_guard lock(mutex_);
        if (mode_ != SimDeviceMode::Off) return;
        if (as) TakeIdentity(*as);
        PlugIn(mode);
    }));
}

// Shows at the next plug.
void ZelSimDevice::TakeIdentity(const UnitIdentity& identity) {
    // Only the normal-mode identity changes; the DFU identity stays as configured.
    config_.vendorId = identity.vendorId;
    config_.productId = identity.productId;
    config_.serialNumber = identity.serialNumber;
}

// The device leaves the bus as the timing says (answering nothing until it
// has left) and comes back as it says. A firmware that needs a valid flag
// and has none stays in DFU mode.
void ZelSimDevice::SwitchMode(SimDeviceMode target) {
    // The mode left is kept for WrongIdentity, which returns in it.
    SimDeviceMode left = mode_;
    if (target == SimDeviceMode::Normal && config_.flash.bootFlagOffset &&
        !flash_.HasValidFlag(*config_.flash.bootFlagOffset)) {
        // For example, kGotoNormalMode after a download that erased the flag brings the device
        // back in DFU mode.
        target = SimDeviceMode::Dfu;
    }
    // The firmware just written starts.
    if (left == SimDeviceMode::Dfu && target == SimDeviceMode::Normal && config_.identityAfterUpdate)
        TakeIdentity(*config_.identityAfterUpdate);
    const uint32_t leaveAfterMs = config_.switching.leaveAfterMs;
    // With no delay, the device drops off while the command that caused it is still being handled.
    if (leaveAfterMs == 0) return LeaveAndComeBack(left, target);
    // While leaving_ is set, both report calls fail without counting.
    leaving_ = true;
    events_.push_back(bus_.Clock().ScheduleInMs(leaveAfterMs, [this, left, target] {
        std::lock_guard lock(mutex_);
        // Re-checked because a DropOff or PlugIn in between clears leaving_ and the switch is then
        // void.
        if (leaving_) LeaveAndComeBack(left, target);
    }));
}

void ZelSimDevice::LeaveAndComeBack(SimDeviceMode left, SimDeviceMode target) {
    DropOff();
    const SwitchTiming& timing = config_.switching;
    switch (timing.reenumeration) {
        case Reenumeration::OnTime: ComeBackLater(target, timing.comeBackMs); break;
        case Reenumeration::Late: ComeBackLater(target, timing.lateComeBackMs); break;
        // Never leaves the device off until Replug; WrongIdentity returns in the mode it left
        // instead of the target.
        case Reenumeration::Never: break;
        case Reenumeration::WrongIdentity: ComeBackLater(left, timing.comeBackMs); break;
    }
}

// What a fresh start of the firmware forgets. Registers and RAM survive the
// jump into the RAM patch but not a start of the normal-mode firmware.
void ZelSimDevice::ResetSession(SimDeviceMode mode) {
    if (mode == SimDeviceMode::Normal) {
        // Only a start of the normal firmware resets registers, RAM and enteredByPatch_; a DFU
        // start keeps them, so HandleFlashHeader still sees a patch entry.
        ResetRegisters();
        enteredByPatch_ = false;
    }
    // Command and stream state is cleared in both modes, so a transfer or stream open before the
    // switch never continues after it.
    ramCopying_ = false;
    ramFill_ = 0;
    flashParamsAccepted_ = false;
    unknownCommand_ = false;
    pending_.reset();
    transfer_.reset();
    upload_.reset();
    touchStream_.reset();
    uartReceiving_ = false;
    interruptStreaming_ = false;
    touchFirst_ = 0;
    touchSecond_ = 0;
}

void ZelSimDevice::ResetRegisters() {
    std::fill(registers_.begin(), registers_.end(), 0);
    for (const auto& entry : kRegisterDefaults) registers_[entry.address] = entry.bits;
    // The chip type register reads 1 for chip family 1 and 0 otherwise.
    registers_[kChipTypeRegister] = ChipFamily() == 1 ? 0x01 : 0x00;
    // Config registers are applied last, so they override the defaults and the chip type.
    for (const auto& [address, value] : config_.registers) registers_[address] = value;
    // The read counters restart, so the ready bit again needs its full count of reads.
    readyReads_.clear();
    readySeen_.clear();
}

// ---- State for tests --------------------------------------------------

uint8_t ZelSimDevice::Register(uint16_t address) const {
    std::lock_guard lock(mutex_);
    // A uint16_t address always lies inside the 64 KiB array.
    return registers_[address];
}

void ZelSimDevice::SetRegister(uint16_t address, uint8_t value) {
    std::lock_guard lock(mutex_);
    registers_[address] = value;
}

std::vector<uint8_t> ZelSimDevice::Ram(size_t offset, size_t length) const {
    std::lock_guard lock(mutex_);
    std::vector<uint8_t> out;
    // Reads stop at the end of RAM, so an offset past it returns an empty vector.
    for (size_t i = offset; i < offset + length && i < kRamSize; ++i) out.push_back(registers_[kRamWindow + i]);
    return out;
}

std::optional<BootImageCheck> ZelSimDevice::LastBootCheck() const {
    std::lock_guard lock(mutex_);
    return lastBootCheck_;
}

bool ZelSimDevice::FlashParamsAccepted() const {
    std::lock_guard lock(mutex_);
    return flashParamsAccepted_;
}

std::vector<uint8_t> ZelSimDevice::UartSent() const {
    std::lock_guard lock(mutex_);
    return uartSent_;
}

bool ZelSimDevice::UartReceiving() const {
    std::lock_guard lock(mutex_);
    return uartReceiving_;
}

int ZelSimDevice::TouchFirst() const {
    std::lock_guard lock(mutex_);
    return touchFirst_;
}

int ZelSimDevice::TouchSecond() const {
    std::lock_guard lock(mutex_);
    return touchSecond_;
}

bool ZelSimDevice::InterruptStreaming() const {
    std::lock_guard lock(mutex_);
    return interruptStreaming_;
}

int ZelSimDevice::ReportCount() const {
    std::lock_guard lock(mutex_);
    return reportCount_;
}

void ZelSimDevice::QueueUartBytes(const std::vector<uint8_t>& bytes) {
    std::lock_guard lock(mutex_);
    uartIncoming_.insert(uartIncoming_.end(), bytes.begin(), bytes.end());
}

void ZelSimDevice::QueueTouchFrame(const std::vector<uint8_t>& frame) {
    std::lock_guard lock(mutex_);
    touchFrames_.push_back(frame);
}

void ZelSimDevice::QueueInterruptReport(const std::vector<uint8_t>& report) {
    std::lock_guard lock(mutex_);
    // Sent at once only while the stream runs and the device is on the bus; otherwise held until
    // the next kTriggerIntTransfer.
    if (interruptStreaming_ && mode_ != SimDeviceMode::Off) {
        SendInterrupt(report);
    } else {
        interruptQueue_.push_back(report);
    }
}

bool ZelSimDevice::HasValidFlag(uint32_t offset) const {
    std::lock_guard lock(mutex_);
    return flash_.HasValidFlag(offset);
}

bool ZelSimDevice::FlashMatches(const std::vector<uint8_t>& image, uint32_t blockMask) const {
    std::lock_guard lock(mutex_);
    return flash_.MatchesImage(image, blockMask);
}

// ---- Faults -----------------------------------------------------------

void ZelSimDevice::FailReport(int n) {
    std::lock_guard lock(mutex_);
    // Counts reports of both directions from now: with reportCount_ 10 and n 1, the next report
    // fails.
    failAt_ = reportCount_ + n;
}

void ZelSimDevice::AnswerStatusAtReport(int n, uint8_t status) {
    std::lock_guard lock(mutex_);
    statusAt_ = reportCount_ + n;
    faultStatus_ = status;
}

void ZelSimDevice::DropOffAtReport(int n, std::optional<uint32_t> comeBackMs) {
    std::lock_guard lock(mutex_);
    dropAt_ = reportCount_ + n;
    dropComeBackMs_ = comeBackMs;
}

void ZelSimDevice::AnswerGarbageFromReport(int n) {
    std::lock_guard lock(mutex_);
    garbageFrom_ = reportCount_ + n;
}

void ZelSimDevice::ClearFaults() {
    std::lock_guard lock(mutex_);
    // 0 means no fault, since reportCount_ is incremented before any comparison and so is at least
    // 1.
    failAt_ = statusAt_ = dropAt_ = garbageFrom_ = 0;
}

// Checked in order fail, drop-off, status; when two marks fall on the same report, the earlier in
// that order wins.
ZelSimDevice::Fault ZelSimDevice::NextReportFault() {
    ++reportCount_;
    if (reportCount_ == failAt_) return Fault::Fail;
    if (reportCount_ == dropAt_) {
        const std::optional<UnitIdentity>& other = config_.otherUnitAfterDropOff;
        // It comes back in normal mode when configured to or when another unit takes its place,
        // otherwise in the mode it had.
        SimDeviceMode mode = config_.comesBackInNormalMode || other ? SimDeviceMode::Normal : mode_;
        DropOff();
        // Without a come-back delay, the device stays off until Replug.
        if (dropComeBackMs_) ComeBackLater(mode, *dropComeBackMs_, other);
        return Fault::DropOff;
    }
    if (reportCount_ == statusAt_) return Fault::Status;
    return Fault::None;
}

// ---- Reports ----------------------------------------------------------

bool ZelSimDevice::SetOutputReport(const uint8_t* report, size_t length) {
    std::lock_guard lock(mutex_);
    // Reports rejected here do not advance reportCount_.
    if (mode_ == SimDeviceMode::Off || leaving_) return false;
    Fault fault = NextReportFault();
    if (fault == Fault::Fail || fault == Fault::DropOff) return false;
    if (fault == Fault::Status) {
        // A status fault on an output report closes any open transfer and queues the status
        // without running the command.
        transfer_.reset();
        StatusAnswer(faultStatus_);
        return true;
    }
    // A report without byte 1 carries no command and is accepted unread.
    if (length <= kCommandByte) return true;
    // The reports that follow a download or program header are its data.
    if (transfer_) {
        // Byte 1 is a chunk count here, even when its value equals a command code.
        HandleDataChunk(report, length);
    } else {
        HandleCommand(report, length);
    }
    return true;
}

bool ZelSimDevice::GetInputReport(uint8_t* report, size_t length) {
    std::lock_guard lock(mutex_);
    if (mode_ == SimDeviceMode::Off || leaving_) return false;
    Fault fault = NextReportFault();
    if (fault == Fault::Fail || fault == Fault::DropOff) return false;
    std::vector<uint8_t> answer;
    // A queued answer comes first, then an upload or touch stream chunk.
    if (pending_) {
        answer = std::move(*pending_);
        pending_.reset();
    } else if (!NextStreamAnswer(answer)) {
        // With nothing to say, the normal-mode firmware answers the UART poll
        // and the DFU firmware stalls the request. After a command it does not
        // know, the normal-mode firmware stalls too, or answers zeros.
        if (mode_ != SimDeviceMode::Normal) return false;
        if (unknownCommand_) {
            unknownCommand_ = false;
            if (!config_.zeroFillsUnknownCommands) return false;
            answer = EmptyAnswer();
        } else {
            answer = UartPollAnswer();
        }
    }
    // A status fault on an input report overwrites byte 1 of whatever answer was chosen.
    if (fault == Fault::Status) answer[kStatusByte] = faultStatus_;
    // One-shot: it hits the first input report at or after the mark, though output reports also
    // advance the count toward it.
    if (garbageFrom_ != 0 && reportCount_ >= garbageFrom_) {
        garbageFrom_ = 0;
        // The same noise every time, so that tests can name what it says.
        for (size_t i = kStatusByte; i < answer.size(); ++i) answer[i] = static_cast<uint8_t>(0x5A + 0x3B * i);
    }
    // Byte 0 keeps the caller's report ID; the answer is cut or zero-padded to the buffer length.
    uint8_t reportId = report[0];
    std::fill(report, report + length, 0);
    std::copy_n(answer.begin(), std::min(length, answer.size()), report);
    report[0] = reportId;
    return true;
}

void ZelSimDevice::StatusBlockAnswer(uint8_t command, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> answer = EmptyAnswer();
    answer[kCommandByte] = command;
    // At most 60 data bytes fit from byte 5; bytes 2..4 stay 0.
    size_t count = std::min(data.size(), kAnswerLength - kStatusBlockData);
    std::copy_n(data.begin(), count, answer.begin() + kStatusBlockData);
    pending_ = std::move(answer);
}

void ZelSimDevice::StatusAnswer(uint8_t status) {
    std::vector<uint8_t> answer = EmptyAnswer();
    answer[kStatusByte] = status;
    pending_ = std::move(answer);
}

// A new command ends whatever the device was streaming.
void ZelSimDevice::HandleCommand(const uint8_t* report, size_t length) {
    uint8_t command = report[kCommandByte];
    // A new command discards an answer that was never read.
    pending_.reset();
    upload_.reset();
    touchStream_.reset();
    // The short SPI command is served in both modes, before the mode dispatch.
    if (command == kSpiReadCmd) {
        HandleSpi(report, length, true);
        return;
    }
    if (mode_ == SimDeviceMode::Normal) {
        // unknownCommand_ is set only in normal mode; an unknown DFU command queues nothing, so
        // the next input request stalls anyway.
        unknownCommand_ = !HandleNormal(command, report, length);
    } else {
        HandleDfu(command, report, length);
    }
}

bool ZelSimDevice::HandleNormal(uint8_t command, const uint8_t* report, size_t length) {
    switch (command) {
        case kReadRegister:
            // Address in bytes 2..3, little-endian; the written value of kWriteRegister is byte 4.
            StatusBlockAnswer(command, {ReadRegisterFromHost(Le16(report + 2))});
            return true;
        case kWriteRegister: HandleRegisterWrite(Le16(report + 2), report[4]); return true;
        case kGetSubVersion:
            StatusBlockAnswer(command, LeBytes(flash_.ReadLe32(config_.flash.subVersionOffset), 4));
            return true;
        case kQuerySoundEffect: StatusBlockAnswer(command, LeBytes(config_.soundEffect, 2)); return true;
        case kQueryDfuSupport: StatusBlockAnswer(command, LeBytes(config_.dfuSupport, 2)); return true;
        case kGotoDfuMode:
            if ((config_.dfuSupport & kSupportBootLoader) != 0) {
                // Entering DFU mode this way is not a patch entry, so the flash-parameter rule in
                // HandleFlashHeader does not apply.
                enteredByPatch_ = false;
                SwitchMode(SimDeviceMode::Dfu);
            }
            return true;
        case kGetCustomInfo: HandleCustomInfo(report); return true;
        case kGetSerialNumberAddress: {
            std::vector<uint8_t> data = {static_cast<uint8_t>(config_.serialAddressPresent ? 1 : 0)};
            std::vector<uint8_t> address = LeBytes(config_.serialAddress, 2);
            data.insert(data.end(), address.begin(), address.end());
            StatusBlockAnswer(command, data);
            return true;
        }
        case kUartSendData: {
            // Count in byte 2, data from byte 3; more than 8 bytes, or more than the report holds,
            // drops the whole send.
            size_t count = report[2];
            if (count <= kMaxUartSend && 3 + count <= length) {
                uartSent_.insert(uartSent_.end(), report + 3, report + 3 + count);
            }
            return true;
        }
        case kUartStartReceive: uartReceiving_ = true; return true;
        case kTriggerIntTransfer: StartInterruptStream(); return true;
        case kRamCopyStart:
            // Each start copies afresh from the beginning of RAM.
            ramCopying_ = true;
            ramFill_ = 0;
            return true;
        case kRamCopyData: HandleRamCopyData(report, length); return true;
        case kSetCTouchMatrix:
            // Sizes must be 1..32 by 1..28; out-of-range values leave the earlier sizes.
            if (report[2] >= 1 && report[2] <= kMaxTouchFirst && report[3] >= 1 && report[3] <= kMaxTouchSecond) {
                touchFirst_ = report[2];
                touchSecond_ = report[3];
            }
            return true;
        case kReadCTouchFrame: StartTouchFrame(); return true;
        default: return false;
    }
}

bool ZelSimDevice::HandleDfu(uint8_t command, const uint8_t* report, size_t length) {
    switch (command) {
        case kFlashAccess: HandleSpi(report, length, false); return true;
        case kSetFlashParam: HandleFlashParams(report); return true;
        case kFlashDownload:
        case kFlashProgram: HandleFlashHeader(command, report); return true;
        case kFlashUpload: HandleUpload(report); return true;
        case kGotoNormalMode: SwitchMode(SimDeviceMode::Normal); return true;
        default: return false;
    }
}

// ---- Registers and RAM patch -----------------------------------------

uint8_t ZelSimDevice::ReadRegisterFromHost(uint16_t address) {
    uint8_t value = registers_[address];
    if (!IsReadyRegister(address)) return value;
    int reads = ++readyReads_[address];
    // With readyAfterReads 2, reads 1 and 2 show bit 0 clear and read 3 onward shows it set; a
    // negative value never shows ready. Only a read that showed ready goes into readySeen_.
    bool ready = config_.readyAfterReads >= 0 && reads > config_.readyAfterReads;
    if (!ready) return static_cast<uint8_t>(value & ~kReadyBit);
    readySeen_.insert(address);
    return static_cast<uint8_t>(value | kReadyBit);
}

void ZelSimDevice::HandleRegisterWrite(uint16_t address, uint8_t value) {
    registers_[address] = value;
    if (value != kTriggerValue) return;
    // Families 0 and 1 trigger at 0x000C and families 2 and 3 at 0x0005; any other family never
    // triggers.
    bool family7120 = ChipFamily() == 0 || ChipFamily() == 1;
    bool family7126 = ChipFamily() == 2 || ChipFamily() == 3;
    if ((address == kTrigger7120 && family7120) || (address == kTrigger7126 && family7126)) {
        // A trigger checks the whole RAM, so the payload length is bounded only by RAM size,
        // unlike the end of a RAM copy, which checks just the bytes copied.
        if (!config_.requirePreparation || PreparationDone()) TryPatch(kRamSize);
    }
}

bool ZelSimDevice::PreparationDone() const {
    auto isClear = [this](const PreparationBits& entry) { return (registers_[entry.address] & entry.bits) == 0; };
    auto cleared = [&](const auto& list) { return std::all_of(std::begin(list), std::end(list), isClear); };
    // Family 0 always waits for ready, family 1 only when the low byte of chipsetType is 0x80 or
    // more; waiting needs 0x0524 seen ready and the two ready preparation bits clear.
    if (ChipFamily() <= 1) {
        uint8_t low = static_cast<uint8_t>(config_.chipsetType);
        bool waitsForReady = ChipFamily() == 0 || low >= 0x80;
        if (!cleared(k7120Preparation)) return false;
        return !waitsForReady || (readySeen_.count(kReady0524) != 0 && cleared(k7120ReadyPreparation));
    }
    // Families other than 0 and 1 need all ten bits clear and all three ready registers seen
    // ready.
    return cleared(k7126Preparation) && readySeen_.count(kReady0524) != 0 && readySeen_.count(kReady1124) != 0 &&
           readySeen_.count(kReady1424) != 0;
}

void ZelSimDevice::HandleRamCopyData(const uint8_t* report, size_t length) {
    if (!ramCopying_) return;
    size_t count = report[2];
    // A zero count ends the copy, and the image is checked against the bytes copied so far.
    if (count == 0) {
        ramCopying_ = false;
        TryPatch(ramFill_);
        return;
    }
    // An oversized or overrunning chunk is dropped whole while the copy stays open.
    if (count > kMaxRamCopy || 3 + count > length) return;
    // Bytes past the end of RAM are dropped.
    for (size_t i = 0; i < count && ramFill_ < kRamSize; ++i) registers_[kRamWindow + ramFill_++] = report[3 + i];
}

// The patch runs only when it is a boot image for this chip; otherwise the
// device stays in normal mode on the bus.
void ZelSimDevice::TryPatch(size_t available) {
    // The result is kept for tests even when the patch does not run.
    lastBootCheck_ = CheckBootImage(registers_.data() + kRamWindow, available, ChipFamily());
    if (*lastBootCheck_ != BootImageCheck::Valid) return;
    // Set before SwitchMode, whose DFU session reset keeps it.
    enteredByPatch_ = true;
    SwitchMode(SimDeviceMode::Dfu);
}

void ZelSimDevice::HandleCustomInfo(const uint8_t* report) {
    std::vector<uint8_t> info = config_.customInfo;
    // The default info is 64 zero bytes with chipsetType at 0x10..0x11, low byte first.
    if (info.empty()) {
        info.assign(kCustomInfoSize, 0);
        info[kChipsetTypeOffset] = static_cast<uint8_t>(config_.chipsetType);
        info[kChipsetTypeOffset + 1] = static_cast<uint8_t>(config_.chipsetType >> 8);
    }
    // Offset in bytes 3..4 and wanted length in byte 5, capped at 59.
    size_t offset = Le16(report + 3);
    size_t wanted = std::min<size_t>(report[5], kMaxCustomInfo);
    // An offset at or past the end of the info gives count 0 and no data.
    size_t count = offset < info.size() ? std::min(wanted, info.size() - offset) : 0;
    // A configured customInfoCount replaces only the count byte; the data stays as computed.
    std::vector<uint8_t> data = {static_cast<uint8_t>(config_.customInfoCount.value_or(static_cast<uint8_t>(count)))};
    // Clamping to info.size() keeps both iterators in range when the offset is past the end.
    data.insert(data.end(), info.begin() + static_cast<std::ptrdiff_t>(std::min(offset, info.size())),
                info.begin() + static_cast<std::ptrdiff_t>(std::min(offset, info.size()) + count));
    StatusBlockAnswer(kGetCustomInfo, data);
}

// ---- Flash ------------------------------------------------------------

// 0x81: [2] n, [3..2+n] bytes, [3+n] reply count; reply from byte 5.
// 0x84: [2] n, [3] reply count, [4..3+n] bytes; reply from byte 1.
void ZelSimDevice::HandleSpi(const uint8_t* report, size_t length, bool shortForm) {
    size_t first = shortForm ? 3 : 4;
    // The out bytes are capped at 6 (short form) or 61 and at what the report holds; short form
    // with n 4 puts them at 3..6 and the reply count at byte 7.
    size_t count = std::min<size_t>(report[2], shortForm ? kMaxSpiShortOut : kMaxFlashAccessOut);
    count = std::min(count, length > first ? length - first : 0);
    size_t replyAt = shortForm ? first + count : 3;
    // A report too short to hold the reply count asks for no reply bytes.
    size_t reply = replyAt < length ? report[replyAt] : 0;
    reply = std::min(reply, shortForm ? kMaxSpiShortReply : kMaxFlashAccessReply);
    std::vector<uint8_t> bytes = flash_.Transact(std::vector<uint8_t>(report + first, report + first + count), reply);
    if (shortForm) {
        StatusBlockAnswer(kSpiReadCmd, bytes);
        return;
    }
    std::vector<uint8_t> answer = EmptyAnswer();
    // The reply fills bytes 1..64 at most, which fits the 65-byte answer.
    std::copy(bytes.begin(), bytes.end(), answer.begin() + kFlashAnswerData);
    pending_ = std::move(answer);
}

// Parameters describe this chip when their read-ID opcode is the chip's and
// their ID bytes match its ID (a third ID byte of 0 matches any).
void ZelSimDevice::HandleFlashParams(const uint8_t* report) {
    // Offsets inside the parameter block that starts at report byte 2, so the read-ID opcode sits
    // at report byte 15.
    constexpr size_t kFlashId0 = 8, kFlashId1 = 9, kFlashId2 = 10, kReadIdCmd = 13;
    const uint8_t* para = report + 2;
    const std::vector<uint8_t>& id = config_.flash.id;
    // The chip ID needs at least two bytes; a nonzero third parameter byte also needs a third ID
    // byte equal to it.
    bool matches = para[kReadIdCmd] == config_.flash.readIdOpcode && id.size() >= 2 && para[kFlashId0] == id[0] &&
                   para[kFlashId1] == id[1] && (para[kFlashId2] == 0 || (id.size() > 2 && para[kFlashId2] == id[2]));
    static_assert(kReadIdCmd < kFlashParamSize);
    // Each call replaces the result, so a mismatch withdraws an earlier acceptance.
    flashParamsAccepted_ = matches;
    StatusAnswer(matches ? kStatusOk : kStatusWrongChip);
}

void ZelSimDevice::HandleFlashHeader(uint8_t command, const uint8_t* report) {
    Transfer transfer;
    transfer.erase = command == kFlashDownload;
    // Address in bytes 2..5 and length in bytes 6..9, big-endian.
    transfer.address = Be32(report + 2);
    transfer.remaining = Be32(report + 6);
    // A zero length opens no transfer and queues no answer.
    if (transfer.remaining == 0) return;
    // A refused transfer still opens, so the next report is taken as its first chunk and answered
    // with the refusal status, which closes it.
    if (uint64_t{transfer.address} + transfer.remaining > flash_.Size()) transfer.refusal = kStatusOutOfRange;
    // Applies only when DFU mode was entered through the RAM patch and the config asks for it.
    if (enteredByPatch_ && config_.flash.patchNeedsFlashParams && !flashParamsAccepted_) {
        transfer.refusal = kStatusNoFlashParams;
    }
    // Replaces any transfer already open.
    transfer_ = std::move(transfer);
}

void ZelSimDevice::HandleDataChunk(const uint8_t* report, size_t length) {
    Transfer& transfer = *transfer_;
    size_t count = report[1];
    uint8_t status = transfer.refusal;
    // Chunks need 1..32 bytes, no more than remain, and must fit the report. With 40 remaining, a
    // 32-byte chunk is stored, then a second 32-byte chunk exceeds the 8 left and closes the
    // transfer with kStatusBadChunk.
    if (status == kStatusOk && (count == 0 || count > kMaxChunk || count > transfer.remaining || 2 + count > length)) {
        status = kStatusBadChunk;
    }
    if (status != kStatusOk) {
        transfer_.reset();
        StatusAnswer(status);
        return;
    }
    const uint8_t* data = report + 2;
    auto size = static_cast<uint32_t>(count);
    if (transfer.erase) {
        // Each sector is erased on its first touch in this transfer only, so later chunks in it
        // keep the bytes already stored; 32 bytes at 0x0FF0 touch sectors 0 and 1.
        for (uint32_t at = transfer.address; at < transfer.address + size; ++at) {
            uint32_t sector = at / kFlashSectorSize;
            if (transfer.erasedSectors.insert(sector).second) flash_.EraseSector(at);
        }
        flash_.Store(transfer.address, data, size);
    } else {
        flash_.And(transfer.address, data, size);
    }
    transfer.address += size;
    transfer.remaining -= size;
    // After the last chunk, the next report is read as a command again.
    if (transfer.remaining == 0) transfer_.reset();
    StatusAnswer(kStatusOk);
}

void ZelSimDevice::HandleUpload(const uint8_t* report) {
    Upload upload{Be32(report + 2), Be32(report + 6)};
    // A zero length starts no stream.
    if (upload.remaining != 0) upload_ = upload;
}

// ---- Streams and channels ----------------------------------------------

bool ZelSimDevice::NextStreamAnswer(std::vector<uint8_t>& answer) {
    // Pre-filled, so a false return leaves the answer all zero.
    answer = EmptyAnswer();
    if (upload_) {
        // Up to 64 flash bytes go from answer byte 1; reads past the end of the chip give 0xFF.
        uint32_t count = std::min<uint32_t>(upload_->remaining, kUploadChunk);
        std::vector<uint8_t> bytes = flash_.Read(upload_->address, count);
        std::copy(bytes.begin(), bytes.end(), answer.begin() + kFlashAnswerData);
        upload_->address += count;
        upload_->remaining -= count;
        if (upload_->remaining == 0) upload_.reset();
        return true;
    }
    if (touchStream_) {
        // A 126-byte frame goes out as chunks of 63, 63 and then 0 bytes; a 32-byte frame as one
        // chunk.
        size_t count = std::min(touchStream_->size(), kTouchChunk);
        answer[kFlashAnswerData] = static_cast<uint8_t>(count);
        std::copy_n(touchStream_->begin(), count, answer.begin() + kFlashAnswerData + 1);
        touchStream_->erase(touchStream_->begin(), touchStream_->begin() + static_cast<std::ptrdiff_t>(count));
        // A full chunk promises more, possibly an empty last one.
        if (count < kTouchChunk) touchStream_.reset();
        return true;
    }
    return false;
}

// A made-up frame when none is queued: value i of frame f is f * 0x100 + i,
// little-endian.
void ZelSimDevice::StartTouchFrame() {
    std::vector<uint8_t> frame;
    if (!touchFrames_.empty()) {
        frame = std::move(touchFrames_.front());
        touchFrames_.pop_front();
    } else {
        // Without a matrix set, the frame is empty and streams as a single chunk with count 0.
        int values = touchFirst_ * touchSecond_;
        for (int i = 0; i < values; ++i) {
            // Value 3 of the second frame is 0x0103 and goes out as 03 01; values are cut to 16
            // bits.
            auto value = static_cast<uint16_t>(touchFrameCount_ * 0x100 + i);
            frame.push_back(static_cast<uint8_t>(value));
            frame.push_back(static_cast<uint8_t>(value >> 8));
        }
    }
    // The frame counter also advances for queued frames.
    ++touchFrameCount_;
    touchStream_ = std::deque<uint8_t>(frame.begin(), frame.end());
}

std::vector<uint8_t> ZelSimDevice::UartPollAnswer() {
    std::vector<uint8_t> answer = EmptyAnswer();
    // Until kUartStartReceive, the poll answer is all zeros.
    if (!uartReceiving_) return answer;
    // Count in byte 5 and data from byte 6, so at most 59 bytes per poll, further limited by
    // uartChunk.
    size_t count = std::min<size_t>({uartIncoming_.size(), config_.uartChunk, kAnswerLength - kStatusBlockData - 1});
    answer[kStatusBlockData] = static_cast<uint8_t>(count);
    std::copy_n(uartIncoming_.begin(), count, answer.begin() + kStatusBlockData + 1);
    uartIncoming_.erase(uartIncoming_.begin(), uartIncoming_.begin() + static_cast<std::ptrdiff_t>(count));
    return answer;
}

void ZelSimDevice::SendInterrupt(const std::vector<uint8_t>& report) { bus_.SendInterruptReport(node_, report); }

// Queued reports go out at once, or one every interval on the virtual clock.
void ZelSimDevice::StartInterruptStream() {
    // Streaming stays on after the queue is empty, so later QueueInterruptReport calls send at
    // once.
    interruptStreaming_ = true;
    uint32_t interval = config_.interruptIntervalMs;
    uint64_t delay = 0;
    while (!interruptQueue_.empty()) {
        std::vector<uint8_t> report = std::move(interruptQueue_.front());
        interruptQueue_.pop_front();
        if (interval == 0) {
            SendInterrupt(report);
            continue;
        }
        // Delays add up: with an interval of 10 ms, reports go out at 10, 20, 30 ms.
        delay += interval;
        // The node is captured so a report scheduled before a replug is not sent on the new node.
        NodeId node = node_;
        events_.push_back(bus_.Clock().ScheduleInMs(delay, [this, node, report] {
            std::lock_guard lock(mutex_);
            if (node_ == node && interruptStreaming_) SendInterrupt(report);
        }));
    }
}

}  // namespace zel::sim
