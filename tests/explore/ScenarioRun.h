// Runs one scenario: builds its bus, devices, configuration and files,
// installs the bus as the library's platform, runs the program's own code
// in process (ZelFwTool's RunTool, zel-fwtool's RunCli) and checks the
// promises on what the run left behind.
//
// Each run takes place in a child process forked from the test: the
// programs keep process-wide state (signal counts, the way of finding
// devices again, whether a progress stream ended) that one run would
// otherwise leave to the next, a stop request is a real SIGINT, and a run
// that crashes or hangs on the virtual clock is a finding rather than the
// end of the test.
#pragma once

#include <string>
#include <vector>

#include "explore/Promises.h"
#include "explore/Scenario.h"

namespace zel::explore {

struct Verdict {
    int exitCode = 0;
    std::vector<Broken> broken;
    // What happened, for the coverage counts: faults that fired, the exit
    // code, a stop request that was made.
    std::vector<std::string> facts;
};

Verdict RunScenario(const Scenario& scenario);

}  // namespace zel::explore
