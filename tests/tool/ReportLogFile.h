// The report log that a simulated device of the "try it" mode writes when
// its [Simulator] section names a ReportLog file: one line per report, "PID
// DIRECTION BYTES...", " failed" at the end of a report the device stalled.
#pragma once

#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace zel::test {

struct LoggedReport {
    int pid = 0;
    std::string direction;  // "SetOutput", "GetInput", "InterruptIn"
    std::vector<uint8_t> bytes;
    bool ok = true;

    // Byte 1: the command code of a request and of its answer.
    int Code() const { return bytes.size() > 1 ? bytes[1] : -1; }
    bool IsRequest(int code) const { return direction == "SetOutput" && Code() == code; }
};

inline std::vector<LoggedReport> ReadReportLog(const std::string& file) {
    std::vector<LoggedReport> reports;
    std::ifstream stream(file);
    for (std::string line; std::getline(stream, line);) {
        std::istringstream fields(line);
        LoggedReport report;
        fields >> report.pid >> report.direction;
        for (std::string field; fields >> field;) {
            if (field == "failed") {
                report.ok = false;
                break;
            }
            report.bytes.push_back(static_cast<uint8_t>(std::stoul(field, nullptr, 16)));
        }
        reports.push_back(report);
    }
    return reports;
}

inline std::set<int> ProcessesIn(const std::vector<LoggedReport>& reports) {
    std::set<int> pids;
    for (const LoggedReport& report : reports) pids.insert(report.pid);
    return pids;
}

}  // namespace zel::test
