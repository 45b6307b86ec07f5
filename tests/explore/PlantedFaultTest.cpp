// The explorer against a build of the core and command-line sources with one
// fault put back (ZEL_PLANTED_FAULT=N, see tool/core/PlantedFault.h): it must
// find the fault within the cases of a run in ctest, on one of a few fixed
// seeds. It prints how many cases it needed and the scenario it shrank the
// failure to. ZEL_EXPLORE_SEED=S tries that seed alone, ZEL_EXPLORE_CASES=N
// gives each seed N cases.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <vector>

#include "explore/Exploration.h"

namespace zel::explore {
namespace {

constexpr uint64_t kSeeds[] = {1, 2, 3};
// The fresh cases of a run of the explorer in ctest.
constexpr int kCases = ZEL_EXPLORE_FRESH_CASES;

std::vector<uint64_t> Seeds() {
    const char* seed = std::getenv("ZEL_EXPLORE_SEED");
    if (seed != nullptr && *seed != '\0') return {std::strtoull(seed, nullptr, 10)};
    return {std::begin(kSeeds), std::end(kSeeds)};
}

int Cases() {
    const char* cases = std::getenv("ZEL_EXPLORE_CASES");
    if (cases != nullptr && *cases != '\0') return std::atoi(cases);
    return kCases;
}

TEST(PlantedFault, TheExplorerFindsIt) {
    int tried = 0;
    for (uint64_t seed : Seeds()) {
        const Exploration exploration = Explore(seed, Cases());
        tried += exploration.cases;
        if (!exploration.failed) continue;
        std::cout << "planted fault " << ZEL_PLANTED_FAULT << " found after " << exploration.cases
                  << " cases of seed " << seed << " (" << tried << " in all); the promises it broke:";
        for (const std::string& promise : exploration.broken) std::cout << " " << promise;
        std::cout << "\n" << exploration.report << "\n";
        return;
    }
    ADD_FAILURE() << "planted fault " << ZEL_PLANTED_FAULT << " was not found in " << tried << " cases";
}

}  // namespace
}  // namespace zel::explore
