// download --all: every device that can be updated gets a worker process of
// its own (this program again, with --device and --progress=json), all in
// parallel; their progress streams are read as they come, and a summary
// table ends the run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

#include "cli/Commands.h"
#include "cli/DeviceSelection.h"
#include "cli/Interrupt.h"
#include "cli/TerminalProgress.h"
#include "core/Explain.h"
#include "platform/Platform.h"

extern char** environ;

namespace zel::cli {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kPrefix[] = "zel-fwtool: ";

struct Worker {
    std::string port;
    pid_t pid = -1;
    int fd = -1;             // its standard error: the progress stream
    std::string pending;     // an unfinished line
    std::string phase;
    std::string message;     // from its "end" event
    std::string lastText;    // its last line that was not JSON
    int code = -1;
    Clock::time_point start;
    double seconds = 0;
};

std::string SelfPath() {
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string("zel-fwtool");
}

std::string HexOption(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%x", value);
    return text;
}

// The worker's command line: the same configuration and options, one device.
// The file name comes last, after "--", so that a name that begins with "-"
// is a name.
std::vector<std::string> WorkerArguments(const CSession& session, const CliOptions& options, const std::string& port) {
    std::vector<std::string> args{SelfPath(), "--config", session.ConfigDir(), "download",
                                  "--device", port, "--progress=json"};
    if (!options.verify) args.push_back("--no-verify");
    if (!options.skipUnchanged) args.push_back("--no-skip");
    if (options.truncate) args.push_back("--truncate");
    if (!options.bootFile.empty()) args.insert(args.end(), {"--boot", options.bootFile});
    if (options.mask) args.insert(args.end(), {"--mask", HexOption(*options.mask)});
    if (options.flagOffset) args.insert(args.end(), {"--flag-offset", HexOption(*options.flagOffset)});
    args.insert(args.end(), {"--", options.file});
    return args;
}

bool Spawn(Worker& worker, const std::vector<std::string>& args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    int status = posix_spawn(&worker.pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (status != 0) {
        close(fds[0]);
        return false;
    }
    worker.fd = fds[0];
    worker.start = Clock::now();
    return true;
}

// One line of a worker's standard error.
void TakeLine(Worker& worker, const std::string& line, bool shown, std::ostream& err) {
    nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_discarded() || !event.is_object() || !event.contains("event") || !event["event"].is_string()) {
        if (!line.empty()) worker.lastText = line;
        return;
    }
    const std::string kind = event["event"];
    if (kind == "phase" && event.value("phase", "") != worker.phase) {
        worker.phase = event.value("phase", "");
        if (shown) err << worker.port << ": " << worker.phase << "\n" << std::flush;
    } else if (kind == "try" && shown) {
        err << worker.port << ": try " << event.value("number", 0) << " of " << event.value("of", 0) << "\n" << std::flush;
    } else if (kind == "end") {
        worker.message = event.value("message", "");
    }
}

void Drain(Worker& worker, bool shown, std::ostream& err) {
    char buffer[4096];
    ssize_t n = read(worker.fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) {
        if (!worker.pending.empty()) TakeLine(worker, worker.pending, shown, err);
        close(worker.fd);
        worker.fd = -1;
        return;
    }
    worker.pending.append(buffer, static_cast<size_t>(n));
    for (size_t end; (end = worker.pending.find('\n')) != std::string::npos;) {
        TakeLine(worker, worker.pending.substr(0, end), shown, err);
        worker.pending.erase(0, end + 1);
    }
}

void Wait(Worker& worker) {
    int status = 0;
    while (waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
    }
    worker.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    worker.seconds = std::chrono::duration<double>(Clock::now() - worker.start).count();
}

// Reads every worker's stream until all have ended. A stop asked of this
// process (SIGTERM; Ctrl-C reaches the workers from the terminal itself) is
// passed on to them once.
void Follow(std::vector<Worker>& workers, bool shown, std::ostream& err) {
    bool passedOn = false;
    for (;;) {
        std::vector<pollfd> waits;
        std::vector<Worker*> owners;
        for (Worker& worker : workers) {
            if (worker.fd < 0) continue;
            waits.push_back({worker.fd, POLLIN, 0});
            owners.push_back(&worker);
        }
        if (waits.empty()) break;
        if (Interrupted() && !passedOn) {
            for (Worker& worker : workers) kill(worker.pid, SIGTERM);
            passedOn = true;
        }
        if (poll(waits.data(), waits.size(), 200) <= 0) continue;
        for (size_t i = 0; i < waits.size(); ++i)
            if (waits[i].revents != 0) Drain(*owners[i], shown, err);
    }
    for (Worker& worker : workers) Wait(worker);
}

std::string Result(const Worker& worker) {
    if (worker.code == kOk) return "ok";
    if (worker.code == kInterrupted) return "interrupted";
    return "failed";
}

void PrintSummary(const std::vector<Worker>& workers, std::ostream& out) {
    std::vector<std::vector<std::string>> rows{{"DEVICE", "RESULT", "SECONDS", "MESSAGE"}};
    for (const Worker& worker : workers) {
        char seconds[32];
        std::snprintf(seconds, sizeof(seconds), "%.1f", worker.seconds);
        std::string message = worker.message;
        std::string text = worker.lastText;
        if (text.rfind(kPrefix, 0) == 0) text.erase(0, std::string(kPrefix).size());
        // A worker's last explanation starts with its outcome, or adds to it.
        if (worker.code != kOk && !text.empty()) message = text.rfind(message, 0) == 0 ? text : message + ": " + text;
        if (message.empty()) message = "ended with exit status " + std::to_string(worker.code);
        // Workers escape what they print; what reached them otherwise is
        // escaped here.
        rows.push_back({tool::Printable(worker.port), Result(worker), seconds, tool::Printable(message)});
    }
    PrintTable(out, rows);
}

}  // namespace

int RunDownloadAll(CSession& session, const CliOptions& options, std::ostream& out, std::ostream& err) {
    std::vector<Worker> workers;
    for (CZelUsbDevice* device : UpdatableDevices(session.Enumerate())) {
        Worker worker;
        worker.port = platform::ToUtf8(device->GetPortPath());
        workers.push_back(worker);
    }
    if (workers.empty()) {
        err << "zel-fwtool: no device that supports a firmware update over HID was found\n";
        for (const std::string& line : tool::ExplainNoDevice(session.Enumerate())) err << "zel-fwtool: " << line << "\n";
        return kNoDevice;
    }
    // The workers open the devices themselves.
    ReleaseZelUsbDevices();
    const bool shown = !options.quiet && options.progress != ProgressMode::Json && isatty(STDERR_FILENO);
    if (shown) err << "updating " << workers.size() << " devices in parallel\n";
    for (Worker& worker : workers) {
        if (!Spawn(worker, WorkerArguments(session, options, worker.port))) {
            worker.message = "the worker process could not be started";
            worker.code = kUpdateFailed;
        }
    }
    std::vector<Worker> running;
    std::vector<Worker> failedToStart;
    for (Worker& worker : workers) (worker.pid > 0 ? running : failedToStart).push_back(worker);
    Follow(running, shown, err);
    running.insert(running.end(), failedToStart.begin(), failedToStart.end());
    PrintSummary(running, out);
    bool interrupted = false;
    bool failed = false;
    for (const Worker& worker : running) {
        interrupted = interrupted || worker.code == kInterrupted;
        failed = failed || worker.code != kOk;
    }
    if (interrupted || Interrupted()) return kInterrupted;
    return failed ? kUpdateFailed : kOk;
}

}  // namespace zel::cli
