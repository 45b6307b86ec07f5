#include "core/ReportTrace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "core/UtcTime.h"
#include "platform/Platform.h"

namespace zel::tool {

namespace {

constexpr uint64_t kMsPerSecond = 1000;

std::string Seconds(uint64_t ms) {
    char text[32];
    std::snprintf(text, sizeof(text), "%llu.%03llu", static_cast<unsigned long long>(ms / kMsPerSecond),
                  static_cast<unsigned long long>(ms % kMsPerSecond));
    return text;
}

std::string Bytes(const uint8_t* bytes, size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 3);
    for (size_t i = 0; i < length; ++i) {
        if (i > 0) text += ' ';
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
    }
    return text;
}

std::string Failure(int error) {
    if (error == 0) return " FAILED";
    const char* name = strerrorname_np(error);
    return std::string(" FAILED ") + (name != nullptr ? name : std::to_string(error)) + " (" + std::strerror(error) +
           ")";
}

constexpr char kHeaderStart[] = "# ";
constexpr char kHeaderMark[] = " report trace, process ";

// Regular files, FIFOs and sockets take a trace; device nodes never.
bool IsTraceKind(mode_t mode) { return S_ISREG(mode) || S_ISFIFO(mode) || S_ISSOCK(mode); }

// A file is added to only when it is empty or an earlier trace: a name
// given by mistake (the image, a boot file, the configuration) must never
// get lines added. Pipes are written as they are.
bool MayAddTo(int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0 || !IsTraceKind(info.st_mode)) return false;
    if (!S_ISREG(info.st_mode) || info.st_size == 0) return true;
    // The file as opened, read through a descriptor of its own.
    const int reader = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    if (reader < 0) return false;
    char head[128] = {};
    const ssize_t n = pread(reader, head, sizeof(head) - 1, 0);
    close(reader);
    if (n <= 0) return false;
    const std::string line(head, static_cast<size_t>(n));
    return line.rfind(kHeaderStart, 0) == 0 && line.find(kHeaderMark) < line.find('\n');
}

}  // namespace

std::string TraceLine(const zel::TracedReport& report, uint64_t firstMs) {
    const std::wstring* where = report.port != nullptr && !report.port->empty() ? report.port : report.path;
    std::string line = Seconds(report.timeMs >= firstMs ? report.timeMs - firstMs : 0) + " " +
                       (where != nullptr && !where->empty() ? platform::ToUtf8(*where) : std::string("-")) + " " +
                       zel::DescribeReport(report);
    if (!report.ok) line += Failure(report.error);
    return line + " | " + Bytes(report.bytes, report.bytes != nullptr ? report.length : 0) + "\n";
}

std::unique_ptr<CReportTrace> CReportTrace::Open(const std::string& path, const std::string& program,
                                                 std::string& error) {
    // A device node is never opened: writing text to one could send it to a
    // device (a hidraw node of another maker's) or onto a disk.
    struct stat named {};
    if (stat(path.c_str(), &named) == 0 && !IsTraceKind(named.st_mode)) {
        error = "it is not a regular file or a pipe";
        return nullptr;
    }
    // Not blocking: a FIFO without a reader is refused instead of waited for.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) {
        error = errno == ENXIO ? "it is a FIFO that nothing reads" : std::strerror(errno);
        return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (!MayAddTo(fd)) {
        close(fd);
        error = "it exists and is not a trace (a trace is only added to a new file or an earlier trace)";
        return nullptr;
    }
    std::unique_ptr<CReportTrace> trace(new CReportTrace(fd));
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    trace->Write(kHeaderStart + program + kHeaderMark + std::to_string(getpid()) + ", " +
                 FormatUtc(now, kUtcTimeFormat) + "\n");
    return trace;
}

CReportTrace::~CReportTrace() { close(fd_); }

void CReportTrace::OnReport(const zel::TracedReport& report) {
    if (!started_) {
        started_ = true;
        firstMs_ = report.timeMs;
    }
    Write(TraceLine(report, firstMs_));
}

// One write per line, straight to the file: nothing waits in a buffer when
// the process ends, and lines of processes that share the file stay whole.
void CReportTrace::Write(const std::string& line) {
    for (size_t done = 0; done < line.size();) {
        const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace zel::tool
