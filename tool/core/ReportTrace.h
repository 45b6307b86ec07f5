// The report trace: every report the library moves, one line each, written
// to a file as it crosses, so that a run that crashes or is stopped leaves
// what happened so far. For a user to attach to a report of a problem.
//
//   # zel-fwtool report trace, process 4242, 2026-12-13T16:58:24Z
//   0.000 1-1.3 SET 87 FlashDownload 0x00003000 len 4096 | 00 87 00 00 30 00 ...
//   0.001 1-1.3 SET data 32 bytes | 00 20 5a ...
//   0.001 1-1.3 GET status 00 | 00 00 ...
//   0.002 1-1.3 SET data 32 bytes FAILED EPIPE (Broken pipe) | 00 20 ...
//
// The time is in seconds of the platform clock since the first report; the
// bytes are the whole report, report ID first.
#pragma once

#include <memory>
#include <string>

#include "ZelHidApi.h"

namespace zel::tool {

// The line of one report, "\n" included; firstMs is the time of the first.
std::string TraceLine(const zel::TracedReport& report, uint64_t firstMs);

class CReportTrace : public zel::CReportObserver {
public:
    // Opens `path` for appending (a file the user named is never cut) and
    // writes the header line; null, with `error` set, when it cannot or when
    // the file holds something other than an earlier trace.
    static std::unique_ptr<CReportTrace> Open(const std::string& path, const std::string& program,
                                              std::string& error);
    ~CReportTrace() override;
    CReportTrace(const CReportTrace&) = delete;
    CReportTrace& operator=(const CReportTrace&) = delete;

    void OnReport(const zel::TracedReport& report) override;

private:
    explicit CReportTrace(int fd) : fd_(fd) {}
    void Write(const std::string& line);

    int fd_;
    bool started_ = false;
    uint64_t firstMs_ = 0;
};

// Installs a trace as the library's report observer while it lives.
class CTraceInstall {
public:
    explicit CTraceInstall(zel::CReportObserver* observer) : previous_(zel::SetReportObserver(observer)) {}
    ~CTraceInstall() { zel::SetReportObserver(previous_); }
    CTraceInstall(const CTraceInstall&) = delete;
    CTraceInstall& operator=(const CTraceInstall&) = delete;

private:
    zel::CReportObserver* previous_;
};

}  // namespace zel::tool
