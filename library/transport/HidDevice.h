// The library's handle on one HID interface: identity, strings, the two
// report buffers and the asynchronous reader's state.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ZelHidApi.h"
#include "platform/Platform.h"

// Fixed DFU identity and product text.
constexpr uint16_t kDfuVendorId = 0x040D;
constexpr uint16_t kDfuProductId = 0x37FF;
constexpr uint16_t kDfuFixedProductMaxVersion = 0x0010;
constexpr const wchar_t* kDfuProductText = L"ZEL DFU Device";

class CHidDevice {
public:
    static CHidDevice* CreateInstance(const wchar_t* path);
    virtual ~CHidDevice();
    CHidDevice(const CHidDevice&) = delete;
    CHidDevice& operator=(const CHidDevice&) = delete;

    bool Open();
    void Close();
    bool SetOutputReport(const unsigned char* data, uint32_t length);
    bool GetInputReport(unsigned char* buffer, uint32_t length);

    // Gives up one reference and destroys the object when none is left.
    void Release();

    int32_t m_nRefCount = 0;
    uint16_t m_wVendorID = 0;
    uint16_t m_wProductID = 0;
    uint16_t m_wVersion = 0;
    std::wstring m_strProductString;   // empty: none
    std::wstring m_strSerialNumber;    // empty: none
    std::wstring m_strDevicePath;
    std::unique_ptr<zel::platform::HidHandle> m_hDevice;  // null when closed

    // Asynchronous reader.
    std::thread m_hReadThread;
    std::atomic<bool> m_bReaderRunning{false};
    std::atomic<bool> m_bPauseRead{false};
    std::atomic<bool> m_bStopRead{false};
    std::mutex m_targetLock;  // guards the four notification fields
    zel::CNotifyTarget* m_hNotifyWnd = nullptr;
    uint32_t m_uNotifyMsg = 0;
    PFN_ZEL_READ_CALLBACK m_pfnReadCallback = nullptr;
    void* m_pReadCallbackParam = nullptr;

    std::unique_ptr<unsigned char[]> m_pInputReport;
    uint32_t m_nInputReportLength = 0;
    std::unique_ptr<unsigned char[]> m_pOutputReport;
    uint32_t m_nOutputReportLength = 0;
    // Whether the interface's reports carry report IDs. Report ID 0 stands
    // for "no ID" and is never sent to, or asked of, such an interface.
    bool m_bNumberedReports = true;
    // The port of the device object that holds the handle ("1-2.3"), for the
    // report trace; empty until a device object takes it.
    std::wstring m_strPortPath;

private:
    CHidDevice() = default;
    bool ReadProductString();
    bool ReadSerialNumber();
    bool InitReportBuffers();
    bool MayUseReportId(uint8_t reportId) const { return reportId != 0 || !m_bNumberedReports; }
};
