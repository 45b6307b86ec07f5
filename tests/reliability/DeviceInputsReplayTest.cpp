// The stored inputs of the fuzzers of what a device tells the library: its
// report descriptor and its answers.
#include <gtest/gtest.h>

#include "fuzz/FuzzTargets.h"
#include "reliability/StoredInputs.h"

namespace zel::test {
namespace {

TEST(DeviceInputsReplay, ReportDescriptor) { ReplayStoredInputs("report-descriptor", fuzz::FuzzReportDescriptor); }
TEST(DeviceInputsReplay, HostileDevice) { ReplayStoredInputs("hostile-device", fuzz::FuzzHostileDevice); }

}  // namespace
}  // namespace zel::test
