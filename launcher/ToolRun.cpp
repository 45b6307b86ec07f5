#include "ToolRun.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "LaunchPlan.h"
#include "Outcome.h"
#include "platform/Utf8.h"

namespace zel::launcher {

namespace {
constexpr char kNullDevice[] = "/dev/null";

class CFdCloser {
public:
    explicit CFdCloser(int fd) : m_nFd(fd) {}
    ~CFdCloser() { Close(); }
    CFdCloser(const CFdCloser&) = delete;
    CFdCloser& operator=(const CFdCloser&) = delete;
    int Get() const { return m_nFd; }
    void Close() {
        if (m_nFd >= 0) close(m_nFd);
        m_nFd = -1;
    }

private:
    int m_nFd;
};

// The program and its arguments as the bytes the tool receives: a name read
// from a single-byte configuration file stays the bytes it was in the file.
struct ToolCommand {
    std::vector<std::string> words;
    std::vector<char*> argv;

    explicit ToolCommand(const LaunchPlan& plan) {
        words.push_back(platform::EncodeUtf8(plan.program));
        for (const std::wstring& argument : plan.arguments) words.push_back(platform::EncodeUtf8(argument));
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
    }
};

// Runs in the tool's process between fork and exec, so it makes only
// async-signal-safe calls. The tool gets no terminal: its input is empty and
// its messages are dropped, as the launcher reports the outcome from the
// exit status alone. The progress descriptor is kept open across exec under
// its own number, which the tool is told. SIGPIPE is ignored: when the
// launcher ends before the tool (Esc), the tool's next progress line must
// fail as a write, not kill it in the middle of writing the flash. Why exec
// failed goes back through failurePipe, which exec closes when it succeeds.
[[noreturn]] void ExecTool(const ToolCommand& command, int nullFd, int progressFd, int failurePipe) {
    for (int standard : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(nullFd, standard);
    if (progressFd >= 0) fcntl(progressFd, F_SETFD, 0);
    struct sigaction action = {};
    action.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(command.argv[0], command.argv.data());
    const int error = errno;
    ssize_t ignored = write(failurePipe, &error, sizeof(error));
    (void)ignored;
    _exit(127);
}

// Whether the child got as far as exec: the pipe ends without a word when it
// did, and carries exec's error when it did not.
bool ExecSucceeded(int failurePipe) {
    int error = 0;
    for (;;) {
        const ssize_t length = read(failurePipe, &error, sizeof(error));
        if (length < 0 && errno == EINTR) continue;
        return length == 0;
    }
}

// How the started tool ended; an end that cannot be read is never taken
// for success.
ToolEnd WaitForTool(pid_t child, int& exitStatus) {
    int status = 0;
    pid_t ended = 0;
    do {
        ended = waitpid(child, &status, 0);
    } while (ended < 0 && errno == EINTR);
    if (ended != child || !WIFEXITED(status)) return ToolEnd::Crashed;
    exitStatus = WEXITSTATUS(status);
    return ToolEnd::Exited;
}

// Starts the plan's program directly, without a shell, so every argument
// reaches the tool exactly as it stands, and waits for its end without a
// time-out.
ToolEnd RunTool(const LaunchPlan& plan, CFdCloser& progress, int& exitStatus) {
    const ToolCommand command(plan);
    CFdCloser nullDevice(open(kNullDevice, O_RDWR | O_CLOEXEC));
    int failureEnds[2];
    if (nullDevice.Get() < 0 || pipe2(failureEnds, O_CLOEXEC) != 0) return ToolEnd::NotStarted;
    CFdCloser failureRead(failureEnds[0]);
    CFdCloser failureWrite(failureEnds[1]);
    const pid_t child = fork();
    if (child == 0) ExecTool(command, nullDevice.Get(), progress.Get(), failureEnds[1]);
    failureWrite.Close();
    progress.Close();  // the tool has its copy, if it was started at all
    if (child < 0) return ToolEnd::NotStarted;
    if (!ExecSucceeded(failureRead.Get())) {
        WaitForTool(child, exitStatus);
        return ToolEnd::NotStarted;
    }
    return WaitForTool(child, exitStatus);
}
}  // namespace

std::wstring RunFirmwareTool(const std::wstring& programDir, int progressFd) {
    CFdCloser progress(progressFd);
    std::wstring firmware = ReadFirmwareName(programDir);
    if (firmware.empty()) return kIncorrectFirmwareFile;
    int exitStatus = 0;
    const ToolEnd end = RunTool(MakeLaunchPlan(programDir, firmware, progressFd), progress, exitStatus);
    return MessageForToolEnd(end, exitStatus);
}

}  // namespace zel::launcher
