// The device object: creation, identification and DFU support.
#include "ZelHidApi.h"

CZelUsbDevice* CZelUsbDevice::CreateInstance(CHidDevice*, uint32_t) { return nullptr; }
CZelUsbDevice::CZelUsbDevice(CHidDevice* hid) : m_pHidDevice(hid) {}
CZelUsbDevice::~CZelUsbDevice() = default;
const wchar_t* CZelUsbDevice::GetProductString() const { return L""; }
const wchar_t* CZelUsbDevice::GetSerialNumber() const { return L""; }
const wchar_t* CZelUsbDevice::GetDevicePath() const { return L""; }
bool CZelUsbDevice::GetDeviceType(unsigned char*, unsigned char*) { return false; }
bool CZelUsbDevice::IsHidDfuSupported() { return false; }
bool CZelUsbDevice::IsHidDfuBootLoaderSupported() { return false; }
void CZelUsbDevice::UpdateDevInfo() {}
unsigned short CZelUsbDevice::GetDfuSupportMode() { return 0; }
bool CZelUsbDevice::IsKnownId() const { return false; }
void CZelUsbDevice::ReplaceHidDevice(CHidDevice*) {}
