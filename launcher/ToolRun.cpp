#include "ToolRun.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QProcess>
#include <QStringList>

#include "LaunchPlan.h"
#include "Outcome.h"

namespace zel::launcher {

namespace {
constexpr int kNoTimeout = -1;

class CFdCloser {
public:
    explicit CFdCloser(int fd) : m_nFd(fd) {}
    ~CFdCloser() { Close(); }
    CFdCloser(const CFdCloser&) = delete;
    CFdCloser& operator=(const CFdCloser&) = delete;
    void Close() {
        if (m_nFd >= 0) close(m_nFd);
        m_nFd = -1;
    }

private:
    int m_nFd;
};

// Runs in the tool's process between fork and exec, so it makes only
// async-signal-safe calls. The progress descriptor is kept open across exec
// under its own number, which the tool is told. SIGPIPE is ignored: when
// the launcher ends before the tool (Esc), the tool's next progress line
// must fail as a write, not kill it in the middle of writing the flash.
void HandOverProgressFd(int fd) {
    fcntl(fd, F_SETFD, 0);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);
}

// Starts the plan's program directly, without a shell, so every argument
// reaches the tool exactly as it stands. The tool gets no terminal: its
// input is empty and its messages are dropped, as the launcher reports the
// outcome from the exit status alone.
void StartTool(QProcess& process, const LaunchPlan& plan, int progressFd) {
    QStringList arguments;
    for (const std::wstring& argument : plan.arguments) arguments << QString::fromStdWString(argument);
    process.setProgram(QString::fromStdWString(plan.program));
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    if (progressFd >= 0) process.setChildProcessModifier([progressFd] { HandOverProgressFd(progressFd); });
    process.start();
}

// How the started tool ended; an end that cannot be read is never taken
// for success.
ToolEnd WaitForTool(QProcess& process) {
    if (!process.waitForFinished(kNoTimeout) || process.exitStatus() != QProcess::NormalExit)
        return ToolEnd::Crashed;
    return ToolEnd::Exited;
}
}  // namespace

std::wstring RunFirmwareTool(const std::wstring& programDir, int progressFd) {
    CFdCloser progress(progressFd);
    std::wstring firmware = ReadFirmwareName(programDir);
    if (firmware.empty()) return kIncorrectFirmwareFile;
    QProcess process;
    StartTool(process, MakeLaunchPlan(programDir, firmware, progressFd), progressFd);
    progress.Close();  // the tool has its copy, if it was started at all
    if (!process.waitForStarted(kNoTimeout)) return MessageForToolEnd(ToolEnd::NotStarted, 0);
    ToolEnd end = WaitForTool(process);
    return MessageForToolEnd(end, process.exitCode());
}

}  // namespace zel::launcher
