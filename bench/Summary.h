// Collects the benchmark runs while the console shows them, then prints one
// Markdown table of the results with the targets and whether they hold.
#pragma once

#include <array>

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace zel::bench {

class SummaryReporter : public benchmark::ConsoleReporter {
public:
    explicit SummaryReporter(bool color)
        : ConsoleReporter(color ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& reports) override;
    // Returns whether every target that was measured holds.
    bool PrintTable(std::ostream& out) const;

private:
    struct Row {
        std::string measure;
        std::string result;
        std::string target;
        std::optional<bool> holds;  // none: no target
    };

    const Run* Find(const std::string& name) const;
    std::optional<double> Counter(const std::string& name, const char* counter) const;
    // The named counters of one run, in the order given; nothing when any
    // of them is missing.
    template <size_t N>
    std::optional<std::array<double, N>> Counters(const std::string& name, const char* const (&counters)[N]) const {
        std::array<double, N> values{};
        for (size_t i = 0; i < N; ++i) {
            std::optional<double> value = Counter(name, counters[i]);
            if (!value) return std::nullopt;
            values[i] = *value;
        }
        return values;
    }
    // CPU time per iteration, in nanoseconds.
    std::optional<double> CpuNs(const std::string& name) const;

    void AddRoundTrips(std::vector<Row>& rows) const;
    void AddAllocations(std::vector<Row>& rows) const;
    void AddTransfers(std::vector<Row>& rows) const;
    void AddScaling(std::vector<Row>& rows) const;
    void AddToolProcess(std::vector<Row>& rows) const;
    void AddModelledUpdates(std::vector<Row>& rows) const;
    void AddVerifiedUpdates(std::vector<Row>& rows) const;
    void AddSkippingUpdates(std::vector<Row>& rows) const;
    void AddBackSoonUpdates(std::vector<Row>& rows) const;

    std::map<std::string, Run> runs_;
    std::map<std::string, std::string> errors_;
};

}  // namespace zel::bench
