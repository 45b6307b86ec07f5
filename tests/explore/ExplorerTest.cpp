// The scenario explorer in ctest: the fixed seeds, each for kCasesPerSeed
// cases, then a fixed number of fresh cases of a seed of the moment (fewer
// in a sanitizer build, so that CI costs the same on every machine). A
// failure prints its seed and the shrunk scenario; each one found becomes a
// fixed case of the regression table (RegressionTest.cpp).
//
// ZEL_EXPLORE_CASES=N runs N fresh cases instead, ZEL_EXPLORE_SEED=S
// repeats the cases of one seed, and ZEL_EXPLORE_MINUTES=M makes the fresh
// run go on with new seeds for M minutes (what scripts/explore does).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <random>

#include "explore/Exploration.h"

namespace zel::explore {
namespace {

constexpr uint64_t kSeeds[] = {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233};
constexpr int kCasesPerSeed = 120;
// Set by the build (ZEL_EXPLORE_FRESH_CASES).
constexpr int kFreshCases = ZEL_EXPLORE_FRESH_CASES;
// Cases per seed of the long run.
constexpr int kLongRunCasesPerSeed = 600;

std::optional<uint64_t> NumberFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::strtoull(value, nullptr, 10);
}

TEST(ScenarioExplorer, FixedSeeds) {
    if (NumberFromEnvironment("ZEL_EXPLORE_SEED")) GTEST_SKIP() << "ZEL_EXPLORE_SEED is set: FreshCases runs that seed";
    for (uint64_t seed : kSeeds) {
        const Exploration exploration = Explore(seed, kCasesPerSeed);
        if (exploration.failed) ADD_FAILURE() << exploration.report;
    }
}

TEST(ScenarioExplorer, FreshCases) {
    const std::optional<uint64_t> minutes = NumberFromEnvironment("ZEL_EXPLORE_MINUTES");
    std::random_device device;
    if (!minutes) {
        const uint64_t seed = NumberFromEnvironment("ZEL_EXPLORE_SEED").value_or((uint64_t{device()} << 32) | device());
        const auto cases = static_cast<int>(NumberFromEnvironment("ZEL_EXPLORE_CASES").value_or(kFreshCases));
        const Exploration exploration = Explore(seed, cases);
        if (exploration.failed) ADD_FAILURE() << exploration.report;
    } else {
        // The long run: fresh seeds until the time is up, every failure
        // printed as it is found.
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(*minutes);
        std::map<std::string, int> failures;
        while (std::chrono::steady_clock::now() < end) {
            const uint64_t seed = (uint64_t{device()} << 32) | device();
            const Exploration exploration = Explore(seed, kLongRunCasesPerSeed);
            if (!exploration.failed) continue;
            ADD_FAILURE() << exploration.report;
            for (const std::string& promise : exploration.broken) ++failures[promise];
        }
        for (const auto& [promise, count] : failures)
            std::cout << "shrunk failures that broke " << promise << ": " << count << "\n";
    }
    PrintCoverage(std::cout);
}

}  // namespace
}  // namespace zel::explore
