// The record of every report that crosses a simulated HID interface, with
// its virtual time, so that tests can assert the exact bytes and their order.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace zel::sim {

enum class ReportDirection { SetOutput, GetInput, InterruptIn };

struct ReportRecord {
    uint64_t timeUs = 0;
    std::wstring path;
    ReportDirection direction = ReportDirection::SetOutput;
    // The whole report, report ID byte included: what the host sent, what it
    // received, or, for a failed input transfer, the buffer it asked with.
    std::vector<uint8_t> bytes;
    // False when the device stalled the transfer (nothing was delivered).
    bool ok = true;
};

class SimReportLog {
public:
    // Returns the record's index.
    size_t Add(ReportRecord record);
    void SetOk(size_t index, bool ok);
    std::vector<ReportRecord> Records() const;
    // Bytes of the records of one direction, in order; failed ones included.
    std::vector<std::vector<uint8_t>> Bytes(ReportDirection direction) const;
    std::vector<std::vector<uint8_t>> Outputs() const { return Bytes(ReportDirection::SetOutput); }
    size_t Size() const;
    void Clear();

private:
    mutable std::mutex mutex_;
    std::vector<ReportRecord> records_;
};

// "SetOutput", "GetInput", "InterruptIn": for readable test failures.
const char* ToString(ReportDirection direction);

}  // namespace zel::sim
