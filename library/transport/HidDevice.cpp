#include "transport/HidDevice.h"

CHidDevice* CHidDevice::CreateInstance(const wchar_t*) { return nullptr; }
CHidDevice::~CHidDevice() = default;
bool CHidDevice::Open() { return false; }
void CHidDevice::Close() {}
bool CHidDevice::SetOutputReport(const unsigned char*, uint32_t) { return false; }
bool CHidDevice::GetInputReport(unsigned char*, uint32_t) { return false; }
void CHidDevice::Release() {}
