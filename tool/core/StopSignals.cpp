#include "core/StopSignals.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

#include "core/PlantedFault.h"

namespace zel::tool {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, Planted(Plant::HangUpEndsTheProcess) ? SIGTERM : SIGHUP};

// Everything the handler reads is a lock-free atomic: it may run between any
// two instructions of the program.
std::atomic<int> g_signals{0};
std::atomic<int> g_immediateStatus{1};
std::array<std::atomic<pid_t>, kMaxForwarded> g_forwarded{};
std::atomic<int> g_forwardedCount{0};
std::atomic<const char*> g_removeOnExit{nullptr};

void PassOn() {
    const int count = g_forwardedCount.load();
    for (int i = 0; i < count; ++i) {
        const pid_t pid = g_forwarded[static_cast<size_t>(i)].load();
        if (pid > 0) kill(pid, SIGTERM);
    }
}

// Only async-signal-safe work here: count, pass on, and leave on the second.
void OnStopSignal(int) {
    const int saved = errno;
    const int count = g_signals.fetch_add(1) + 1;
    PassOn();
    if (count >= 2) {
        if (const char* path = g_removeOnExit.load()) unlink(path);
        _exit(g_immediateStatus.load());
    }
    errno = saved;
}

sigset_t StopSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kStopSignals) sigaddset(&set, signal);
    return set;
}

}  // namespace

void InstallStopSignals(int immediateStatus) {
    g_immediateStatus.store(immediateStatus);
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    // A write to the terminal that the signal interrupts goes on, so that
    // standard error does not fail for the rest of the run.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : kStopSignals) sigaction(signal, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void SetImmediateExitStatus(int status) { g_immediateStatus.store(status); }

bool StopRequested() { return g_signals.load() > 0; }

void ForwardStopsTo(pid_t pid) {
    // With the signals held back, a request is either seen here or passed on
    // by the handler, never both: the process gets it exactly once.
    const sigset_t set = StopSignalSet();
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &set, &previous);
    const int index = g_forwardedCount.load();
    if (index < kMaxForwarded) {
        g_forwarded[static_cast<size_t>(index)].store(pid);
        g_forwardedCount.store(index + 1);
        if (StopRequested()) kill(pid, SIGTERM);
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

void RemoveOnImmediateExit(const char* path) { g_removeOnExit.store(path); }

bool CStopOnSignal::OnEvent(const ToolEvent& event) {
    if (shown_ != nullptr) shown_->OnEvent(event);
    return !StopRequested();
}

}  // namespace zel::tool
