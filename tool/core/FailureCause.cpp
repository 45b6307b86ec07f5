/*
 * Turns a failed device command and the number of tries into a one-line message for standard error
 * and into a JSON object; DescribeCause and CauseObject both build on DescribeCommandFailure. A
 * per-thread slot holds an unfit answer that the procedure notes itself, beside the library's own
 * last failed command. TakeCommandFailure prefers the noted answer, then clears both records, so
 * callers clear before a try and take right after it.
 */
#include "core/FailureCause.h"

#include <cstring>
#include <optional>

#include "core/Explain.h"

namespace zel::tool {

namespace {

using Kind = zel::CommandFailure::Kind;

// Gives the JSON "failure" value; the return after the switch covers a kind value outside the
// listed ones.
const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::None: return "none";
        case Kind::Refused: return "refused";
        case Kind::Stalled: return "stalled";
        case Kind::TimedOut: return "timed-out";
        case Kind::LeftBus: return "left-bus";
        case Kind::BadAnswer: return "bad-answer";
        case Kind::Failed: return "failed";
    }
    return "failed";
}

// "FlashDownload at 0x3000, 4096 bytes", "GetSubVersion".
std::string CommandText(const zel::CommandFailure& failure) {
    std::string text = failure.name;
    // Only flash commands carry an address and length; width 0 leaves the hex unpadded, unlike the
    // eight digits of the JSON form.
    if (failure.flash)
        text += " at 0x" + Hex(failure.address, 0) + ", " + std::to_string(failure.length) + " bytes";
    return text;
}

// "EPIPE" for an error number; empty for 0.
std::string ErrorName(int error) {
    if (error == 0) return {};
    // This is a GNU extension that returns null for an unknown number, which then reads as "error
    // N".
    const char* name = strerrorname_np(error);
    return name != nullptr ? name : "error " + std::to_string(error);
}

std::string ErrorText(int error) {
    // With no error number a fixed phrase stands alone; otherwise the system message is followed
    // by its symbolic name, e.g. "Broken pipe (EPIPE)".
    return error == 0 ? std::string("the report could not be sent")
                      : std::string(std::strerror(error)) + " (" + ErrorName(error) + ")";
}

}  // namespace

std::string DescribeCommandFailure(const zel::CommandFailure& failure) {
    const std::string command = CommandText(failure);
    // Only the Stalled text uses this prefix; Failed picks its own wording from the same flag.
    const char* part = failure.answer ? "the answer to " : "";
    switch (failure.kind) {
        case Kind::None: return {};
        case Kind::Refused: return "the device refused " + command + ": status 0x" + Hex(failure.status, 2);
        case Kind::Stalled: return "the device stalled " + std::string(part) + command;
        case Kind::TimedOut: return "the device did not answer " + command + " in time";
        case Kind::LeftBus: return "the device left the bus during " + command;
        case Kind::BadAnswer: return "the device answered " + command + " with something that does not fit: " + failure.detail;
        case Kind::Failed: return std::string(failure.answer ? "reading the answer to " : "sending ") + command +
                                  " failed: " + ErrorText(failure.error);
    }
    return {};
}

std::string DescribeCause(const FailureCause& cause) {
    if (!cause.Known()) return {};
    const std::string what = DescribeCommandFailure(cause.command);
    // A count of 0 or less means no try of the transfer began.
    if (cause.tries <= 0) return "on the way into DFU mode: " + what;
    // One try reads "after 1 try: ...", three read "after 3 tries: ...".
    return "after " + std::to_string(cause.tries) + (cause.tries == 1 ? " try: " : " tries: ") + what;
}

nlohmann::ordered_json CauseObject(const FailureCause& cause) {
    // Null rather than an empty object, so the result's key still appears when no command failed.
    if (!cause.Known()) return nullptr;
    const zel::CommandFailure& failure = cause.command;
    nlohmann::ordered_json object = {{"command", failure.name},
                                     {"code", "0x" + Hex(failure.code, 2)},
                                     {"failure", KindName(failure.kind)}};
    if (failure.flash) {
        // Padded to eight digits, so 0x3000 becomes "0x00003000".
        object["address"] = "0x" + Hex(failure.address, 8);
        object["length"] = failure.length;
    }
    if (failure.kind == Kind::Refused) object["status"] = "0x" + Hex(failure.status, 2);
    if (failure.error != 0) object["error"] = ErrorName(failure.error);
    if (failure.kind == Kind::BadAnswer) object["detail"] = failure.detail;
    // Set after the optional keys, so the ordered object always ends with tries and text.
    object["tries"] = cause.tries;
    object["text"] = DescribeCommandFailure(failure);
    return object;
}

namespace {
// One slot per thread, so procedures on different threads never take each other's notes.
thread_local std::optional<zel::CommandFailure> t_unfitAnswer;
}  // namespace

void NoteUnfitAnswer(zel::CommandFailure failure) {
    // The kind is forced, whatever the caller filled in.
    failure.kind = Kind::BadAnswer;
    t_unfitAnswer = std::move(failure);
}

void ClearCommandFailures() {
    t_unfitAnswer.reset();
    zel::ClearLastCommandFailure();
}

// A failure the library saw ends the try where it happens, so an unfit
// answer noted after it is the later one.
void TakeCommandFailure(FailureCause& cause) {
    cause.command = t_unfitAnswer ? *t_unfitAnswer : zel::GetLastCommandFailure();
    ClearCommandFailures();
}

}  // namespace zel::tool
