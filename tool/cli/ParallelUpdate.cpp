// download --all: every device that can be updated gets a worker process of
// its own (this program again, with --device PORT and --progress=json), all
// in parallel; their progress streams are read as they come, and a summary
// table ends the run. The workers run in a process group of their own, so
// that a Ctrl-C at the terminal reaches only this process, which passes one
// stop request on to each; a second Ctrl-C ends them all at once.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

#include "cli/Commands.h"
#include "cli/DeviceSelection.h"
#include "cli/TerminalProgress.h"
#include "core/Explain.h"
#include "core/StopSignals.h"
#include "core/TransferResult.h"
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
    int out = -1;            // its standard output, a file of its own: its JSON result
    std::string result;      // what it printed there
    std::string pending;     // an unfinished line
    std::string phase;
    std::string message;     // from its "end" event
    std::string lastText;    // its last message, or line that was not JSON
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
    if (options.dryRun) args.push_back(options.dryRunNoSwitch ? "--dry-run=no-switch" : "--dry-run");
    if (options.json) args.push_back("--json");
    // Every worker adds its reports to the same trace, a line at a time.
    if (!options.traceFile.empty()) args.insert(args.begin() + 1, {"--trace", options.traceFile});
    args.insert(args.end(), {"--", options.file});
    return args;
}

bool Spawn(Worker& worker, const std::vector<std::string>& args, bool keepOutput) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    // The result is read once the worker has ended, so a file and not a
    // pipe: the worker never waits for this process to read it.
    if (keepOutput) worker.out = memfd_create("zel-fwtool-worker", MFD_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    if (worker.out >= 0) {
        posix_spawn_file_actions_adddup2(&actions, worker.out, STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    // A process group of its own: the terminal's signals are not its own.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    int status = posix_spawn(&worker.pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (status != 0) {
        close(fds[0]);
        if (worker.out >= 0) close(worker.out);
        worker.out = -1;
        return false;
    }
    tool::ForwardStopsTo(worker.pid);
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
    } else if (kind == "message") {
        const std::string text = event.value("text", "");
        if (!text.empty()) worker.lastText = text;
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

void ReadResult(Worker& worker) {
    if (worker.out < 0) return;
    char buffer[4096];
    for (off_t at = 0;;) {
        ssize_t n = pread(worker.out, buffer, sizeof(buffer), at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        worker.result.append(buffer, static_cast<size_t>(n));
        at += n;
    }
    close(worker.out);
    worker.out = -1;
}

void Wait(Worker& worker) {
    int status = 0;
    while (waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
    }
    ReadResult(worker);
    worker.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    worker.seconds = std::chrono::duration<double>(Clock::now() - worker.start).count();
}

// Reads every worker's stream until all have ended. The stop requests that
// this process gets are passed on to the workers as they come.
void Follow(std::vector<Worker>& workers, bool shown, std::ostream& err) {
    for (bool told = false;;) {
        if (tool::StopRequested() && !told) {
            err << "zel-fwtool: stopping: each device stops at its next safe point; a second Ctrl-C ends at once\n"
                << std::flush;
            told = true;
        }
        std::vector<pollfd> waits;
        std::vector<Worker*> owners;
        for (Worker& worker : workers) {
            if (worker.fd < 0) continue;
            waits.push_back({worker.fd, POLLIN, 0});
            owners.push_back(&worker);
        }
        if (waits.empty()) break;
        if (poll(waits.data(), waits.size(), 200) <= 0) continue;
        for (size_t i = 0; i < waits.size(); ++i)
            if (waits[i].revents != 0) Drain(*owners[i], shown, err);
    }
    for (Worker& worker : workers) Wait(worker);
}

std::string Result(const Worker& worker) {
    if (worker.code == kOk) return "ok";
    if (worker.code == kInterrupted) return "interrupted";
    if (worker.code == kBusy) return "busy";
    return "failed";
}

// A device that another process is using gets no worker, only a row.
Worker BusyRow(const zel::BusyDevice& held) {
    Worker row;
    row.port = platform::ToUtf8(held.portPath);
    row.code = kBusy;
    row.message = (held.holder > 0 ? "process " + std::to_string(held.holder) : "another process") + " is using it";
    return row;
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

// A device that has no result of its own worker: busy, or its worker did
// not start or printed none.
tool::DeviceResult RowResult(const Worker& worker) {
    tool::DeviceResult row;
    row.port = worker.port;
    row.exitCode = worker.code;
    row.outcome = worker.code == kBusy ? tool::DeviceOutcome::Busy
                  : worker.code == kInterrupted ? tool::DeviceOutcome::Interrupted
                                                : tool::DeviceOutcome::Failed;
    row.message = worker.message.empty() ? "ended with exit status " + std::to_string(worker.code) : worker.message;
    row.hint = worker.code == kOk ? std::string() : worker.lastText;
    return row;
}

// One result for all devices: each worker's device as it told it.
void PrintAllResult(const CSession& session, const CliOptions& options, const std::vector<Worker>& workers, int code,
                    std::ostream& out) {
    tool::CTransferResult result("download", session.Simulated());
    if (options.dryRun) result.SetDryRun(options.dryRunNoSwitch ? tool::DryRun::NoSwitch : tool::DryRun::Full);
    result.SetImage(options.file, tool::IdentifyImageFile(platform::FromUtf8Lossless(options.file)));
    for (const Worker& worker : workers)
        if (!result.AddFrom(worker.result)) result.Add(RowResult(worker));
    PrintResult(out, result, code);
}

}  // namespace

int RunDownloadAll(CSession& session, const CliOptions& options, std::ostream& out, std::ostream& err) {
    std::vector<Worker> workers;
    for (CZelUsbDevice* device : UpdatableDevices(session.Enumerate())) {
        Worker worker;
        worker.port = platform::ToUtf8(device->GetPortPath());
        workers.push_back(worker);
    }
    std::vector<Worker> busy;
    for (const zel::BusyDevice& held : zel::GetBusyDevices()) busy.push_back(BusyRow(held));
    if (workers.empty() && busy.empty()) {
        err << "zel-fwtool: no device that supports a firmware update over HID was found\n";
        for (const std::string& line : tool::ExplainNoDevice(session.Enumerate())) err << "zel-fwtool: " << line << "\n";
        return kNoDevice;
    }
    // The workers open the devices themselves.
    ReleaseZelUsbDevices();
    const bool shown = !options.quiet && options.progress != ProgressMode::Json && isatty(STDERR_FILENO);
    if (shown && !workers.empty()) err << "updating " << workers.size() << " devices in parallel\n";
    for (Worker& worker : workers) {
        if (!Spawn(worker, WorkerArguments(session, options, worker.port), options.json)) {
            worker.message = "the worker process could not be started";
            worker.code = kUpdateFailed;
        }
    }
    std::vector<Worker> running;
    std::vector<Worker> failedToStart;
    for (Worker& worker : workers) (worker.pid > 0 ? running : failedToStart).push_back(worker);
    Follow(running, shown, err);
    running.insert(running.end(), failedToStart.begin(), failedToStart.end());
    running.insert(running.end(), busy.begin(), busy.end());
    if (!options.json) PrintSummary(running, out);
    bool interrupted = false;
    bool failed = false;
    for (const Worker& worker : running) {
        interrupted = interrupted || worker.code == kInterrupted;
        failed = failed || (worker.code != kOk && worker.code != kBusy);
    }
    int code = busy.empty() ? kOk : kBusy;
    if (failed) code = kUpdateFailed;
    if (interrupted || tool::StopRequested()) {
        err << "zel-fwtool: download interrupted; " << tool::kHowToFinishAfterStop << "\n";
        code = kInterrupted;
    }
    if (options.json) PrintAllResult(session, options, running, code, out);
    return code;
}

}  // namespace zel::cli
