// The message for each way the tool can end: only 0 is success, only 0 to -5
// have messages of their own, and an 8-bit exit status is read as signed.
#include "Outcome.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace zel::launcher {
namespace {

const std::wstring kSuccess = L"Firmware download successfully!";

struct StatusCase {
    int exitStatus;
    std::wstring message;
};

TEST(LauncherOutcomeTest, MapsExitStatusAsSigned8BitCode) {
    const std::vector<StatusCase> cases = {
        {0, kSuccess},
        {255, L"Incorrect parameters!"},
        {254, L"File not exist!"},
        {253, L"Parse file failed!"},
        {252, L"Device enumeration failed!"},
        {251, L"Firmware download error!"},
        {250, kUnknownError},  // -6
        {249, kUnknownError},  // -7, the tool's upload failure
        {1, kUnknownError},    // the tool's own start-up failure
        {5, kUnknownError},    // positive codes never index the table
        {127, kUnknownError},
        {128, kUnknownError},  // -128
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.exitStatus);
        EXPECT_EQ(MessageForToolEnd(ToolEnd::Exited, c.exitStatus), c.message);
    }
}

TEST(LauncherOutcomeTest, LooksUpOnlyCodesZeroToMinusFive) {
    const std::vector<StatusCase> cases = {
        {0, kSuccess},           {-1, L"Incorrect parameters!"}, {-5, L"Firmware download error!"},
        {-6, kUnknownError},     {1, kUnknownError},             {6, kUnknownError},
        {INT_MIN, kUnknownError}, {INT_MAX, kUnknownError},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.exitStatus);
        EXPECT_EQ(MessageForExitCode(c.exitStatus), c.message);
    }
}

TEST(LauncherOutcomeTest, ToolThatDidNotRunOrCrashedIsNeverSuccess) {
    EXPECT_EQ(MessageForToolEnd(ToolEnd::NotStarted, 0), kCreateProcessFailed);
    EXPECT_EQ(MessageForToolEnd(ToolEnd::Crashed, 0), kUnknownError);
}

}  // namespace
}  // namespace zel::launcher
