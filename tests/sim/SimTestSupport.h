// Raw access to a simulated device through the simulated platform: whole
// reports in, whole reports out, as the host library sends them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "sim/SimWorld.h"

namespace zel::sim::test {

using Bytes = std::vector<uint8_t>;

// A report of `length` bytes: report ID 0, then `body` from byte 1.
inline Bytes Report(const Bytes& body, size_t length = 65) {
    Bytes report(length, 0);
    for (size_t i = 0; i < body.size() && i + 1 < length; ++i) report[i + 1] = body[i];
    return report;
}

// `head` followed by `count` bytes of `tail` from `from`.
inline Bytes Join(const Bytes& head, const Bytes& tail, size_t from = 0, size_t count = SIZE_MAX) {
    count = std::min(count, tail.size() - std::min(from, tail.size()));
    Bytes joined(head.size() + count);
    std::copy(head.begin(), head.end(), joined.begin());
    auto at = [](const Bytes& bytes, size_t offset) { return bytes.begin() + static_cast<std::ptrdiff_t>(offset); };
    std::copy_n(at(tail, from), count, joined.begin() + static_cast<std::ptrdiff_t>(head.size()));
    return joined;
}

// The first bytes of a report, for comparing answers by their prefix.
inline Bytes Prefix(const Bytes& bytes, size_t count) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(count, bytes.size())));
}

class RawHost {
public:
    explicit RawHost(SimWorld& world, size_t device = 0) : world_(world), device_(device) { Reopen(); }

    // Opens the device's current interface (after it came back, say).
    bool Reopen() {
        handle_ = world_.Platform().OpenHid(world_.Device(device_).Path());
        if (!handle_) return false;
        return handle_->GetReportLengths(inputLength_, outputLength_);
    }

    platform::HidHandle& Handle() { return *handle_; }

    bool Send(const Bytes& body) {
        Bytes report = Report(body, outputLength_);
        return handle_->SetOutputReport(report.data(), report.size());
    }

    // The next input report, or empty when the transfer failed.
    Bytes Read() {
        Bytes report(inputLength_, 0);
        if (!handle_->GetInputReport(report.data(), report.size())) return {};
        return report;
    }

    Bytes Ask(const Bytes& body) {
        if (!Send(body)) return {};
        return Read();
    }

private:
    SimWorld& world_;
    size_t device_;
    std::unique_ptr<platform::HidHandle> handle_;
    uint32_t inputLength_ = 0;
    uint32_t outputLength_ = 0;
};

}  // namespace zel::sim::test
