// Flash chip identification, configuration, download, program and upload.
#include "ZelHidApi.h"

int CZelUsbDevice::GetFlashIndex() { return -1; }
bool CZelUsbDevice::ConfigFlash() { return false; }
bool CZelUsbDevice::SetFlashParam(_flash_para*) { return false; }
bool CZelUsbDevice::FlashAccess(unsigned char*, int, unsigned char*, int) { return false; }
bool CZelUsbDevice::SPIReadCmd(unsigned char*, int, unsigned char*, int) { return false; }
bool CZelUsbDevice::FlashDownload(uint32_t, int, unsigned char*, bool) { return false; }
bool CZelUsbDevice::FlashProgram(uint32_t, int, unsigned char*, bool) { return false; }
bool CZelUsbDevice::FlashUpload(uint32_t, int*, unsigned char*) { return false; }
