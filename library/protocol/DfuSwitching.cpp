// Switching between normal and DFU mode, and the search for the device on its
// hub port after it has dropped off the bus and come back in the other mode.
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "ZelHidApi.h"
#include "platform/Platform.h"
#include "protocol/CommandReport.h"
#include "protocol/DeviceModes.h"
#include "protocol/ProgressReport.h"
#include "transport/Discovery.h"
#include "transport/HidDevice.h"

using namespace zel::protocol;
using zel::RefindWait;

namespace {

// Time for the device to leave the bus after 0x07 before the search looks.
constexpr uint32_t kDirectSwitchSettleMs = 1000;

// The search: passes, looks per pass, and the pause before each pass and
// each look. A device never found gives up after 3 x (1 + 200) x 500 ms.
constexpr int kSearchPasses = 3;
constexpr int kLooksPerPass = 200;
constexpr uint32_t kSearchStepMs = 500;
// How long a pass waits before it gives up, and when it first looks.
constexpr uint32_t kPassMs = (1 + kLooksPerPass) * kSearchStepMs;
constexpr uint32_t kFirstLookMs = 2 * kSearchStepMs;
// Searching on the tree's news, the port is looked at this often all the
// same: a change that goes unseen (a message lost, no permission to get them)
// costs at most this much.
constexpr uint32_t kSafetyLookMs = 50;
constexpr uint64_t kSearchLimitMs = uint64_t{kSearchPasses} * kPassMs;

// A device in DFU mode proves itself by delivering the first bytes of flash.
constexpr uint32_t kProbeFlashAddress = 0;
constexpr int kProbeFlashLength = 2;

std::atomic<RefindWait> g_refindWait{RefindWait::FixedPauses};

bool HasDfuIdentity(const CHidDevice* hid) {
    return hid != nullptr && hid->m_wVendorID == kDfuVendorId && hid->m_wProductID == kDfuProductId;
}

// Mode commands carry no parameters and get no answer. A device whose output
// report cannot hold the request is left alone and the call still counts as
// done: the search that follows tells whether the device switched.
bool SendModeCommand(CHidDevice* hid, uint8_t code) {
    if (hid == nullptr) return false;
    if (!CanSend(hid, kLen8)) return true;
    const uint8_t request[kLen8] = {kReportId, code};
    SendRequest(hid, request, kLen8);
    return true;
}

// A device in DFU mode shows the DFU identity, and a device in normal mode
// any other: a firmware that answers every request (with zeros, say) passes
// the probe in either mode, so only the identity tells the two apart.
bool ShowsIdentityOf(const CHidDevice* hid, int32_t mode) {
    if (mode == kModeDfu) return HasDfuIdentity(hid);
    if (mode == kModeNormal) return hid != nullptr && !HasDfuIdentity(hid);
    return false;
}

// The probe asks what only a device in the expected mode answers; the bytes
// it reads are not looked at.
bool AnswersInMode(CZelUsbDevice& device) {
    if (device.GetCurrentMode() == kModeDfu) {
        unsigned char scratch[kProbeFlashLength];
        int length = kProbeFlashLength;
        return device.FlashUpload(kProbeFlashAddress, &length, scratch);
    }
    if (device.GetCurrentMode() == kModeNormal) {
        uint32_t scratch = 0;
        return device.GetSubVersion(&scratch);
    }
    return false;
}

// What a search waits with, in either way of waiting. Every wait of a
// search, and of the settling before one, goes through Wait, and nothing
// else in them sleeps.
class SearchWaits {
public:
    // With a report, every wait is told to the caller's progress sink, which
    // may ask the search to stop.
    explicit SearchWaits(RefindWait how, WaitReport* report = nullptr)
        : watch_(how == RefindWait::BusEvents ? zel::platform::Current().WatchTree() : nullptr),
          report_(report) {}

    uint64_t NowMs() const { return Clock().NowMs(); }

    // Tells the sink that the search begins. Returns whether it goes on.
    bool Begin() { return Told(); }

    // Waits `ms`, or less when the watch sees the tree change. Returns
    // whether the search goes on.
    bool Wait(uint32_t ms) {
        if (stopped_) return false;
        if (watch_ != nullptr) {
            watch_->WaitMs(ms);
        } else {
            Clock().SleepMs(ms);
        }
        return Told();
    }

    bool Stopped() const { return stopped_; }

private:
    static zel::platform::Clock& Clock() { return zel::platform::Current().GetClock(); }

    bool Told() {
        if (report_ != nullptr && !report_->Step()) stopped_ = true;
        return !stopped_;
    }

    std::unique_ptr<zel::platform::TreeWatch> watch_;
    WaitReport* report_;
    bool stopped_ = false;
};

// Where a search looks, and what it does with a HID interface that it finds
// there: `take` gets the new handle and says whether it is the device.
struct PortSearch {
    zel::platform::NodeId hub;
    int port;
    SearchWaits& waits;
    std::function<bool(CHidDevice*)> take;

    CHidDevice* Look() const { return zel::transport::FindHidDeviceOnHubPort(hub, port); }
};

// The fixed way: a pause before each pass and before each of its 200 looks.
bool SearchInFixedPauses(PortSearch& search) {
    for (int pass = 0; pass < kSearchPasses; ++pass) {
        if (!search.waits.Wait(kSearchStepMs)) return false;
        CHidDevice* found = nullptr;
        for (int look = 0; look < kLooksPerPass && found == nullptr; ++look) {
            if (!search.waits.Wait(kSearchStepMs)) return false;
            found = search.Look();
        }
        if (found != nullptr && search.take(found)) return true;
    }
    return false;
}

bool IsPath(const CHidDevice* hid, const std::wstring& path) {
    return hid != nullptr && !path.empty() && zel::transport::SamePath(hid->m_strDevicePath, path);
}

// One interface that a search on the tree's news leaves alone for a while:
// the one the device had when the search began (it may not have left yet),
// or one that was examined and refused. Once the port no longer carries it,
// it is forgotten: whatever comes next on the port is new.
struct SetAside {
    std::wstring path;
    uint64_t untilMs = 0;
};

// Looks at the port after each change of the tree (and every kSafetyLookMs)
// until it carries an interface to examine, or until `endMs`.
CHidDevice* WatchPort(PortSearch& search, SetAside& aside, uint64_t endMs) {
    for (;;) {
        CHidDevice* found = search.Look();
        const uint64_t now = search.waits.NowMs();
        if (!IsPath(found, aside.path)) aside.path.clear();
        if (found != nullptr && (aside.path.empty() || now >= aside.untilMs)) return found;
        if (found != nullptr) found->Release();
        if (now >= endMs) return nullptr;
        uint64_t next = std::min<uint64_t>(endMs, now + kSafetyLookMs);
        if (!aside.path.empty()) next = std::min(next, aside.untilMs);
        if (!search.waits.Wait(static_cast<uint32_t>(next - now))) return nullptr;
    }
}

// The way on the tree's news. The old interface is set aside until the fixed
// way would first have looked; any other is examined as soon as it is on the
// port, and one that is refused is set aside for as long as the fixed way
// would take to look again. Three passes of at most kPassMs, as the fixed way.
bool SearchOnBusEvents(PortSearch& search, const std::wstring& oldPath) {
    SetAside aside{oldPath, search.waits.NowMs() + kFirstLookMs};
    for (int pass = 0; pass < kSearchPasses; ++pass) {
        CHidDevice* found = WatchPort(search, aside, search.waits.NowMs() + kPassMs);
        if (search.waits.Stopped()) return false;
        if (found == nullptr) continue;
        const std::wstring path = found->m_strDevicePath;
        if (search.take(found)) return true;
        aside = {path, search.waits.NowMs() + kFirstLookMs};
    }
    return false;
}

// On the tree's news, the settling time after a mode command ends as soon as
// the port no longer carries the interface the device had.
void SettleOnBusEvents(PortSearch& search, const std::wstring& oldPath, uint32_t ms) {
    const uint64_t endMs = search.waits.NowMs() + ms;
    for (;;) {
        CHidDevice* found = search.Look();
        const bool left = !IsPath(found, oldPath);
        if (found != nullptr) found->Release();
        const uint64_t now = search.waits.NowMs();
        if (left || now >= endMs) return;
        const auto step = static_cast<uint32_t>(std::min<uint64_t>(endMs - now, kSafetyLookMs));
        if (!search.waits.Wait(step)) return;
    }
}

}  // namespace

void SetZelRefindWait(RefindWait wait) { g_refindWait.store(wait); }

RefindWait GetZelRefindWait() { return g_refindWait.load(); }

bool CZelUsbDevice::GotoDfuMode() { return SendModeCommand(m_pHidDevice, kCmdGotoDfuMode); }

bool CZelUsbDevice::GotoNormalMode() { return SendModeCommand(m_pHidDevice, kCmdGotoNormalMode); }

bool CZelUsbDevice::SwitchToHidDfuModeDirectly() {
    if (m_nCurrentMode == kModeDfu) return true;
    if (!IsHidDfuSupported() || !IsHidDfuBootLoaderSupported()) return false;
    if (!GotoDfuMode()) return false;
    // Searching on the tree's news, the settling ends once the device has left.
    const RefindWait how = GetZelRefindWait();
    SearchWaits waits(how);
    if (how == RefindWait::BusEvents) {
        PortSearch search{m_dwParentDevInst, m_nHubPort, waits, {}};
        SettleOnBusEvents(search, m_pHidDevice != nullptr ? m_pHidDevice->m_strDevicePath : std::wstring(),
                          kDirectSwitchSettleMs);
    } else {
        waits.Wait(kDirectSwitchSettleMs);
    }
    m_nCurrentMode = kModeDfu;
    if (EnumHidDeviceWithTheSameHubPortUntilTimeOut() && HasDfuIdentity(m_pHidDevice)) return true;
    m_nCurrentMode = kModeNormal;
    return false;
}

// The object keeps its normal-mode identity, sub-version and chipset type
// while in DFU mode; the tool needs them to pick the flash settings.
bool CZelUsbDevice::SwitchToHidDfuMode(const unsigned char* image, int length) {
    if (m_nCurrentMode == kModeDfu) return true;
    if (image == nullptr || length <= 0) return false;
    const bool loaded = m_bDfuPatchKnown ? CopyDfuToRamViaRegister(image, length)
                                         : CopyDfuToRamViaHid(image, length);
    if (!loaded) return false;
    m_nCurrentMode = kModeDfu;
    if (EnumHidDeviceWithTheSameHubPortUntilTimeOut() && HasDfuIdentity(m_pHidDevice)) return true;
    m_nCurrentMode = kModeNormal;
    return false;
}

bool CZelUsbDevice::SwitchToNormalMode() {
    if (m_nCurrentMode == kModeNormal) return true;
    GotoNormalMode();
    m_nCurrentMode = kModeNormal;
    if (!EnumHidDeviceWithTheSameHubPortUntilTimeOut() || HasDfuIdentity(m_pHidDevice)) {
        m_nCurrentMode = kModeDfu;
        return false;
    }
    UpdateDevInfo();
    return true;
}

// Waits for a HID device to show up on the hub port where this device was
// first found, opens it and checks that it shows the identity of the mode
// the caller expects and answers as a device in that mode. A device that is
// found but does not open, shows the other identity (it may not have left
// the bus yet) or does not answer uses up one pass. Before it waits, the
// search gives up the current handle; on the tree's news it keeps it until
// it takes another, so that the node of the device it had cannot be given
// to the device that comes back while the search may still take it for the
// old one.
bool CZelUsbDevice::EnumHidDeviceWithTheSameHubPortUntilTimeOut() { return SearchHubPort(false); }

bool CZelUsbDevice::EnumHidDeviceInEitherModeWithTheSameHubPort() { return SearchHubPort(true); }

bool CZelUsbDevice::SearchHubPort(bool eitherMode) {
    const int32_t expectedMode = m_nCurrentMode;
    const RefindWait how = GetZelRefindWait();
    WaitReport report(expectedMode, kSearchLimitMs);
    SearchWaits waits(how, &report);
    PortSearch search{m_dwParentDevInst, m_nHubPort, waits, [&](CHidDevice* found) {
                          ReplaceHidDevice(found);
                          if (found->Open()) {
                              if (eitherMode) m_nCurrentMode = HasDfuIdentity(found) ? kModeDfu : kModeNormal;
                              if (ShowsIdentityOf(found, m_nCurrentMode) && AnswersInMode(*this)) return true;
                          }
                          m_nCurrentMode = expectedMode;
                          ReplaceHidDevice(nullptr);
                          return false;
                      }};
    bool found = false;
    if (waits.Begin() && how == RefindWait::BusEvents) {
        found = SearchOnBusEvents(search, m_pHidDevice != nullptr ? m_pHidDevice->m_strDevicePath : std::wstring());
    } else if (!waits.Stopped()) {
        ReplaceHidDevice(nullptr);
        found = SearchInFixedPauses(search);
    }
    if (!found) ReplaceHidDevice(nullptr);
    return found;
}
