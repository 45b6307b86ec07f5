// The command line a scenario's program runs with.
#pragma once

#include <string>
#include <vector>

#include "explore/Scenario.h"

namespace zel::explore {

inline constexpr char kImageFile[] = "fw.bin";
inline constexpr char kOutputFile[] = "backup.bin";
inline constexpr char kTraceFile[] = "trace.txt";
inline constexpr char kCliName[] = "zel-fwtool";
// The progress stream goes to the run's standard error, which holds nothing
// else (the programs' texts are caught apart).
inline constexpr char kStreamFd[] = "2";

// Where a run takes place: the folder of the configuration, the files and
// the working folder, the hidraw path of each device at the start, and the
// lowest descriptor that is not open.
struct RunPlace {
    std::string dir;
    std::vector<std::string> nodes;
    std::string closedFd;
};

// The configuration's controller of a chip family, and its boot file.
std::string ControllerName(uint8_t family);
std::string BootFileName(uint8_t family);

// The arguments after the program's name.
std::vector<std::string> Arguments(const Scenario& scenario, const RunPlace& place);
// The program and its arguments in one line, with placeholders for the
// folder and the hidraw paths.
std::string JoinedCommandLine(const Scenario& scenario);

}  // namespace zel::explore
