/*
 * Draws each plugged-in device from the shared ByteSource. The constructor plugs one in at once,
 * and every report request spends one turn byte in NextTurn. That byte may unplug the device and
 * schedule its return as a freshly drawn spec on the simulated clock. PlugIn records, per
 * interface path, whether the spec bore the DFU identity, and those entries outlive an unplug.
 */
#include "fuzz/HostileDevice.h"

#include <algorithm>

namespace zel::fuzz {

namespace {

// Identities the library treats differently: the DFU identity, and the
// normal-mode identities that the fuzz target's tables know.
struct Identity {
    uint16_t vendorId;
    uint16_t productId;
};
// PlugIn compares against entry 0 only, so the DFU identity must stay first.
constexpr Identity kIdentities[] = {
    {0x040D, 0x37FF}, {0x1209, 0x0001}, {0x1209, 0x0002}, {0x1209, 0x0003},
};

// Three entries of 65 make Pick choose 65 for 46 of the 256 byte values: index 0 takes 16 of them,
// every other index 15.
constexpr uint32_t kReportLengths[] = {65, 65, 65, 0, 1, 2, 7, 8, 9, 16, 17, 32, 33, 64, 66, 200, 4096};

// Turn bytes from here on stall the report or take the device off the bus.
constexpr uint8_t kFirstStall = 0xF0;
constexpr uint8_t kFirstLeave = 0xFA;
// A device that leaves comes back for one turn byte in this many.
constexpr uint8_t kLeaveForGoodEvery = 3;

}  // namespace

HostileDevice::HostileDevice(sim::SimBus& bus, sim::NodeId hub, int port, ByteSource& source, bool zeroAnswers)
    : bus_(bus), hub_(hub), port_(port), source_(source), zeroAnswers_(zeroAnswers) {
    PlugIn(NextSpec());
}

HostileDevice::~HostileDevice() {
    // Each scheduled return calls back into this object, so all are cancelled before it goes.
    for (sim::SimClock::EventId id : events_) bus_.Clock().Cancel(id);
    if (plugged_) bus_.Unplug(hub_, port_);
}

sim::SimUsbDeviceSpec HostileDevice::NextSpec() {
    sim::SimUsbDeviceSpec spec;
    uint8_t kind = source_.Byte();
    // Values 0 to 3 of kind modulo 5 take a listed identity, so kind 5 gives the DFU identity; a
    // remainder of 4, as for kind 9, draws all three numbers freely.
    if (kind % 5 < 4) {
        const Identity& identity = kIdentities[kind % 5];
        spec.vendorId = identity.vendorId;
        spec.productId = identity.productId;
        spec.release = source_.Bool() ? 0x0100 : source_.U16();
    } else {
        spec.vendorId = source_.U16();
        spec.productId = source_.U16();
        spec.release = source_.U16();
    }
    if (source_.Byte() % 4 != 0) spec.productString = source_.WideText(300);
    if (source_.Byte() % 4 != 0) spec.serialNumber = source_.WideText(300);
    if (source_.Byte() % 4 == 0) spec.languageList = source_.WideText(4);
    spec.interfaceCount = source_.Byte() % 4;
    // Ranges from -1 to interfaceCount: with no interfaces, the byte modulo 2 gives -1 or 0.
    spec.hidInterface = static_cast<int>(source_.Byte() % (spec.interfaceCount + 2)) - 1;
    spec.hidPathCount = source_.Byte() % 3;
    spec.inputReportLength = source_.Pick(kReportLengths);
    spec.outputReportLength = source_.Pick(kReportLengths);
    spec.portUnknown = source_.Byte() == 0xFF;
    return spec;
}

void HostileDevice::PlugIn(const sim::SimUsbDeviceSpec& spec) {
    const sim::NodeId node = bus_.Plug(hub_, port_, spec, this);
    // A node id of 0 counts as not plugged in.
    plugged_ = node != 0;
    const bool dfu = spec.vendorId == kIdentities[0].vendorId && spec.productId == kIdentities[0].productId;
    for (const std::wstring& path : bus_.PathsOfDevice(node)) dfuIdentityByPath_[path] = dfu;
}

std::optional<bool> HostileDevice::ShowedDfuIdentity(const std::wstring& path) const {
    auto found = dfuIdentityByPath_.find(path);
    if (found == dfuIdentityByPath_.end()) return std::nullopt;
    return found->second;
}

HostileDevice::Turn HostileDevice::NextTurn() {
    uint8_t turn = source_.Byte();
    if (turn < kFirstStall) return Turn::Answer;
    if (turn < kFirstLeave) return Turn::Stall;
    bus_.Unplug(hub_, port_);
    plugged_ = false;
    // Of the leave bytes 0xFA to 0xFF, only 0xFC and 0xFF leave for good; the other four schedule
    // a return.
    if (turn % kLeaveForGoodEvery != 0) {
        uint32_t delayMs = source_.U16();
        sim::SimUsbDeviceSpec spec = NextSpec();
        events_.push_back(bus_.Clock().ScheduleInMs(delayMs, [this, spec] {
            // Skipped when the device is already back, as when an earlier scheduled return ran
            // first.
            if (!plugged_) PlugIn(spec);
        }));
    }
    return Turn::Leave;
}

bool HostileDevice::SetOutputReport(const uint8_t*, size_t) { return NextTurn() == Turn::Answer; }

bool HostileDevice::GetInputReport(uint8_t* report, size_t length) {
    if (NextTurn() != Turn::Answer) return false;
    // The whole report is zeroed first because Bytes gives fewer bytes near the end of the input;
    // the turn byte is spent even with zeroAnswers.
    std::fill(report, report + length, 0);
    if (zeroAnswers_) return true;
    std::vector<uint8_t> answer = source_.Bytes(length);
    std::copy(answer.begin(), answer.end(), report);
    return true;
}

}  // namespace zel::fuzz
