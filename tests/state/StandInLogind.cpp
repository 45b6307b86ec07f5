/*
 * Starts a private dbus-daemon from a system-bus configuration written to a temporary folder,
 * points DBUS_SYSTEM_BUS_ADDRESS at it, and, with withLogind, lets the daemon start
 * python3-dbusmock's logind template the first time a call names org.freedesktop.login1. The
 * constructor waits for the daemon to print its address on a pipe before anything talks to the
 * bus. It then adds a Settle method, so that later listings see every lock descriptor already
 * closed. One sd-bus connection, opened lazily by Bus(), serves every query; the destructor closes
 * it, stops the daemon and restores the previous address variable. Setup problems land in
 * failure_, while failing calls made later become test failures.
 */
#include "state/StandInLogind.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace zel::test {

namespace {

// The interpreter named in the service file's Exec line, given as an absolute path so the daemon
// does not search PATH for it.
constexpr char kPython[] = "/usr/bin/python3";
constexpr char kLogind[] = "org.freedesktop.login1";
constexpr char kLogindObject[] = "/org/freedesktop/login1";
constexpr char kManager[] = "org.freedesktop.login1.Manager";
// python3-dbusmock's control interface (AddMethod, GetMethodCalls), served on the same object as
// the template's Manager.
constexpr char kMockInterface[] = "org.freedesktop.DBus.Mock";
// Where the test's own helper method lives on the stand-in.
constexpr char kTestInterface[] = "org.zel.Test";
constexpr char kAddressVariable[] = "DBUS_SYSTEM_BUS_ADDRESS";

// Runs the stand-in's main loop until nothing is pending: the descriptors
// that closed before this call have been seen (logind drops a lock when
// its descriptor hangs up).
constexpr char kSettleCode[] =
    "from gi.repository import GLib\n"
    "while GLib.MainContext.default().iteration(False):\n"
    "    pass\n";

// dir must end in a slash, because "bus" and "services" are appended to it directly. The
// servicedir line appears only with withLogind, so without it the daemon has no way to start
// org.freedesktop.login1. The policy allows any user to own, send and receive anything, so the
// test process needs no privileges on this bus.
std::string BusConfig(const std::string& dir, bool withLogind) {
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>system</type>\n"
           "  <listen>unix:path=" + dir + "bus</listen>\n"
           "  <auth>EXTERNAL</auth>\n" +
           (withLogind ? "  <servicedir>" + dir + "services</servicedir>\n" : "") +
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n"
           "    <allow own=\"*\"/>\n"
           "    <allow send_destination=\"*\"/>\n"
           "    <allow receive_sender=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

// The activation file: when a call names org.freedesktop.login1, the daemon runs python3 -m
// dbusmock --template logind. It is written even without logind, and then stays unused because its
// folder is absent from the configuration.
std::string LogindService() {
    return std::string("[D-BUS Service]\nName=") + kLogind + "\nExec=" + kPython +
           " -m dbusmock --template logind\n";
}

// Tries each colon-separated entry of PATH in turn, or /usr/bin:/bin when PATH is unset. find's
// npos is clamped to the size to mark the last entry. The loop also runs with start equal to the
// size, so a trailing empty entry is tried as "/program": with "a:" it tries "a/program", then
// "/program". Returns "" when nothing is executable.
std::string FindInPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= dirs.size();) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

// Reads one byte at a time, so nothing past the newline is consumed. It stops at a newline, at end
// of file or on a read error, and the newline is dropped. It blocks until the writer prints or
// every write end is closed.
std::string ReadLine(int fd) {
    std::string line;
    char c = 0;
    while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

// Stops at the first read that fails, so fewer than count strings may come back.
std::vector<std::string> ReadStrings(sd_bus_message* message, int count) {
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) {
        const char* text = nullptr;
        if (sd_bus_message_read(message, "s", &text) < 0) break;
        texts.push_back(text);
    }
    return texts;
}

// Missing texts stay empty strings; texts past the fourth are dropped.
InhibitArgs FirstFour(const std::vector<std::string>& texts) {
    InhibitArgs args;
    for (size_t i = 0; i < args.size() && i < texts.size(); ++i) args[i] = texts[i];
    return args;
}

}  // namespace

bool StandInLogind::DaemonInstalled() { return !FindInPath("dbus-daemon").empty(); }

StandInLogind::StandInLogind(bool withLogind) {
    const std::string dir = dir_.Path();
    // Created in every case, because the service file is written into it even when the bus
    // configuration leaves it out.
    std::filesystem::create_directories(dir + "services");
    dir_.Write("bus.conf", BusConfig(dir, withLogind));
    dir_.Write("services/org.freedesktop.login1.service", LogindService());
    // Must match the listen path in BusConfig.
    address_ = "unix:path=" + dir + "bus";
    // The code under test and the stand-in both find the bus through it.
    if (const char* previous = std::getenv(kAddressVariable)) {
        // hadAddress_ tells an unset variable apart from one set to an empty value, so the
        // destructor can restore either.
        hadAddress_ = true;
        previousAddress_ = previous;
    }
    setenv(kAddressVariable, address_.c_str(), 1);

    int ready[2];
    // Both ends are close-on-exec, so the daemon keeps only the copy made onto descriptor 3. If
    // the daemon exits without printing, that copy closes and ReadLine sees end of file instead of
    // hanging.
    if (pipe2(ready, O_CLOEXEC) != 0) {
        failure_ = "pipe failed";
        return;
    }
    const std::string daemon = FindInPath("dbus-daemon");
    const std::string log = dir + "daemon.log";
    daemon_ = fork();
    if (daemon_ == 0) {
        // The daemon's stdout and stderr go to this log so that a failed start can be quoted in
        // failure_.
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        dup2(ready[1], 3);  // without O_CLOEXEC
        const std::string config = "--config-file=" + dir + "bus.conf";
        // --print-address=3 writes the address to descriptor 3 once the daemon listens. --nofork
        // keeps the daemon in this child, so the destructor's kill and waitpid reach it.
        execl(daemon.c_str(), daemon.c_str(), config.c_str(), "--nofork", "--nopidfile", "--print-address=3",
              static_cast<char*>(nullptr));
        // Reached only when execl fails; _exit skips the exit handlers and test state copied from
        // the parent.
        _exit(127);
    }
    // The parent's write end must be closed before reading, or ReadLine could never see end of
    // file.
    close(ready[1]);
    // The daemon prints its address once it listens; nothing if it fails.
    const std::string printed = ReadLine(ready[0]);
    close(ready[0]);
    // daemon_ < 0 means fork failed; the write end is already closed then, so printed comes back
    // empty at once.
    if (daemon_ < 0 || printed.empty()) {
        const std::vector<uint8_t> told = dir_.Read("daemon.log");
        failure_ = "dbus-daemon did not start: " + std::string(told.begin(), told.end());
        return;
    }
    if (withLogind) AddMockMethod(kTestInterface, "Settle", "", "", kSettleCode);
}

StandInLogind::~StandInLogind() {
    // The connection is closed before the daemon stops, so messages still queued are flushed while
    // the bus can still take them.
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
    // daemon_ is -1 when the constructor returned before fork or fork failed; there is nothing to
    // stop then.
    if (daemon_ > 0) {
        kill(daemon_, SIGTERM);
        waitpid(daemon_, nullptr, 0);
    }
    if (hadAddress_)
        setenv(kAddressVariable, previousAddress_.c_str(), 1);
    else
        unsetenv(kAddressVariable);
}

// Nothing is stored on failure, so the next call tries to connect again and adds another test
// failure. sd_bus_set_bus_client makes the connection greet the daemon as a bus client before it
// is used.
sd_bus* StandInLogind::Bus() {
    if (bus_ != nullptr) return bus_;
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return nullptr;
    if (sd_bus_set_address(bus, address_.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
        sd_bus_unref(bus);
        ADD_FAILURE() << "cannot connect to the test's bus at " << address_;
        return nullptr;
    }
    bus_ = bus;
    return bus_;
}

// Defines or replaces method name on interface of the logind object through dbusmock's AddMethod.
// in and out are D-Bus signatures and code is the Python body. A refusal becomes a test failure,
// not an exception.
void StandInLogind::AddMockMethod(const char* interface, const char* name, const char* in, const char* out,
                                  const std::string& code) {
    sd_bus* bus = Bus();
    if (bus == nullptr) return;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (sd_bus_call_method(bus, kLogind, kLogindObject, kMockInterface, "AddMethod", &error, nullptr, "sssss",
                           interface, name, in, out, code.c_str()) < 0)
        ADD_FAILURE() << "the stand-in logind refused AddMethod " << name << ": " << error.message;
    sd_bus_error_free(&error);
}

// The ssss argument signature and the h reply (a file descriptor) follow logind's own Inhibit.
void StandInLogind::ReplaceInhibit(const std::string& code) { AddMockMethod(kManager, "Inhibit", "ssss", "h", code); }

std::vector<InhibitArgs> StandInLogind::Inhibitors() {
    std::vector<InhibitArgs> locks;
    sd_bus* bus = Bus();
    if (bus == nullptr) return locks;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(bus, kLogind, kLogindObject, kTestInterface, "Settle", &error, nullptr, "") < 0 ||
        sd_bus_call_method(bus, kLogind, kLogindObject, kManager, "ListInhibitors", &error, &reply, "") < 0) {
        ADD_FAILURE() << "cannot list the stand-in's locks: " << error.message;
        sd_bus_error_free(&error);
        return locks;
    }
    sd_bus_message_enter_container(reply, 'a', "(ssssuu)");
    // Each (ssssuu) record yields its four strings; the uid and pid are read only to step past
    // them before leaving the record.
    while (sd_bus_message_enter_container(reply, 'r', "ssssuu") > 0) {
        locks.push_back(FirstFour(ReadStrings(reply, 4)));
        uint32_t uid = 0, pid = 0;
        sd_bus_message_read(reply, "uu", &uid, &pid);
        sd_bus_message_exit_container(reply);
    }
    sd_bus_message_unref(reply);
    return locks;
}

std::vector<InhibitArgs> StandInLogind::InhibitCalls() {
    std::vector<InhibitArgs> calls;
    sd_bus* bus = Bus();
    if (bus == nullptr) return calls;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(bus, kLogind, kLogindObject, kMockInterface, "GetMethodCalls", &error, &reply, "s",
                           "Inhibit") < 0) {
        ADD_FAILURE() << "cannot read the stand-in's calls: " << error.message;
        sd_bus_error_free(&error);
        return calls;
    }
    // GetMethodCalls answers one (tav) record per call: a timestamp, which is read and discarded,
    // and the arguments as variants.
    sd_bus_message_enter_container(reply, 'a', "(tav)");
    while (sd_bus_message_enter_container(reply, 'r', "tav") > 0) {
        uint64_t time = 0;
        sd_bus_message_read(reply, "t", &time);
        std::vector<std::string> args;
        sd_bus_message_enter_container(reply, 'a', "v");
        // Takes variants holding strings and stops at the first variant that does not hold one.
        while (sd_bus_message_enter_container(reply, 'v', "s") > 0) {
            std::vector<std::string> one = ReadStrings(reply, 1);
            args.insert(args.end(), one.begin(), one.end());
            sd_bus_message_exit_container(reply);
        }
        // The first exit leaves the argument array, the second the call's record.
        sd_bus_message_exit_container(reply);
        sd_bus_message_exit_container(reply);
        calls.push_back(FirstFour(args));
    }
    sd_bus_message_unref(reply);
    return calls;
}

}  // namespace zel::test
