// Why a transfer failed, as the device showed it: the last command that
// failed in the library (what it was, where in the flash, what the device
// answered or how the transfer broke) and how many tries the procedure made.
// Both programs print it on standard error; zel-fwtool's JSON carries it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "ZelHidApi.h"

namespace zel::tool {

struct FailureCause {
    // The tries of the transfer that were made; 0 when the procedure failed
    // before its first try (on the way into DFU mode).
    int tries = 0;
    // The failed command of the last try (or of the way into DFU mode);
    // kind None when no command failed: the procedure failed for a reason
    // of its own.
    zel::CommandFailure command;

    bool Known() const { return command.kind != zel::CommandFailure::Kind::None; }
};

// "the device refused FlashDownload at 0x3000, 4096 bytes: status 0x03";
// empty when no command failed.
std::string DescribeCommandFailure(const zel::CommandFailure& failure);

// The failure with the tries: "after 3 tries: the device refused ...", or
// "on the way into DFU mode: ..."; empty when no command failed.
std::string DescribeCause(const FailureCause& cause);

// The cause as a JSON object, for a result or an end event:
// {"command": "FlashDownload", "code": "0x87", "failure": "refused",
//  "address": "0x00003000", "length": 4096, "status": "0x03", "tries": 3,
//  "text": "..."}; address and length only for flash commands, status only
// for a refusal, "error" (the error number's name) for a failed transfer,
// "detail" for an answer that does not fit. Null when no command failed.
nlohmann::ordered_json CauseObject(const FailureCause& cause);

// An answer that the procedure found does not fit (the flash reads back
// other bytes than were written): it stands as the calling thread's last
// failed command until taken or cleared.
void NoteUnfitAnswer(zel::CommandFailure failure);

// Forgets the calling thread's failed commands, the library's and the
// procedure's.
void ClearCommandFailures();

// Takes the calling thread's last failed command into `cause` (keeping its
// tries) and clears it.
void TakeCommandFailure(FailureCause& cause);

}  // namespace zel::tool
