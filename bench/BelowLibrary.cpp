/*
 * Opens one platform HID handle at the first record's path and sends every SetOutput and GetInput
 * record through it, round after round. The loop is timed by this thread's CPU clock, and
 * allocations are counted only inside the loop.
 */
#include "BelowLibrary.h"

#include <algorithm>
#include <memory>

#include "AllocationCounter.h"
#include "ThreadCpu.h"

namespace zel::bench {

ReplayCost ReplayBelowLibrary(sim::SimWorld& world, const std::vector<sim::ReportRecord>& records, int rounds) {
    ReplayCost cost;
    if (records.empty()) return cost;
    std::unique_ptr<platform::HidHandle> handle = world.Platform().OpenHid(records.front().path);
    if (!handle) {
        cost.ok = false;
        return cost;
    }
    size_t longest = 0;
    // The input buffer is sized once, to the longest record, before counting starts, so no
    // GetInput overruns it and the loop allocates nothing for it.
    for (const sim::ReportRecord& record : records) longest = std::max(longest, record.bytes.size());
    std::vector<uint8_t> input(longest);
    world.Log().Clear();

    AllocationScope allocations;
    const uint64_t start = ThreadCpuNs();
    for (int round = 0; round < rounds; ++round) {
        for (const sim::ReportRecord& record : records) {
            bool ok = true;
            if (record.direction == sim::ReportDirection::SetOutput) {
                ok = handle->SetOutputReport(record.bytes.data(), record.bytes.size());
            } else if (record.direction == sim::ReportDirection::GetInput) {
                // Each GetInput starts with the recorded report's first byte in place.
                input[0] = record.bytes.empty() ? 0 : record.bytes[0];
                ok = handle->GetInputReport(input.data(), record.bytes.size());
            } else {
                continue;
            }
            if (ok != record.ok) cost.ok = false;
            ++cost.reports;
        }
    }
    cost.nanoseconds = static_cast<double>(ThreadCpuNs() - start);
    cost.allocations = allocations.Count();
    world.Log().Clear();
    return cost;
}

}  // namespace zel::bench
