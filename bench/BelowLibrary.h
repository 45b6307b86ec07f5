// The cost of the simulated bus and device alone: reports that the library
// exchanged, sent again straight to the device's interface below the library.
// What the library costs is the difference between a run through the library
// and the replay of the reports of that run.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/SimWorld.h"

namespace zel::bench {

struct ReplayCost {
    uint64_t reports = 0;
    uint64_t allocations = 0;
    double nanoseconds = 0;  // CPU time of the replay
    bool ok = true;  // every report went through as it did the first time
};

// Replays `records` (SetOutput and GetInput records of one interface, in
// order) `rounds` times. The world's report log is emptied before and after;
// it must have room for what the replay adds (as it has after the run that
// made the records), so that the log's own growth does not count.
ReplayCost ReplayBelowLibrary(sim::SimWorld& world, const std::vector<sim::ReportRecord>& records, int rounds = 1);

}  // namespace zel::bench
