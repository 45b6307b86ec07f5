// UART tunnel, interrupt-transfer trigger and touch matrix.
#include "ZelHidApi.h"

void CZelUsbDevice::TriggerIntTransfer() {}
bool CZelUsbDevice::UartSendData(int, const unsigned char*) { return false; }
bool CZelUsbDevice::UartStartReceive() { return false; }
bool CZelUsbDevice::UartReceiveData(int*, unsigned char*) { return false; }
bool CZelUsbDevice::SetCTouchMatrix(int, int) { return false; }
int CZelUsbDevice::ReadCTouchFrame(unsigned short*) { return 0; }
