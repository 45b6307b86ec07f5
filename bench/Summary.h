// Collects the benchmark runs while the console shows them, then prints one
// Markdown table of the results with the targets and whether they hold.
#pragma once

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
