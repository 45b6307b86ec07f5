/*
 * Keeps report records in append order under one mutex. Each reader takes the lock and returns a
 * copy, a snapshot that later adds do not change.
 */
#include "platform/sim/SimReportLog.h"

namespace zel::sim {

size_t SimReportLog::Add(ReportRecord record) {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
    // The index is the record's position: the third add after a Clear returns 2. Clear makes
    // earlier indexes stale.
    return records_.size() - 1;
}

void SimReportLog::SetOk(size_t index, bool ok) {
    std::lock_guard lock(mutex_);
    // An index past the end, such as one from before a Clear, is ignored.
    if (index < records_.size()) records_[index].ok = ok;
}

std::vector<ReportRecord> SimReportLog::Records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<std::vector<uint8_t>> SimReportLog::Bytes(ReportDirection direction) const {
    std::lock_guard lock(mutex_);
    std::vector<std::vector<uint8_t>> out;
    for (const auto& record : records_) {
        if (record.direction == direction) out.push_back(record.bytes);
    }
    return out;
}

size_t SimReportLog::Size() const {
    std::lock_guard lock(mutex_);
    return records_.size();
}

void SimReportLog::Clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

const char* ToString(ReportDirection direction) {
    switch (direction) {
        case ReportDirection::SetOutput: return "SetOutput";
        case ReportDirection::GetInput: return "GetInput";
        case ReportDirection::InterruptIn: return "InterruptIn";
    }
    // Reached only for a value outside the three enumerators.
    return "?";
}

}  // namespace zel::sim
