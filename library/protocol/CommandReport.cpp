/*
 * Sends requests and data reports and reads answers, while each thread remembers which command it
 * is carrying out, so that failures and traced reports can name it. SendRequest makes its request
 * the current command before sending. SendData and ReadAnswer then count as part of that command.
 * Transfer failures, refusals and bad answers replace the thread's last failure, which
 * GetLastCommandFailure returns; a success leaves it as it was. One process-wide observer, set
 * with SetReportObserver, is shown each report the operating system was asked to move.
 */
#include "protocol/CommandReport.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "ZelHidApi.h"
#include "platform/Platform.h"
#include "protocol/CommandNames.h"
#include "transport/HidDevice.h"

namespace zel::protocol {

namespace {

// Header positions of the flash transfers: address at 2..5, length at 6..9,
// both most significant byte first.
constexpr size_t kFlashAddressPos = 2;
constexpr size_t kFlashLengthPos = 6;
// A request must be at least this long before its flash address and length are read.
constexpr size_t kFlashHeaderEnd = 10;

// The command the calling thread is carrying out.
struct CurrentCommand {
    // Code 0 is in no table entry, so a failure with no current command gets no table name.
    uint8_t code = 0;
    uint32_t address = 0;
    uint32_t length = 0;
};

// Being thread-local keeps commands run on different threads from naming each other in failures.
thread_local CurrentCommand t_current;
thread_local CommandFailure t_lastFailure;
// The observer is read with relaxed loads on each transfer and swapped atomically by
// SetReportObserver.
std::atomic<CReportObserver*> g_observer{nullptr};

uint32_t BigEndian32(const uint8_t* at) {
    return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
}

// Resetting first stops one command's flash address and length from carrying over to the next. A
// request of 1 byte or less leaves code 0.
void BeginCommand(const uint8_t* request, uint32_t length) {
    t_current = {};
    if (length <= 1) return;
    t_current.code = request[1];
    if (IsFlashTransfer(t_current.code) && length >= kFlashHeaderEnd) {
        t_current.address = BigEndian32(request + kFlashAddressPos);
        t_current.length = BigEndian32(request + kFlashLengthPos);
    }
}

// With a null hid the failure has no device path.
CommandFailure FailureOfCurrent(const CHidDevice* hid, CommandFailure::Kind kind) {
    CommandFailure failure;
    failure.kind = kind;
    failure.code = t_current.code;
    const char* name = GetCommandName(failure.code);
    failure.name = name != nullptr ? name : "command 0x" + std::to_string(failure.code);
    failure.flash = IsFlashTransfer(failure.code);
    failure.address = t_current.address;
    failure.length = t_current.length;
    if (hid != nullptr) failure.path = hid->m_strDevicePath;
    return failure;
}

// Errors not listed here are reported as a plain failure.
CommandFailure::Kind KindOfError(int error) {
    switch (error) {
        case EPIPE: return CommandFailure::Kind::Stalled;
        case ETIMEDOUT: return CommandFailure::Kind::TimedOut;
        case ENODEV:
        case ESHUTDOWN:
        case ENOENT: return CommandFailure::Kind::LeftBus;
        default: return CommandFailure::Kind::Failed;
    }
}

// A transfer that failed. One that failed before the operating system was
// asked (the report did not fit) recorded no error: nothing was sent.
void RecordTransferFailure(const CHidDevice* hid, bool answer, bool platformFailed) {
    // The error code is read only when the platform error count rose during the call. Otherwise it
    // stays 0.
    const int error = platformFailed ? GetLastPlatformError().code : 0;
    // A device without a handle left the bus and was not found again.
    const CommandFailure::Kind kind = hid == nullptr    ? CommandFailure::Kind::LeftBus
                                      : platformFailed ? KindOfError(error)
                                                       : CommandFailure::Kind::Failed;
    CommandFailure failure = FailureOfCurrent(hid, kind);
    failure.error = error;
    failure.answer = answer;
    // A new failure replaces the previous one on this thread.
    t_lastFailure = std::move(failure);
}

// The report points at the device's own buffers and path strings; it does not copy them.
void Trace(CReportObserver& observer, const CHidDevice& hid, TracedReport::Way way, const uint8_t* bytes,
           uint32_t length, bool ok, bool data) {
    TracedReport report;
    report.way = way;
    report.bytes = bytes;
    report.length = length;
    report.ok = ok;
    // The platform error is read only for a failed transfer.
    report.error = ok ? 0 : GetLastPlatformError().code;
    report.command = t_current.code;
    report.data = data;
    report.timeMs = platform::Current().GetClock().NowMs();
    report.port = &hid.m_strPortPath;
    report.path = &hid.m_strDevicePath;
    observer.OnReport(report);
}

bool Send(CHidDevice* hid, const uint8_t* report, uint32_t length, bool data) {
    // A report that is refused here is recorded as a failure, sent nowhere and not traced.
    if (!CanSend(hid, length)) {
        RecordTransferFailure(hid, false, false);
        return false;
    }
    // Comparing the count before and after the call tells a failure inside the operating system
    // from one that happened before it was asked.
    const uint64_t errorsBefore = platform::PlatformErrorCount();
    const bool ok = hid->SetOutputReport(report, length);
    const bool platformFailed = !ok && platform::PlatformErrorCount() != errorsBefore;
    if (!ok) RecordTransferFailure(hid, false, platformFailed);
    // A report refused before the operating system was asked never left.
    if (CReportObserver* observer = g_observer.load(std::memory_order_relaxed); observer && (ok || platformFailed))
        Trace(*observer, *hid, TracedReport::Way::Set, hid->m_pOutputReport.get(), hid->m_nOutputReportLength, ok, data);
    return ok;
}

}  // namespace

bool CanSend(const CHidDevice* hid, uint32_t requestLength) {
    return hid != nullptr && hid->m_nOutputReportLength >= requestLength;
}

bool SendRequest(CHidDevice* hid, const uint8_t* request, uint32_t requestLength) {
    // The command becomes current before sending, so even a request refused by CanSend is named in
    // its failure.
    BeginCommand(request, requestLength);
    return Send(hid, request, requestLength, false);
}

// Data reports leave the current command, address and length as they were.
bool SendData(CHidDevice* hid, const uint8_t* report, uint32_t reportLength) {
    return Send(hid, report, reportLength, true);
}

bool ReadAnswer(CHidDevice* hid, uint8_t* answer, uint32_t answerLength) {
    // A null hid is recorded as having left the bus, because RecordTransferFailure treats a
    // missing handle that way.
    if (hid == nullptr) {
        RecordTransferFailure(hid, true, false);
        return false;
    }
    // Zeroing first makes any bytes the device does not fill read as 0, and byte 0 carries the
    // report ID for the read.
    std::memset(answer, 0, answerLength);
    answer[0] = kReportId;
    const uint64_t errorsBefore = platform::PlatformErrorCount();
    const bool ok = hid->GetInputReport(answer, answerLength);
    const bool platformFailed = !ok && platform::PlatformErrorCount() != errorsBefore;
    if (!ok) RecordTransferFailure(hid, true, platformFailed);
    if (CReportObserver* observer = g_observer.load(std::memory_order_relaxed); observer && (ok || platformFailed)) {
        // Upload answers are traced as data, matching the data flag on download and program
        // chunks.
        const bool data = t_current.code == kCmdFlashUpload;
        Trace(*observer, *hid, TracedReport::Way::Get, hid->m_pInputReport.get(), hid->m_nInputReportLength, ok, data);
    }
    return ok;
}

void RecordRefusal(CHidDevice* hid, uint8_t status) {
    CommandFailure failure = FailureOfCurrent(hid, CommandFailure::Kind::Refused);
    failure.status = status;
    failure.answer = true;
    t_lastFailure = std::move(failure);
}

void RecordBadAnswer(CHidDevice* hid, uint8_t code, const std::string& detail) {
    // A nonzero code replaces the current command and drops its address and length. Code 0 keeps
    // the current one.
    if (code != 0) t_current = {code, 0, 0};
    CommandFailure failure = FailureOfCurrent(hid, CommandFailure::Kind::BadAnswer);
    failure.detail = detail;
    failure.answer = true;
    t_lastFailure = std::move(failure);
}

}  // namespace zel::protocol

zel::CommandFailure zel::GetLastCommandFailure() { return protocol::t_lastFailure; }

void zel::ClearLastCommandFailure() { protocol::t_lastFailure = {}; }

// Returns the observer that was set before, so a caller can put it back later.
zel::CReportObserver* zel::SetReportObserver(CReportObserver* observer) { return protocol::g_observer.exchange(observer); }
