#include "transport/AsyncReader.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Platform.h"
#include "transport/HidDevice.h"

using zel::platform::HidHandle;
using zel::platform::ReadStatus;

namespace zel::transport {

namespace {

// A running reader is paused this long while its target changes.
constexpr uint32_t kRetargetPauseMs = 300;
// A paused reader sleeps this long per pass of its loop.
constexpr uint32_t kPausePollMs = 100;
// The reader waits for a report in slices of this length, testing the stop
// flag between them.
constexpr int kWaitSliceMs = 1000;
// The buffer is filled with this byte before each read; a buffer still made
// only of it counts as no report.
constexpr uint8_t kEmptyFill = 0xFF;

// The handle whose reader runs on this thread, if any. A callback or target
// that calls StartAsyncRead runs while its reader holds the target lock.
thread_local const CHidDevice* t_readerOf = nullptr;

bool OnReaderThread(const CHidDevice& hid) { return t_readerOf == &hid; }

// Takes the target lock unless this thread is the reader, which already
// holds it while it delivers.
class TargetGuard {
public:
    explicit TargetGuard(CHidDevice& hid) {
        if (!OnReaderThread(hid)) m_lock = std::unique_lock(hid.m_targetLock);
    }

private:
    std::unique_lock<std::mutex> m_lock;
};

bool IsEmptyReport(const std::vector<uint8_t>& report) {
    return std::all_of(report.begin(), report.end(), [](uint8_t b) { return b == kEmptyFill; });
}

// Waits for one report, slice after slice. False when the reader must end:
// stop requested, read cancelled or failed.
bool ReadOneReport(const CHidDevice& hid, HidHandle& handle, std::vector<uint8_t>& report) {
    for (;;) {
        ReadStatus status = handle.ReadInputReport(report.data(), report.size(), kWaitSliceMs);
        if (hid.m_bStopRead) return false;
        if (status == ReadStatus::Ok) return true;
        if (status != ReadStatus::TimedOut) return false;
    }
}

void Deliver(CHidDevice& hid, std::vector<uint8_t>& report) {
    auto length = static_cast<uint32_t>(report.size());
    std::lock_guard lock(hid.m_targetLock);
    if (hid.m_hNotifyWnd != nullptr) hid.m_hNotifyWnd->PostReport(hid.m_uNotifyMsg, length, report.data());
    if (hid.m_pfnReadCallback != nullptr) hid.m_pfnReadCallback(hid.m_pReadCallbackParam, report.data(), length);
}

void ClearTargets(CHidDevice& hid) {
    TargetGuard guard(hid);
    hid.m_hNotifyWnd = nullptr;
    hid.m_pfnReadCallback = nullptr;
    hid.m_pReadCallbackParam = nullptr;
}

bool CreateReaderThread(CHidDevice& hid) {
    hid.m_bStopRead = false;
    hid.m_bReaderRunning = true;
    try {
        hid.m_hReadThread = std::thread(ReadThreadProc, &hid, hid.m_hDevice.get(), hid.m_nInputReportLength);
        return true;
    } catch (...) {
        hid.m_bReaderRunning = false;
        return false;
    }
}

// The steps both StartAsyncRead forms share. A reader that already exists
// (even one ended by a read error) only gets the new target.
bool StartAsyncReader(CHidDevice& hid, const std::function<void(CHidDevice&)>& storeTarget) {
    // The reader thread itself cannot look at m_hReadThread: the caller's
    // thread may still be storing it.
    bool started = OnReaderThread(hid) || hid.m_hReadThread.joinable();
    if (started) {
        hid.m_bPauseRead = true;
        zel::platform::Current().GetClock().SleepMs(kRetargetPauseMs);
    }
    {
        TargetGuard guard(hid);
        storeTarget(hid);
    }
    hid.m_bPauseRead = false;
    if (started) return true;
    if (CreateReaderThread(hid)) return true;
    ClearTargets(hid);
    return false;
}

}  // namespace

void ReadThreadProc(CHidDevice* hid, HidHandle* handle, uint32_t length) {
    t_readerOf = hid;
    // A closed handle or an empty report length can deliver nothing: the
    // reader ends at once, as on a read error.
    if (handle != nullptr && length != 0) {
        std::vector<uint8_t> report(length);
        auto& clock = zel::platform::Current().GetClock();
        while (!hid->m_bStopRead) {
            if (hid->m_bPauseRead) {
                clock.SleepMs(kPausePollMs);
                continue;
            }
            std::fill(report.begin(), report.end(), kEmptyFill);
            if (!ReadOneReport(*hid, *handle, report)) break;
            if (!IsEmptyReport(report)) Deliver(*hid, report);
        }
    }
    t_readerOf = nullptr;
    hid->m_bReaderRunning = false;
}

void StopAsyncReader(CHidDevice& hid) {
    hid.m_bPauseRead = false;
    hid.m_bStopRead = true;
    if (!hid.m_hReadThread.joinable()) return;
    // Cancelling ends a read that waits for data at once, instead of at the
    // end of its slice; the cancel stays in force until the reader has ended.
    if (hid.m_hDevice) hid.m_hDevice->CancelRead();
    hid.m_hReadThread.join();
    if (hid.m_hDevice) hid.m_hDevice->ResetCancel();
}

}  // namespace zel::transport

bool CZelUsbDevice::StartAsyncRead(zel::CNotifyTarget* target, uint32_t message) {
    if (m_pHidDevice == nullptr) return false;
    return zel::transport::StartAsyncReader(*m_pHidDevice, [&](CHidDevice& hid) {
        hid.m_hNotifyWnd = target;
        hid.m_uNotifyMsg = message;
    });
}

bool CZelUsbDevice::StartAsyncRead(PFN_ZEL_READ_CALLBACK callback, void* param) {
    if (m_pHidDevice == nullptr) return false;
    bool started = zel::transport::StartAsyncReader(*m_pHidDevice, [&](CHidDevice& hid) {
        hid.m_pfnReadCallback = callback;
        hid.m_pReadCallbackParam = param;
    });
    // Sent in every outcome: the device starts its interrupt transfer.
    TriggerIntTransfer();
    return started;
}
