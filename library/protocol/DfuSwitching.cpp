// Switching between normal and DFU mode, and the search for the device on its
// hub port after it has dropped off the bus and come back in the other mode.
#include "ZelHidApi.h"
#include "platform/Platform.h"
#include "protocol/CommandReport.h"
#include "protocol/DeviceModes.h"
#include "protocol/ProgressReport.h"
#include "transport/Discovery.h"
#include "transport/HidDevice.h"

using namespace zel::protocol;

namespace {

// Time for the device to leave the bus after 0x07 before the search looks.
constexpr uint32_t kDirectSwitchSettleMs = 1000;

// The search: passes, looks per pass, and the pause before each pass and
// each look. A device never found gives up after 3 x (1 + 200) x 500 ms.
constexpr int kSearchPasses = 3;
constexpr int kLooksPerPass = 200;
constexpr uint32_t kSearchStepMs = 500;
constexpr uint64_t kSearchLimitMs = uint64_t{kSearchPasses} * (1 + kLooksPerPass) * kSearchStepMs;

// A device in DFU mode proves itself by delivering the first bytes of flash.
constexpr uint32_t kProbeFlashAddress = 0;
constexpr int kProbeFlashLength = 2;

void Wait(uint32_t milliseconds) { zel::platform::Current().GetClock().SleepMs(milliseconds); }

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

// Every wait of the search goes through here: the pause, then the report of
// the wait to the caller's progress sink. False when the sink asks to stop.
bool WaitStep(WaitReport& report) {
    Wait(kSearchStepMs);
    return report.Step();
}

CHidDevice* LookForDevice(zel::platform::NodeId hubNode, int port, WaitReport& report, bool& stopped) {
    for (int look = 0; look < kLooksPerPass; ++look) {
        if (!WaitStep(report)) {
            stopped = true;
            return nullptr;
        }
        if (CHidDevice* found = zel::transport::FindHidDeviceOnHubPort(hubNode, port)) return found;
    }
    return nullptr;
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

}  // namespace

bool CZelUsbDevice::GotoDfuMode() { return SendModeCommand(m_pHidDevice, kCmdGotoDfuMode); }

bool CZelUsbDevice::GotoNormalMode() { return SendModeCommand(m_pHidDevice, kCmdGotoNormalMode); }

bool CZelUsbDevice::SwitchToHidDfuModeDirectly() {
    if (m_nCurrentMode == kModeDfu) return true;
    if (!IsHidDfuSupported() || !IsHidDfuBootLoaderSupported()) return false;
    if (!GotoDfuMode()) return false;
    Wait(kDirectSwitchSettleMs);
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

// Gives up the current handle, then waits for a HID device to show up on the
// hub port where this device was first found, opens it and checks that it
// shows the identity of the mode the caller expects and answers as a device
// in that mode. A device that is found but does not open, shows the other
// identity (it may not have left the bus yet) or does not answer uses up one
// pass.
bool CZelUsbDevice::EnumHidDeviceWithTheSameHubPortUntilTimeOut() { return SearchHubPort(false); }

bool CZelUsbDevice::EnumHidDeviceInEitherModeWithTheSameHubPort() { return SearchHubPort(true); }

bool CZelUsbDevice::SearchHubPort(bool eitherMode) {
    const int32_t expectedMode = m_nCurrentMode;
    ReplaceHidDevice(nullptr);
    WaitReport report(expectedMode, kSearchLimitMs);
    if (!report.Step()) return false;
    for (int pass = 0; pass < kSearchPasses; ++pass) {
        if (!WaitStep(report)) return false;
        bool stopped = false;
        CHidDevice* found = LookForDevice(m_dwParentDevInst, m_nHubPort, report, stopped);
        if (stopped) return false;
        if (found == nullptr) continue;
        ReplaceHidDevice(found);
        if (found->Open()) {
            if (eitherMode) m_nCurrentMode = HasDfuIdentity(found) ? kModeDfu : kModeNormal;
            if (ShowsIdentityOf(found, m_nCurrentMode) && AnswersInMode(*this)) return true;
        }
        m_nCurrentMode = expectedMode;
        ReplaceHidDevice(nullptr);
    }
    return false;
}
