// zel-bench-hidraw: counts the allocations of the Linux backend's report
// round trip (SetOutputReport, then GetInputReport) and prints them per round
// trip. See HidrawProbe.h for why it runs on /dev/null.
#include <cstdio>
#include <memory>
#include <vector>

#include "AllocationCounter.h"
#include "HidrawProbe.h"
#include "platform/linux/HidrawHandle.h"

namespace {

constexpr char kStandIn[] = "/dev/null";
constexpr char kSysRoot[] = "/sys";
constexpr size_t kReportLength = 65;
constexpr int kRoundTrips = 1000;

}  // namespace

int main() {
    std::unique_ptr<zel::platform::HidHandle> handle = zel::platform::HidrawHandle::Open(kStandIn, kSysRoot);
    if (!handle) {
        std::fprintf(stderr, "zel-bench-hidraw: cannot open %s\n", kStandIn);
        return 1;
    }
    std::vector<uint8_t> request(kReportLength, 0);
    std::vector<uint8_t> answer(kReportLength, 0);
    // The first round trip may size buffers that the handle keeps.
    handle->SetOutputReport(request.data(), request.size());
    handle->GetInputReport(answer.data(), answer.size());
    zel::bench::AllocationScope allocations;
    for (int i = 0; i < kRoundTrips; ++i) {
        handle->SetOutputReport(request.data(), request.size());
        handle->GetInputReport(answer.data(), answer.size());
    }
    std::printf(zel::bench::kHidrawProbeFormat, static_cast<double>(allocations.Count()) / kRoundTrips);
    return 0;
}
