// zel-vm-roundtrip: report round trips (one output report, then one input
// report) against one real HID device, through our Linux backend and through
// hidapi's hidraw backend, in one run. Runs in the guest of the test on a
// real kernel, against the simulated device in normal mode.
//
//   zel-vm-roundtrip VID PID [ROUND_TRIPS]
//
// Each round trip asks the device for its sub-version (command 0x03) and
// checks the answer. The two backends take turns in rounds, so that a slow
// phase of the emulator weighs on both alike. Prints
//   ZELVM-BENCH ... ours=N/s hidapi=N/s ratio=R (median of rounds M)
#include <hidapi/hidapi.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Platform.h"

namespace {

constexpr size_t kReportLength = 65;  // report ID byte included
constexpr uint8_t kGetSubVersion = 0x03;
constexpr size_t kSubVersionAt = 5;
constexpr int kRounds = 10;
constexpr int kWarmUp = 20;

using Report = std::array<uint8_t, kReportLength>;
// One round trip: false when a transfer failed; the answer is left in the report.
using RoundTrip = std::function<bool(Report& answer)>;

Report Request() {
    Report r{};
    r[1] = kGetSubVersion;
    return r;
}

uint32_t SubVersionOf(const Report& answer) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | answer[kSubVersionAt + static_cast<size_t>(i)];
    return v;
}

std::wstring FindPath(uint16_t vid, uint16_t pid) {
    auto& tree = zel::platform::Current().Tree();
    for (auto node : tree.HidNodes()) {
        if (tree.HidIdentity(node) == (uint32_t{vid} << 16 | pid)) {
            auto paths = tree.HidInterfaces(node);
            if (!paths.empty()) return paths.front();
        }
    }
    return {};
}

// Runs n round trips; false at the first failed transfer or wrong answer.
bool Run(const RoundTrip& trip, int n, uint32_t expected, double& seconds) {
    Report answer{};
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        if (!trip(answer) || SubVersionOf(answer) != expected) return false;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: zel-vm-roundtrip VID PID [ROUND_TRIPS]\n");
        return 2;
    }
    const auto vid = static_cast<uint16_t>(std::strtoul(argv[1], nullptr, 16));
    const auto pid = static_cast<uint16_t>(std::strtoul(argv[2], nullptr, 16));
    const int total = argc > 3 ? std::atoi(argv[3]) : 2000;

    const std::wstring path = FindPath(vid, pid);
    auto ours = path.empty() ? nullptr : zel::platform::Current().OpenHid(path);
    hid_init();
    hid_device* theirs = path.empty() ? nullptr : hid_open_path(zel::platform::ToUtf8(path).c_str());
    if (!ours || theirs == nullptr) {
        std::printf("ZELVM-BENCH cannot open %04x:%04x (%ls)\n", vid, pid, path.c_str());
        return 1;
    }

    RoundTrip viaOurs = [&](Report& answer) {
        const Report request = Request();
        answer = Report{};
        return ours->SetOutputReport(request.data(), request.size()) &&
               ours->GetInputReport(answer.data(), answer.size());
    };
    RoundTrip viaHidapi = [&](Report& answer) {
        const Report request = Request();
        answer = Report{};
        return hid_write(theirs, request.data(), request.size()) == static_cast<int>(request.size()) &&
               hid_get_input_report(theirs, answer.data(), answer.size()) > static_cast<int>(kSubVersionAt + 4);
    };

    Report first{};
    if (!viaOurs(first)) {
        std::printf("ZELVM-BENCH no answer from %ls\n", path.c_str());
        return 1;
    }
    const uint32_t expected = SubVersionOf(first);
    double warm = 0, oursSeconds = 0, hidapiSeconds = 0;
    bool ok = Run(viaOurs, kWarmUp, expected, warm) && Run(viaHidapi, kWarmUp, expected, warm);
    // Each round swaps which backend goes first: the second half of a round
    // showed up slower under emulation, whichever backend ran there.
    std::string rounds;
    std::vector<double> ratios;
    for (int round = 0; ok && round < kRounds; ++round) {
        const int n = total / kRounds;
        const double oursBefore = oursSeconds, hidapiBefore = hidapiSeconds;
        ok = round % 2 == 0 ? Run(viaOurs, n, expected, oursSeconds) && Run(viaHidapi, n, expected, hidapiSeconds)
                            : Run(viaHidapi, n, expected, hidapiSeconds) && Run(viaOurs, n, expected, oursSeconds);
        const double oursRound = n / (oursSeconds - oursBefore);
        const double hidapiRound = n / (hidapiSeconds - hidapiBefore);
        char text[64];
        std::snprintf(text, sizeof text, " %.0f/%.0f", oursRound, hidapiRound);
        rounds += text;
        ratios.push_back(oursRound / hidapiRound);
    }
    hid_close(theirs);
    hid_exit();
    if (!ok) {
        std::printf("ZELVM-BENCH a round trip failed or answered wrongly\n");
        return 1;
    }
    const int n = total / kRounds * kRounds;
    const double oursRate = n / oursSeconds;
    const double hidapiRate = n / hidapiSeconds;
    std::printf("ZELVM-BENCH rounds (ours/hidapi per s):%s\n", rounds.c_str());
    // The emulator's pace swings with the host's load; the median of the
    // rounds' ratios shrugs off a round that a busy host slowed down.
    std::sort(ratios.begin(), ratios.end());
    const double median = (ratios[(ratios.size() - 1) / 2] + ratios[ratios.size() / 2]) / 2;
    std::printf("ZELVM-BENCH %d round trips each on %ls: ours=%.0f/s hidapi=%.0f/s ratio=%.2f "
                "(median of rounds %.2f)\n",
                n, path.c_str(), oursRate, hidapiRate, oursRate / hidapiRate, median);
    return 0;
}
