/*
 * Turns the way a tool run ended into the launcher's message. An exit status is cut to its low
 * byte and read back as a signed code, and that code, negated, indexes the message table.
 */
#include "Outcome.h"

#include <array>
#include <cstdint>

namespace zel::launcher {

namespace {
// Indexed by the negated exit code.
constexpr std::array<const wchar_t*, 6> kExitMessages = {
    L"Firmware download successfully!",  //  0
    L"Incorrect parameters!",            // -1
    L"File not exist!",                  // -2
    L"Parse file failed!",               // -3
    L"Device enumeration failed!",       // -4
    L"Firmware download error!",         // -5
};
}  // namespace

// Example: a status of 254 keeps 0xFE, which as int8_t is -2 and gives "File not exist!".
int ToolExitCode(int exitStatus) { return static_cast<int8_t>(exitStatus & 0xFF); }

std::wstring MessageForExitCode(int exitCode) {
    // Positive codes wrap to large indexes and fall outside the table.
    uint32_t index = 0u - static_cast<uint32_t>(exitCode);
    return index < kExitMessages.size() ? kExitMessages[index] : kUnknownError;
}

std::wstring MessageForToolEnd(ToolEnd end, int exitStatus) {
    switch (end) {
        case ToolEnd::NotStarted:
            return kCreateProcessFailed;
        case ToolEnd::Exited:
            return MessageForExitCode(ToolExitCode(exitStatus));
        case ToolEnd::Crashed:
            // A crash gets the unknown-error message below.
            break;
    }
    // Also reached for a ToolEnd value that is none of the three named ones.
    return kUnknownError;
}

}  // namespace zel::launcher
