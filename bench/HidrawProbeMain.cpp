// zel-bench-hidraw: counts the allocations of the Linux backend's report
// round trip (SetOutputReport, then GetInputReport) and prints them per round
// trip. See HidrawProbe.h for why it runs on /dev/null.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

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
// /dev/null has no report descriptor, so the handle cannot tell whether its
// reports are numbered and refuses report ID 0; a numbered report goes out.
constexpr uint8_t kReportId = 1;

// The node opens as it is; every HID ioctl succeeds without a kernel, so
// the backend's handling of an answer runs too.
class AcceptingDriver : public zel::platform::HidrawSyscalls {
public:
    int Open(const std::string& path, int flags) override { return open(path.c_str(), flags); }
    int Ioctl(int, unsigned long request, void*) override { return static_cast<int>(_IOC_SIZE(request)); }
    int Close(int fd) override { return close(fd); }
};

}  // namespace

int main() {
    AcceptingDriver driver;
    std::unique_ptr<zel::platform::HidHandle> handle = zel::platform::HidrawHandle::Open(kStandIn, kSysRoot, driver);
    if (!handle) {
        std::fprintf(stderr, "zel-bench-hidraw: cannot open %s\n", kStandIn);
        return 1;
    }
    std::vector<uint8_t> request(kReportLength, 0);
    std::vector<uint8_t> answer(kReportLength, 0);
    request[0] = answer[0] = kReportId;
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
