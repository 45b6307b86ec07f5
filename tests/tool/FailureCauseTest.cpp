// What the programs say of a failed command, for each way a device can fail
// one; the process tests drive the faults that the simulated device plays,
// this table covers the rest (a time-out, an error the kernel gives).
#include <gtest/gtest.h>

#include <cerrno>

#include "core/FailureCause.h"

namespace {

using Kind = zel::CommandFailure::Kind;

// Flash commands get a place of 0x3000 and 4096 bytes, so their text names it; other commands get
// none.
zel::CommandFailure Failure(Kind kind, uint8_t code, const char* name, bool flash) {
    zel::CommandFailure failure;
    failure.kind = kind;
    failure.code = code;
    failure.name = name;
    failure.flash = flash;
    failure.address = flash ? 0x3000 : 0;
    failure.length = flash ? 4096 : 0;
    return failure;
}

TEST(FailureCause, SaysWhatTheDeviceDidWithTheCommandAndTheTries) {
    struct Case {
        const char* what;
        zel::CommandFailure failure;
        int tries;
        const char* text;
    };
    zel::CommandFailure refused = Failure(Kind::Refused, 0x87, "FlashDownload", true);
    refused.status = 0x03;
    zel::CommandFailure answerStalled = Failure(Kind::Stalled, 0x89, "FlashUpload", true);
    answerStalled.answer = true;
    zel::CommandFailure timedOut = Failure(Kind::TimedOut, 0x03, "GetSubVersion", false);
    timedOut.error = ETIMEDOUT;
    zel::CommandFailure badAnswer = Failure(Kind::BadAnswer, 0x84, "FlashAccess", false);
    badAnswer.detail = "the flash chip answers its read-ID command with 12 34 56, which no chip of the flash table does";
    zel::CommandFailure failed = Failure(Kind::Failed, 0x88, "FlashProgram", true);
    failed.error = EIO;
    // Tries decide the prefix: 0 reads "on the way into DFU mode", 1 reads "try", and more read
    // "tries". A default CommandFailure gives empty text.
    const Case cases[] = {
        {"refused", refused, 10,
         "after 10 tries: the device refused FlashDownload at 0x3000, 4096 bytes: status 0x03"},
        {"an answer stalled", answerStalled, 1,
         "after 1 try: the device stalled the answer to FlashUpload at 0x3000, 4096 bytes"},
        {"timed out on the way into DFU mode", timedOut, 0,
         "on the way into DFU mode: the device did not answer GetSubVersion in time"},
        {"an answer that does not fit", badAnswer, 0,
         "on the way into DFU mode: the device answered FlashAccess with something that does not fit: the flash "
         "chip answers its read-ID command with 12 34 56, which no chip of the flash table does"},
        {"another error of the kernel", failed, 2,
         "after 2 tries: sending FlashProgram at 0x3000, 4096 bytes failed: Input/output error (EIO)"},
        {"no command failed", zel::CommandFailure{}, 3, ""},
    };
    for (const Case& c : cases) {
        // Names the failing case in the report, since all cases share one loop.
        SCOPED_TRACE(c.what);
        // DescribeCause takes the tries and the failure together as one braced value.
        EXPECT_EQ(zel::tool::DescribeCause({c.tries, c.failure}), c.text);
    }
}

// The JSON object: the command, how it failed, where it wrote and what the
// device said; null when no command failed.
TEST(FailureCause, ObjectNamesTheCommandItsPlaceAndTheStatus) {
    zel::CommandFailure refused = Failure(Kind::Refused, 0x87, "FlashDownload", true);
    refused.status = 0x03;
    const nlohmann::ordered_json object = zel::tool::CauseObject({10, refused});
    // ordered_json keeps the keys in insertion order. The address is padded to eight hex digits,
    // code and status are hex strings, and tries is a field of its own instead of a prefix in the
    // text.
    EXPECT_EQ(object.dump(), "{\"command\":\"FlashDownload\",\"code\":\"0x87\",\"failure\":\"refused\","
                             "\"address\":\"0x00003000\",\"length\":4096,\"status\":\"0x03\",\"tries\":10,"
                             "\"text\":\"the device refused FlashDownload at 0x3000, 4096 bytes: status 0x03\"}");
    zel::CommandFailure gone = Failure(Kind::LeftBus, 0x03, "GetSubVersion", false);
    gone.error = ENODEV;
    const nlohmann::ordered_json left = zel::tool::CauseObject({1, gone});
    // The kind appears in its hyphenated form, and the error appears as its errno name rather than
    // its message.
    EXPECT_EQ(left["failure"], "left-bus");
    EXPECT_EQ(left["error"], "ENODEV");
    // A command without a flash place and without a device status leaves those keys out entirely.
    EXPECT_FALSE(left.contains("address"));
    EXPECT_FALSE(left.contains("status"));
    // A cause holding no failed command becomes JSON null, not an empty object.
    EXPECT_TRUE(zel::tool::CauseObject({}).is_null());
}

}  // namespace
