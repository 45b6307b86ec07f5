/*
 * Keeps one table of the protocol's command codes, each with a name and the kind of answer it
 * gets, and turns a traced report into one line of text. FindCommand scans that table, and both
 * GetCommandName and the decoding below use it. DescribeReport splits on direction. A data chunk
 * shows its byte count, a request shows its code, name and decoded parameters, and an answer is
 * described by the answer kind of the command that was current when it was read. Every byte is
 * read through At, so a short or null buffer decodes as zeros instead of being read past its end.
 */
#include "protocol/CommandNames.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "ZelHidApi.h"
#include "protocol/CommandReport.h"

namespace zel::protocol {

namespace {

// FindCommand scans this list in order and returns the first entry with the code, so order does
// not matter as long as each code appears once, as it does here.
constexpr CommandInfo kCommands[] = {
    {kCmdReadRegister, "ReadRegister", AnswerKind::StatusBlock},
    {kCmdWriteRegister, "WriteRegister", AnswerKind::None},
    {kCmdGetSubVersion, "GetSubVersion", AnswerKind::StatusBlock},
    {kCmdQuerySoundEffect, "QuerySoundEffect", AnswerKind::StatusBlock},
    {kCmdQueryDfuSupport, "QueryDfuSupport", AnswerKind::StatusBlock},
    {kCmdGotoDfuMode, "GotoDfuMode", AnswerKind::None},
    {kCmdGetCustomInfo, "GetCustomInfo", AnswerKind::StatusBlock},
    {kCmdGetSerialNumberAddress, "GetSerialNumberAddress", AnswerKind::StatusBlock},
    {kCmdUartSendData, "UartSendData", AnswerKind::None},
    {kCmdUartStartReceive, "UartStartReceive", AnswerKind::None},
    {kCmdTriggerIntTransfer, "TriggerIntTransfer", AnswerKind::None},
    {kCmdSpiReadCmd, "SPIReadCmd", AnswerKind::StatusBlock},
    {kCmdRamCopyStart, "RamCopyStart", AnswerKind::None},
    {kCmdRamCopyData, "RamCopyData", AnswerKind::None},
    {kCmdFlashAccess, "FlashAccess", AnswerKind::Reply},
    {kCmdSetFlashParam, "SetFlashParam", AnswerKind::Status},
    {kCmdFlashDownload, "FlashDownload", AnswerKind::Status},
    {kCmdFlashProgram, "FlashProgram", AnswerKind::Status},
    {kCmdFlashUpload, "FlashUpload", AnswerKind::Reply},
    {kCmdGotoNormalMode, "GotoNormalMode", AnswerKind::None},
    {kCmdSetCTouchMatrix, "SetCTouchMatrix", AnswerKind::None},
    {kCmdReadCTouchFrame, "ReadCTouchFrame", AnswerKind::Reply},
};

// Positions in requests and answers that the decoding reads.
constexpr size_t kCodePos = 1;
// Request parameters start right after the command code.
constexpr size_t kParamPos = 2;
// A StatusBlock answer carries its data from byte 5.
constexpr size_t kBlockDataPos = 5;
// The flash length follows the 4-byte address that starts at byte 2.
constexpr size_t kFlashLengthPos = 6;
// A data report puts its chunk count where a request puts its command code.
constexpr size_t kChunkCountPos = 1;

// The 3-byte buffer holds two hex digits and the terminator: 7 gives "07".
std::string HexByte(uint8_t value) {
    char text[3];
    std::snprintf(text, sizeof(text), "%02X", value);
    return text;
}

// The caller picks the digit count. For example, Hex(0x1234, 8) gives "0x00001234", which fits the
// 16-byte buffer with room to spare.
std::string Hex(uint32_t value, int width) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%0*X", width, value);
    return text;
}

// Bytes past the end of a short report read as 0, as in an answer buffer.
uint8_t At(const TracedReport& report, size_t index) {
    // A null buffer reads as all zeros, like one of length 0.
    return report.bytes != nullptr && index < report.length ? report.bytes[index] : 0;
}

// Bytes 00 00 10 00 starting at `at` give 0x00001000.
uint32_t BigEndian32(const TracedReport& report, size_t at) {
    return (uint32_t{At(report, at)} << 24) | (uint32_t{At(report, at + 1)} << 16) |
           (uint32_t{At(report, at + 2)} << 8) | At(report, at + 3);
}

// Register commands send the low byte first: bytes 34 12 give 0x1234.
uint16_t LittleEndian16(const TracedReport& report, size_t at) {
    return static_cast<uint16_t>(At(report, at) | (At(report, at + 1) << 8));
}

// An unknown code reads "unknown" here, while GetCommandName returns null for it.
std::string NameOf(uint8_t code) {
    const CommandInfo* info = FindCommand(code);
    return info != nullptr ? info->name : "unknown";
}

// The parameters of a request that a reader of a trace wants to see.
std::string RequestParameters(const TracedReport& report) {
    const uint8_t code = At(report, kCodePos);
    // The three flash transfers share one header layout, so they are decoded before the switch.
    // Address 0x1000 with length 256 gives " 0x00001000 len 256".
    if (IsFlashTransfer(code))
        return " " + Hex(BigEndian32(report, kParamPos), 8) + " len " + std::to_string(BigEndian32(report, kFlashLengthPos));
    switch (code) {
        case kCmdReadRegister: return " " + Hex(LittleEndian16(report, kParamPos), 4);
        case kCmdWriteRegister:
            return " " + Hex(LittleEndian16(report, kParamPos), 4) + " = " + Hex(At(report, kParamPos + 2), 2);
        case kCmdGetCustomInfo:
            // Byte 2 of GetCustomInfo is not shown. The offset is read from bytes 3..4 and the
            // count from byte 5.
            return " offset " + Hex(LittleEndian16(report, kParamPos + 1), 4) + " count " +
                   std::to_string(At(report, kParamPos + 3));
        case kCmdFlashAccess:
            return " out " + std::to_string(At(report, kParamPos)) + " in " + std::to_string(At(report, kParamPos + 1));
        case kCmdSpiReadCmd: return " out " + std::to_string(At(report, kParamPos));
        case kCmdRamCopyData:
        case kCmdUartSendData: return " " + std::to_string(At(report, kParamPos)) + " bytes";
        case kCmdSetCTouchMatrix:
            return " " + std::to_string(At(report, kParamPos)) + " x " + std::to_string(At(report, kParamPos + 1));
        // Commands with no decoded parameters show only their code and name.
        default: return {};
    }
}

// report.command is the calling thread's current command when the answer was read, not a byte of
// the answer.
std::string DescribeAnswer(const TracedReport& report) {
    const CommandInfo* info = FindCommand(report.command);
    // A command code outside the table, including 0 when no request came first on the thread,
    // gives a bare "GET".
    if (info == nullptr) return "GET";
    switch (info->answer) {
        case AnswerKind::Status: return "GET status " + HexByte(At(report, 1));
        // FlashUpload answers are the streamed flash bytes, so they are not named as a reply.
        case AnswerKind::Reply: return report.command == kCmdFlashUpload ? "GET data" : "GET " + NameOf(report.command) + " reply";
        case AnswerKind::StatusBlock: break;
        case AnswerKind::None: return "GET after " + NameOf(report.command);
    }
    // Only StatusBlock answers reach this switch.
    switch (report.command) {
        case kCmdReadRegister: return "GET ReadRegister value " + HexByte(At(report, kBlockDataPos));
        case kCmdGetSubVersion:
            // Two little-endian words at bytes 5..8 are joined low word first: bytes 78 56 34 12
            // give 0x12345678.
            return "GET GetSubVersion " + Hex(static_cast<uint32_t>(LittleEndian16(report, kBlockDataPos) |
                                                                    (LittleEndian16(report, kBlockDataPos + 2) << 16)),
                                               8);
        case kCmdQueryDfuSupport: return "GET QueryDfuSupport " + Hex(LittleEndian16(report, kBlockDataPos), 4);
        default: return "GET " + NameOf(report.command) + " answer";
    }
}

}  // namespace

// This is a linear scan of the 22 entries. It returns a pointer into the static table, so the
// result stays valid and needs no freeing.
const CommandInfo* FindCommand(uint8_t code) {
    for (const CommandInfo& info : kCommands)
        if (info.code == code) return &info;
    return nullptr;
}

bool IsFlashTransfer(uint8_t code) {
    return code == kCmdFlashDownload || code == kCmdFlashProgram || code == kCmdFlashUpload;
}

}  // namespace zel::protocol

// Returns null for a code outside the table, so callers can supply their own name.
const char* zel::GetCommandName(uint8_t code) {
    const protocol::CommandInfo* info = protocol::FindCommand(code);
    return info != nullptr ? info->name : nullptr;
}

std::string zel::DescribeReport(const TracedReport& report) {
    using namespace zel::protocol;
    switch (report.way) {
        case TracedReport::Way::Set: {
            // Only the data flag tells a chunk from a request, because both carry a number at byte
            // 1.
            if (report.data) return "SET data " + std::to_string(At(report, kChunkCountPos)) + " bytes";
            const uint8_t code = At(report, kCodePos);
            return "SET " + HexByte(code) + " " + NameOf(code) + RequestParameters(report);
        }
        case TracedReport::Way::Get: return DescribeAnswer(report);
    }
    // Reached only for a Way value outside the two handled cases.
    return {};
}
