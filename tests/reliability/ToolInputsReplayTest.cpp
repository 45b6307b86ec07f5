// The stored inputs of the fuzzers of the tool's files and command line.
#include <gtest/gtest.h>

#include "fuzz/FuzzTargets.h"
#include "reliability/StoredInputs.h"

namespace zel::test {
namespace {

TEST(ToolInputsReplay, IniReader) { ReplayStoredInputs("ini-reader", fuzz::FuzzIniReader); }
TEST(ToolInputsReplay, FlashTable) { ReplayStoredInputs("flash-table", fuzz::FuzzFlashTable); }
TEST(ToolInputsReplay, ToolOptions) { ReplayStoredInputs("tool-options", fuzz::FuzzToolOptions); }

}  // namespace
}  // namespace zel::test
