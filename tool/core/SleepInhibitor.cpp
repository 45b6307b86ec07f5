/*
 * Asks logind over the system D-Bus for an inhibitor lock, which lasts as long as the descriptor
 * logind hands back stays open. The kInhibitWhat lock is asked for first. If a running logind
 * refuses it, kInhibitWhatSleepOnly is tried, and reason_ records a partial or missing lock.
 * CSleepInhibitor owns that descriptor: moves hand it over and leave -1 behind, and Release or the
 * destructor closes it.
 */
#include "core/SleepInhibitor.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace zel::tool {

namespace {

constexpr char kLogindService[] = "org.freedesktop.login1";
constexpr char kLogindObject[] = "/org/freedesktop/login1";
constexpr char kLogindManager[] = "org.freedesktop.login1.Manager";
constexpr char kInhibitMethod[] = "Inhibit";
constexpr char kGoingOn[] = "; the machine may sleep or shut down during the update";

// Flushes, closes and drops the bus, so every return of InhibitSleep ends the connection. The lock
// survives this because its descriptor is a copy.
struct BusCloser {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;

// What came back from one Inhibit call.
struct Answer {
    int fd = -1;           // the lock, owned by the caller
    std::string refusal;   // why there is none
    bool noLogind = false; // nobody serves logind's name on the bus
};

Answer AskInhibit(sd_bus* bus, const char* what, const std::string& why) {
    Answer answer;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // Four string arguments; on failure, result is a negative errno.
    const int result = sd_bus_call_method(bus, kLogindService, kLogindObject, kLogindManager, kInhibitMethod, &error,
                                          &reply, "ssss", what, kInhibitWho, why.c_str(), kInhibitMode);
    if (result < 0) {
        // When error carries no message, the errno text is used instead.
        answer.refusal = error.message != nullptr ? error.message : std::strerror(-result);
        // Either name means no process owns logind's bus name, so a second request could not
        // succeed either.
        answer.noLogind = sd_bus_error_has_names(&error, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
        sd_bus_error_free(&error);
        return answer;
    }
    // The descriptor belongs to the reply; the lock needs a copy of its own.
    int fd = -1;
    // "h" reads a Unix descriptor owned by the reply, which the unref below closes.
    // F_DUPFD_CLOEXEC with 3 gives a copy numbered 3 or above, never standard input, output or
    // error, and not kept across exec.
    const int read = sd_bus_message_read(reply, "h", &fd);
    if (read < 0)
        answer.refusal = std::string("logind's answer holds no descriptor: ") + std::strerror(-read);
    else if ((answer.fd = fcntl(fd, F_DUPFD_CLOEXEC, 3)) < 0)
        answer.refusal = std::string("cannot keep logind's descriptor: ") + std::strerror(errno);
    sd_bus_message_unref(reply);
    return answer;
}

std::string Quoted(const char* text) { return std::string("\"") + text + "\""; }

}  // namespace

CSleepInhibitor::CSleepInhibitor(CSleepInhibitor&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), what_(std::move(other.what_)), reason_(std::move(other.reason_)) {}

CSleepInhibitor& CSleepInhibitor::operator=(CSleepInhibitor&& other) noexcept {
    if (this != &other) {
        // The lock this object already held is closed before it is replaced.
        Release();
        fd_ = std::exchange(other.fd_, -1);
        what_ = std::move(other.what_);
        reason_ = std::move(other.reason_);
    }
    return *this;
}

CSleepInhibitor::~CSleepInhibitor() { Release(); }

void CSleepInhibitor::Release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    // reason_ stays as it was.
    what_.clear();
}

CSleepInhibitor InhibitSleep(const std::string& device) {
    // An inhibitor is always returned; fd_ stays -1 when no lock was had, and reason_ then says
    // why.
    CSleepInhibitor inhibitor;
    sd_bus* opened = nullptr;
    // DBUS_SYSTEM_BUS_ADDRESS, when set, names the bus, as for every client.
    if (const int result = sd_bus_open_system(&opened); result < 0) {
        inhibitor.reason_ = std::string("no sleep inhibitor: the system bus cannot be reached (") +
                            std::strerror(-result) + ")" + kGoingOn;
        return inhibitor;
    }
    Bus bus(opened);
    const std::string why = kInhibitWhyPrefix + device;
    Answer whole = AskInhibit(bus.get(), kInhibitWhat, why);
    if (whole.fd >= 0) {
        inhibitor.fd_ = whole.fd;
        inhibitor.what_ = kInhibitWhat;
        return inhibitor;
    }
    // Without logind, the sleep-only request is not made.
    if (whole.noLogind) {
        inhibitor.reason_ = "no sleep inhibitor: logind is not on the system bus (" + whole.refusal + ")" + kGoingOn;
        return inhibitor;
    }
    Answer sleepOnly = AskInhibit(bus.get(), kInhibitWhatSleepOnly, why);
    if (sleepOnly.fd >= 0) {
        inhibitor.fd_ = sleepOnly.fd;
        inhibitor.what_ = kInhibitWhatSleepOnly;
        inhibitor.reason_ = "logind refused the inhibitor lock " + Quoted(kInhibitWhat) + " (" + whole.refusal +
                            "), so only sleep is held off; shutdown and the lid switch are not";
        return inhibitor;
    }
    // Both refusals are quoted, so the user sees each lock's own reason.
    inhibitor.reason_ = "no sleep inhibitor: logind refused " + Quoted(kInhibitWhat) + " (" + whole.refusal +
                        ") and " + Quoted(kInhibitWhatSleepOnly) + " (" + sleepOnly.refusal + ")" + kGoingOn;
    return inhibitor;
}

}  // namespace zel::tool
