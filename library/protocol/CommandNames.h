// The command codes of the protocol in one table: their names and what their
// answers hold. Failures name their command from it, and the report trace
// decodes reports with it.
#pragma once

#include <cstdint>

namespace zel::protocol {

// What an answer to the command holds.
enum class AnswerKind : uint8_t {
    None,         // the command gets no answer
    StatusBlock,  // data from byte 5 (register and query commands)
    Status,       // a status at byte 1, 0 = accepted (each data report too)
    Reply,        // bytes from byte 1 (a chip's reply, upload data, a frame)
};

struct CommandInfo {
    uint8_t code;
    const char* name;
    AnswerKind answer;
};

// The command's entry, or null for a code the protocol does not have.
const CommandInfo* FindCommand(uint8_t code);

// Download, program and upload carry a flash address and length in their
// header.
bool IsFlashTransfer(uint8_t code);

}  // namespace zel::protocol
