#include "ProgressPipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zel::launcher {

namespace {
// Reads per wake-up at most, so that a tool that writes without pause cannot
// keep the window from being drawn; at the end, enough for a whole pipe
// however large, and still a bound when a leftover process keeps writing.
constexpr int kReadsPerWakeUp = 16;
constexpr int kReadsAtEnd = 1024;
constexpr size_t kChunk = 4096;
}  // namespace

CProgressPipe::CProgressPipe(QObject* parent) : QObject(parent) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    m_nReadFd = ends[0];
    m_nWriteFd = ends[1];
    // The tool's standard descriptors are set up after the pipe is handed
    // over: its end must not be one of them, even when the launcher was
    // started with some closed.
    if (m_nWriteFd <= STDERR_FILENO) {
        int moved = fcntl(m_nWriteFd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(m_nWriteFd);
        m_nWriteFd = moved;
    }
    // Only the read end waits for nothing; the tool's end stays blocking.
    fcntl(m_nReadFd, F_SETFL, fcntl(m_nReadFd, F_GETFL) | O_NONBLOCK);
    m_pNotifier = new QSocketNotifier(m_nReadFd, QSocketNotifier::Read, this);
    connect(m_pNotifier, &QSocketNotifier::activated, this, [this] { Read(kReadsPerWakeUp); });
}

CProgressPipe::~CProgressPipe() {
    CloseReadEnd();
    if (m_nWriteFd >= 0) close(m_nWriteFd);
}

int CProgressPipe::TakeWriteEnd() {
    int fd = m_nWriteFd;
    m_nWriteFd = -1;
    return fd;
}

void CProgressPipe::Finish() {
    Read(kReadsAtEnd);
    CloseReadEnd();
}

void CProgressPipe::Read(int maxReads) {
    char buffer[kChunk];
    for (int i = 0; i < maxReads && m_nReadFd >= 0; ++i) {
        ssize_t count = read(m_nReadFd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (count <= 0) {
            CloseReadEnd();  // the end of the stream, or a pipe that broke
            return;
        }
        for (const QByteArray& line : m_lines.Append(buffer, static_cast<size_t>(count))) {
            if (std::optional<ProgressEvent> event = ParseProgressLine(line)) emit EventArrived(*event);
        }
    }
}

void CProgressPipe::CloseReadEnd() {
    if (m_nReadFd < 0) return;
    // This may run inside the notifier's own signal.
    m_pNotifier->setEnabled(false);
    m_pNotifier->deleteLater();
    m_pNotifier = nullptr;
    close(m_nReadFd);
    m_nReadFd = -1;
}

}  // namespace zel::launcher
