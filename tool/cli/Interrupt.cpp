#include "cli/Interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace zel::cli {

namespace {

std::atomic<int> g_signals{0};

constexpr int kInterruptedStatus = 130;

// Only async-signal-safe work here: count, and leave on the second signal.
void OnSignal(int) {
    if (g_signals.fetch_add(1) >= 1) _exit(kInterruptedStatus);
}

}  // namespace

void InstallInterruptHandlers() {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    // A write to the terminal that the signal interrupts goes on, so that
    // standard error does not fail for the rest of the run.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A reader of the progress stream that goes away is no reason to stop.
    signal(SIGPIPE, SIG_IGN);
}

bool Interrupted() { return g_signals.load() > 0; }

}  // namespace zel::cli
