// Framing of vendor command reports: byte 0 the report ID 0x00, byte 1 the
// command code, parameters from byte 2, zero-filled to the output length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class CHidDevice;

namespace zel::protocol {

constexpr uint8_t kReportId = 0x00;

// Request lengths and answer sizes that commands use.
constexpr uint32_t kLen8 = 8;
constexpr uint32_t kLen16 = 16;
constexpr uint32_t kLen32 = 32;
constexpr uint32_t kLen65 = 65;

// Command codes.
enum : uint8_t {
    kCmdReadRegister = 0x01,
    kCmdWriteRegister = 0x02,
    kCmdGetSubVersion = 0x03,
    kCmdQuerySoundEffect = 0x04,
    kCmdQueryDfuSupport = 0x06,
    kCmdGotoDfuMode = 0x07,
    kCmdGetCustomInfo = 0x0F,
    kCmdGetSerialNumberAddress = 0x11,
    kCmdUartSendData = 0x13,
    kCmdUartStartReceive = 0x14,
    kCmdTriggerIntTransfer = 0x15,
    kCmdSpiReadCmd = 0x81,
    kCmdRamCopyStart = 0x82,
    kCmdRamCopyData = 0x83,
    kCmdFlashAccess = 0x84,
    kCmdSetFlashParam = 0x85,
    kCmdFlashDownload = 0x87,
    kCmdFlashProgram = 0x88,
    kCmdFlashUpload = 0x89,
    kCmdGotoNormalMode = 0x8A,
    kCmdSetCTouchMatrix = 0x90,
    kCmdReadCTouchFrame = 0x91,
};

// True when the device's output report can carry a request of this length.
bool CanSend(const CHidDevice* hid, uint32_t requestLength);

// Sends `request` (requestLength bytes, byte 0 = report ID, byte 1 the
// command code) as one whole output report. Refused (false, nothing sent)
// when the hid is null or its output report is shorter than requestLength.
// The command becomes the calling thread's current one: a failure of it or
// of its data and answers names it.
bool SendRequest(CHidDevice* hid, const uint8_t* request, uint32_t requestLength);

// Sends a data report of the current command (a chunk of a download or
// program: byte 1 is its count, not a command code).
bool SendData(CHidDevice* hid, const uint8_t* report, uint32_t reportLength);

// Reads one input report into a zeroed answer of answerLength bytes; the
// bytes beyond the device's input report length stay 0.
bool ReadAnswer(CHidDevice* hid, uint8_t* answer, uint32_t answerLength);

// The device refused the current command with this status byte.
void RecordRefusal(CHidDevice* hid, uint8_t status);
// The device answered the current command (or `code`) with something that
// does not fit; `detail` says what.
void RecordBadAnswer(CHidDevice* hid, uint8_t code, const std::string& detail);

}  // namespace zel::protocol
