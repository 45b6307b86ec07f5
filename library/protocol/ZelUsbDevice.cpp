// The device object: creation, identification and DFU support.
#include <array>
#include <new>

#include "ZelHidApi.h"
#include "platform/Platform.h"
#include "protocol/DeviceModes.h"
#include "protocol/KnownTables.h"
#include "transport/DeviceLocks.h"
#include "transport/Discovery.h"
#include "transport/HidDevice.h"

using namespace zel::protocol;

namespace {

// Register whose bit 0 tells the chip family of a known normal-mode device.
constexpr unsigned short kChipFamilyRegister = 0x0E00;
constexpr unsigned char kChipFamilyBit = 0x01;
constexpr uint8_t kFamilyHigh = 0x01;
constexpr uint8_t kFamilyLow = 0xFF;

// Other devices keep their chipset type, little-endian, at the start of this
// block of custom information.
constexpr unsigned short kChipsetInfoOffset = 0x0010;
constexpr unsigned char kChipsetInfoSize = 32;

bool IsDfuIdentity(uint16_t vendorId, uint16_t productId) {
    return vendorId == kDfuVendorId && productId == kDfuProductId;
}

void SetDfuChipsetType(uint8_t& high, uint8_t& low) {
    high = static_cast<uint8_t>(kChipsetTypeDfuMode >> 8);
    low = static_cast<uint8_t>(kChipsetTypeDfuMode & 0xFF);
}

}  // namespace

CZelUsbDevice* CZelUsbDevice::CreateInstance(CHidDevice* hid, uint32_t node) {
    if (hid == nullptr || node == 0) return nullptr;
    const zel::platform::NodeId hub = zel::platform::Current().Tree().Parent(node);
    if (hub == 0) return nullptr;
    const int port = zel::transport::GetHubPortNumber(node);
    if (port < 0) return nullptr;
    // The port is locked before the device is opened: a device that another
    // process is talking to is left alone.
    const std::wstring portPath = zel::transport::PortPath(hub, port);
    zel::platform::PortLockResult lock = zel::platform::Current().LockPort(portPath);
    if (!lock.lock) {
        zel::transport::NoteBusyDevice({portPath, hid->m_strDevicePath, lock.holder});
        return nullptr;
    }
    if (!hid->Open()) return nullptr;
    hid->m_strPortPath = portPath;

    CZelUsbDevice* device = new (std::nothrow) CZelUsbDevice(hid);
    if (device == nullptr) return nullptr;
    zel::transport::KeepPortLock(device, std::move(lock.lock));
    device->m_dwParentDevInst = hub;
    device->m_nHubPort = port;
    if (device->m_nCurrentMode == kModeDfu) {
        SetDfuChipsetType(device->m_byChipsetTypeHigh, device->m_byChipsetTypeLow);
        return device;
    }
    // A device that does not answer is listed all the same, with sub-version
    // and chipset type 0.
    device->GetSubVersion(&device->m_dwSubVersion);
    device->GetDeviceType(&device->m_byChipsetTypeHigh, &device->m_byChipsetTypeLow);
    return device;
}

CZelUsbDevice::CZelUsbDevice(CHidDevice* hid) : m_pHidDevice(hid) {
    if (hid == nullptr) return;
    m_wVendorID = hid->m_wVendorID;
    m_wProductID = hid->m_wProductID;
    m_wVersion = hid->m_wVersion;
    m_nCurrentMode = IsDfuIdentity(m_wVendorID, m_wProductID) ? kModeDfu : kModeNormal;
}

CZelUsbDevice::~CZelUsbDevice() {
    if (m_pHidDevice != nullptr) m_pHidDevice->Release();
    m_pHidDevice = nullptr;
    // The device is closed: another process may have it now.
    zel::transport::ReleasePortLock(this);
}

const wchar_t* CZelUsbDevice::GetProductString() const {
    return m_pHidDevice != nullptr ? m_pHidDevice->m_strProductString.c_str() : L"";
}

const wchar_t* CZelUsbDevice::GetSerialNumber() const {
    return m_pHidDevice != nullptr ? m_pHidDevice->m_strSerialNumber.c_str() : L"";
}

const wchar_t* CZelUsbDevice::GetDevicePath() const {
    return m_pHidDevice != nullptr ? m_pHidDevice->m_strDevicePath.c_str() : L"";
}

bool CZelUsbDevice::IsKnownId() const {
    return IsKnownNormalModeID(m_wVendorID, m_wProductID, m_wVersion, m_dwSubVersion);
}

bool CZelUsbDevice::GetDeviceType(unsigned char* high, unsigned char* low) {
    if (high == nullptr || low == nullptr) return false;
    if (IsKnownId()) {
        unsigned char family = 0;
        if (!ReadRegister(kChipFamilyRegister, &family)) return false;
        const bool set = (family & kChipFamilyBit) != 0;
        *high = set ? kFamilyHigh : 0;
        *low = set ? kFamilyLow : 0;
        return true;
    }
    if (m_dwSubVersion == 0) GetSubVersion(&m_dwSubVersion);
    const int index = GetDfuPatchIndex(m_wVendorID, m_wProductID, m_wVersion, m_dwSubVersion);
    if (index != kNoDfuPatch) {
        *high = g_pKnownDfuPatchInfos[index].ChipsetTypeHigh;
        *low = g_pKnownDfuPatchInfos[index].ChipsetTypeLow;
        m_bDfuPatchKnown = true;
        return true;
    }
    std::array<unsigned char, kChipsetInfoSize> info{};
    unsigned char count = kChipsetInfoSize;
    GetCustomInfo(info.data(), kChipsetInfoOffset, &count);  // zeros when it fails
    *high = info[1];
    *low = info[0];
    return true;
}

// The kernel names a device by its bus and the ports on the way to it: port
// 2 of root hub "usb1" gives "1-2", port 3 of the hub "1-2" gives "1-2.3".
// Both backends name hubs so.
std::wstring CZelUsbDevice::GetPortPath() const { return zel::transport::PortPath(m_dwParentDevInst, m_nHubPort); }

unsigned short CZelUsbDevice::GetDfuSupportWord() { return GetDfuSupportMode(); }

unsigned short CZelUsbDevice::GetDfuSupportMode() {
    if (IsKnownId() || m_bDfuPatchKnown) return kSupportHidDfu;
    unsigned short support = 0;
    return QueryDfuSupport(&support) ? support : 0;
}

bool CZelUsbDevice::IsHidDfuSupported() {
    if (IsKnownId() || m_bDfuPatchKnown) return true;
    unsigned short support = 0;
    return QueryDfuSupport(&support) && (support & kSupportHidDfu) != 0;
}

bool CZelUsbDevice::IsHidDfuBootLoaderSupported() {
    if (IsKnownId() || m_bDfuPatchKnown) return false;
    unsigned short support = 0;
    return QueryDfuSupport(&support) && (support & kSupportBootLoader) != 0;
}

void CZelUsbDevice::UpdateDevInfo() {
    m_wVendorID = m_wProductID = m_wVersion = 0;
    m_dwSubVersion = 0;
    m_byChipsetTypeHigh = m_byChipsetTypeLow = 0;
    m_bDfuPatchKnown = false;
    if (m_pHidDevice == nullptr) return;
    m_wVendorID = m_pHidDevice->m_wVendorID;
    m_wProductID = m_pHidDevice->m_wProductID;
    m_wVersion = m_pHidDevice->m_wVersion;
    if (IsDfuIdentity(m_wVendorID, m_wProductID)) {
        m_nCurrentMode = kModeDfu;
        SetDfuChipsetType(m_byChipsetTypeHigh, m_byChipsetTypeLow);
        return;
    }
    GetSubVersion(&m_dwSubVersion);
    GetDeviceType(&m_byChipsetTypeHigh, &m_byChipsetTypeLow);
    m_nCurrentMode = kModeNormal;
}

void CZelUsbDevice::ReplaceHidDevice(CHidDevice* hid) {
    // The object is the only holder of its handle: the old one goes at once.
    delete m_pHidDevice;
    m_pHidDevice = hid;
    if (hid != nullptr) hid->m_strPortPath = GetPortPath();
}
