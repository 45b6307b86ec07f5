// Keeps the machine from suspending, shutting down or acting on a closed lid
// while a device is out of normal mode: an inhibitor lock of systemd-logind,
// asked for on the system bus. The lock is a file descriptor that logind
// handed out; it holds for as long as the descriptor is open.
//
// logind may refuse part of it (polkit refuses shutdown and the lid switch to
// sessions without a seat); then only sleep is asked for. Where there is no
// system bus or no logind (containers, CI), or everything was refused, the
// update goes on without a lock, and Reason() says so.
#pragma once

#include <string>

namespace zel::tool {

inline constexpr char kInhibitWhat[] = "sleep:shutdown:handle-lid-switch";
inline constexpr char kInhibitWhatSleepOnly[] = "sleep";
inline constexpr char kInhibitWho[] = "zel-fwtool";
inline constexpr char kInhibitWhyPrefix[] = "updating the firmware of ";
inline constexpr char kInhibitMode[] = "block";

class CSleepInhibitor {
public:
    // Holds nothing.
    CSleepInhibitor() = default;
    CSleepInhibitor(CSleepInhibitor&& other) noexcept;
    CSleepInhibitor& operator=(CSleepInhibitor&& other) noexcept;
    CSleepInhibitor(const CSleepInhibitor&) = delete;
    CSleepInhibitor& operator=(const CSleepInhibitor&) = delete;
    ~CSleepInhibitor();

    bool Held() const { return fd_ >= 0; }
    // What the held lock covers: kInhibitWhat, kInhibitWhatSleepOnly, or
    // empty.
    const std::string& What() const { return what_; }
    // Why less than kInhibitWhat is held, in a sentence for --verbose;
    // empty when all of it is.
    const std::string& Reason() const { return reason_; }

    // Gives the lock back to logind at once.
    void Release();

private:
    friend CSleepInhibitor InhibitSleep(const std::string& device);

    int fd_ = -1;
    std::string what_;
    std::string reason_;
};

// Asks logind on the system bus for the lock, on behalf of "zel-fwtool",
// "updating the firmware of DEVICE", mode "block". Never fails: without a
// lock the object holds nothing and tells why.
CSleepInhibitor InhibitSleep(const std::string& device);

}  // namespace zel::tool
