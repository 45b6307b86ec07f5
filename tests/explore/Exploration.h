// The scenario explorer's run over the cases of one seed.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace zel::explore {

struct Exploration {
    bool failed = false;
    // The cases run: all of them, or up to and with the first failure.
    int cases = 0;
    // The promises the shrunk failure broke.
    std::vector<std::string> broken;
    // Its seed, the promise that broke and the shrunk scenario.
    std::string report;
};

// Runs `cases` scenarios of one seed, and shrinks the first that breaks a
// promise.
Exploration Explore(uint64_t seed, int cases);

// How often each device kind, option, fault and outcome came up in the
// scenarios explored so far.
void PrintCoverage(std::ostream& out);

}  // namespace zel::explore
