// Flash chip identification, configuration, download, program and upload.
//
// Addresses and lengths in flash commands travel most significant byte first,
// unlike the register commands.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "ZelHidApi.h"
#include "protocol/CommandReport.h"
#include "protocol/DeviceModes.h"
#include "protocol/ProgressReport.h"

using namespace zel::protocol;

namespace {

// FlashAccess (0x84): [2] bytes out, [3] bytes wanted back, [4..] bytes out;
// the reply starts at answer byte 1.
constexpr int kAccessCountPos = 2;
constexpr int kAccessReplyCountPos = 3;
constexpr int kAccessDataPos = 4;
constexpr int kAccessMaxOut = static_cast<int>(kLen65) - kAccessDataPos;  // 61
constexpr int kAccessMaxReply = static_cast<int>(kLen65) - 1;             // 64

// SPIReadCmd (0x81): [2] opcode count, [3..] opcodes, then the reply count;
// the reply starts at answer byte 5.
constexpr int kSpiCountPos = 2;
constexpr int kSpiDataPos = 3;
constexpr int kSpiMaxOut = 6;
constexpr int kSpiMaxReply = 10;
constexpr int kSpiReplyPos = 5;

// SetFlashParam (0x85): the parameter record from byte 2.
constexpr int kParamPos = 2;

// Download, program and upload headers: address at 2..5, length at 6..9,
// option at 10.
constexpr int kHeaderAddressPos = 2;
constexpr int kHeaderLengthPos = 6;
constexpr int kHeaderOptionPos = 10;

// Data report of a download or program: [1] count, [2..] data. The device
// takes at most 32 bytes a chunk.
constexpr int kChunkCountPos = 1;
constexpr int kChunkDataPos = 2;
constexpr int kMaxWriteChunk = 32;

// Each upload report carries up to 64 data bytes from byte 1.
constexpr int kMaxReadChunk = static_cast<int>(kLen65) - 1;

// Status, count or data of flash answers start at byte 1.
constexpr int kAnswerDataPos = 1;
constexpr uint8_t kStatusOk = 0;

// The read-ID command is the opcode followed by up to 7 zero bytes.
constexpr int kMaxReadIdArgLen = 7;
constexpr int kTwoByteIdLength = 2;
constexpr int kThreeByteIdLength = 3;

void PutBigEndian32(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

void FillHeader(uint8_t* request, uint8_t code, uint32_t address, int length) {
    request[0] = kReportId;
    request[1] = code;
    PutBigEndian32(request + kHeaderAddressPos, address);
    PutBigEndian32(request + kHeaderLengthPos, static_cast<uint32_t>(length));
}

std::string IdText(const uint8_t* reply, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof(byte), i == 0 ? "%02X" : " %02X", reply[i]);
        text += byte;
    }
    return text;
}

bool IsEndOfTable(const _FLASH_INFO& record) { return record.Name[0] == 0; }

bool IdMatches(const _flash_para& para, const uint8_t* reply) {
    return reply[0] == para.FlashID0 && reply[1] == para.FlashID1 &&
           (para.FlashID2 == 0 || reply[2] == para.FlashID2);
}

}  // namespace

int CZelUsbDevice::GetFlashIndex() {
    if (g_pFlashInfo == nullptr) return -1;
    std::string answered;
    for (int index = 0; !IsEndOfTable(g_pFlashInfo[index]); ++index) {
        const _flash_para& para = g_pFlashInfo[index].Para;
        // A record whose read-ID command would not fit is skipped unsent,
        // like a mismatch.
        if (para.ReadIDArgLen > kMaxReadIdArgLen) continue;
        uint8_t command[kMaxReadIdArgLen + 1] = {};
        command[0] = para.ReadIDCmd;
        uint8_t reply[kThreeByteIdLength] = {};
        const int replyCount = para.FlashID2 != 0 ? kThreeByteIdLength : kTwoByteIdLength;
        if (!FlashAccess(command, para.ReadIDArgLen + 1, reply, replyCount)) continue;
        if (IdMatches(para, reply)) return index;
        answered = IdText(reply, replyCount);
    }
    // A chip that answered, but not as any chip of the table does: the
    // failure says what it answered (a failed exchange says so itself).
    if (!answered.empty())
        RecordBadAnswer(m_pHidDevice, kCmdFlashAccess,
                        "the flash chip answers its read-ID command with " + answered +
                            ", which no chip of the flash table does");
    return -1;
}

bool CZelUsbDevice::ConfigFlash() {
    const int index = GetFlashIndex();
    if (index < 0) return false;
    return SetFlashParam(&g_pFlashInfo[index].Para);
}

bool CZelUsbDevice::SetFlashParam(_flash_para* para) {
    if (para == nullptr) return false;
    uint8_t request[kLen65] = {kReportId, kCmdSetFlashParam};
    std::memcpy(request + kParamPos, para, sizeof(_flash_para));
    if (!SendRequest(m_pHidDevice, request, kLen65)) return false;
    uint8_t answer[kLen65];
    if (!ReadAnswer(m_pHidDevice, answer, kLen65)) return false;
    if (answer[kAnswerDataPos] == kStatusOk) return true;
    RecordRefusal(m_pHidDevice, answer[kAnswerDataPos]);
    return false;
}

bool CZelUsbDevice::FlashAccess(unsigned char* out, int outCount, unsigned char* in, int inCount) {
    if (out == nullptr || outCount < 1 || outCount > kAccessMaxOut) return false;
    if (in == nullptr || inCount < 1 || inCount > kAccessMaxReply) return false;
    uint8_t request[kLen65] = {kReportId, kCmdFlashAccess};
    request[kAccessCountPos] = static_cast<uint8_t>(outCount);
    request[kAccessReplyCountPos] = static_cast<uint8_t>(inCount);
    std::memcpy(request + kAccessDataPos, out, static_cast<size_t>(outCount));
    if (!SendRequest(m_pHidDevice, request, kLen65)) return false;
    uint8_t answer[kLen65];
    if (!ReadAnswer(m_pHidDevice, answer, kLen65)) return false;
    std::memcpy(in, answer + kAnswerDataPos, static_cast<size_t>(inCount));
    return true;
}

bool CZelUsbDevice::SPIReadCmd(unsigned char* command, int commandCount, unsigned char* reply, int replyCount) {
    if (command == nullptr || commandCount < 1 || commandCount > kSpiMaxOut) return false;
    if (reply == nullptr || replyCount < 1 || replyCount > kSpiMaxReply) return false;
    uint8_t request[kLen32] = {kReportId, kCmdSpiReadCmd};
    request[kSpiCountPos] = static_cast<uint8_t>(commandCount);
    std::memcpy(request + kSpiDataPos, command, static_cast<size_t>(commandCount));
    request[kSpiDataPos + commandCount] = static_cast<uint8_t>(replyCount);
    if (!SendRequest(m_pHidDevice, request, kLen32)) return false;
    uint8_t answer[kLen32];
    if (!ReadAnswer(m_pHidDevice, answer, kLen32)) return false;
    std::memcpy(reply, answer + kSpiReplyPos, static_cast<size_t>(replyCount));
    return true;
}

namespace {

// Download and program differ only in the header's command code. The device
// places the chunks one after another from the header's address.
bool WriteFlash(CHidDevice* hid, uint8_t code, uint32_t address, int length, const uint8_t* data, bool option) {
    if (length < 1 || data == nullptr) return true;
    uint8_t header[kLen65] = {};
    FillHeader(header, code, address, length);
    header[kHeaderOptionPos] = option ? 1 : 0;
    if (!SendRequest(hid, header, kLen65)) return false;
    TransferReport report(length);
    for (int done = 0; done < length;) {
        const int count = std::min(length - done, kMaxWriteChunk);
        uint8_t chunk[kLen65] = {kReportId};
        chunk[kChunkCountPos] = static_cast<uint8_t>(count);
        std::memcpy(chunk + kChunkDataPos, data + done, static_cast<size_t>(count));
        if (!SendData(hid, chunk, kLen65)) return false;
        uint8_t answer[kLen65];
        if (!ReadAnswer(hid, answer, kLen65)) return false;
        if (answer[kAnswerDataPos] != kStatusOk) {
            RecordRefusal(hid, answer[kAnswerDataPos]);
            return false;
        }
        done += count;
        report.Moved(done);
    }
    return !report.StopAsked();
}

}  // namespace

bool CZelUsbDevice::FlashDownload(uint32_t address, int length, unsigned char* data, bool option) {
    return WriteFlash(m_pHidDevice, kCmdFlashDownload, address, length, data, option);
}

bool CZelUsbDevice::FlashProgram(uint32_t address, int length, unsigned char* data, bool option) {
    return WriteFlash(m_pHidDevice, kCmdFlashProgram, address, length, data, option);
}

// After the header the device streams the requested bytes as successive input
// reports. All of them are read: flash content decides nothing here, so erased
// (0xFF) stretches inside the data come back like any other bytes.
bool CZelUsbDevice::FlashUpload(uint32_t address, int* length, unsigned char* buffer) {
    if (length == nullptr || *length <= 0 || buffer == nullptr) return true;
    const int requested = *length;
    uint8_t header[kLen65] = {};
    FillHeader(header, kCmdFlashUpload, address, requested);
    if (!SendRequest(m_pHidDevice, header, kLen65)) return false;
    int received = 0;
    TransferReport report(requested);
    while (received < requested) {
        const int count = std::min(requested - received, kMaxReadChunk);
        uint8_t answer[kLen65];
        if (!ReadAnswer(m_pHidDevice, answer, kLen65)) return false;
        std::memcpy(buffer + received, answer + kAnswerDataPos, static_cast<size_t>(count));
        received += count;
        report.Moved(received);
    }
    if (report.StopAsked()) return false;
    *length = received;
    return true;
}

int CZelUsbDevice::IdentifyFlashChip() {
    if (m_nCurrentMode != kModeDfu) return -1;
    return GetFlashIndex();
}
