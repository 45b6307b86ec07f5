// A system bus of the test's own with a stand-in logind on it: a private
// dbus-daemon whose service folder starts python3-dbusmock's logind template
// the first time something calls org.freedesktop.login1. The daemon holds
// that call until the stand-in has taken the name, so nothing here waits on
// a clock. DBUS_SYSTEM_BUS_ADDRESS points at the bus while the object lives.
#pragma once

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <array>
#include <string>
#include <vector>

#include "tool/TempDir.h"

namespace zel::test {

// what, who, why, mode: the arguments of one Inhibit call, or one lock as
// logind lists it.
using InhibitArgs = std::array<std::string, 4>;

class StandInLogind {
public:
    // withLogind false: the bus has no logind on it.
    explicit StandInLogind(bool withLogind = true);
    // Ends the daemon; the stand-in leaves with its bus.
    ~StandInLogind();
    StandInLogind(const StandInLogind&) = delete;
    StandInLogind& operator=(const StandInLogind&) = delete;

    // Empty when the bus is up; otherwise why not (the daemon's log).
    const std::string& Failure() const { return failure_; }

    // The locks logind holds, once it has seen every descriptor closed so
    // far (the stand-in first handles whatever is pending).
    std::vector<InhibitArgs> Inhibitors();
    // Every Inhibit call the stand-in answered, in order.
    std::vector<InhibitArgs> InhibitCalls();
    // Replaces the stand-in's Inhibit with Python code (python3-dbusmock's
    // AddMethod: `args` holds the arguments, `ret` takes the answer).
    void ReplaceInhibit(const std::string& code);

    // Whether dbus-daemon can be run here.
    static bool DaemonInstalled();

private:
    sd_bus* Bus();
    void AddMockMethod(const char* interface, const char* name, const char* in, const char* out,
                       const std::string& code);

    TempDir dir_;
    pid_t daemon_ = -1;
    std::string address_;
    std::string failure_;
    std::string previousAddress_;
    bool hadAddress_ = false;
    sd_bus* bus_ = nullptr;
};

}  // namespace zel::test
