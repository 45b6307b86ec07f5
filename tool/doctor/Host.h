// Where the checks of `zel-fwtool doctor` look at the system. Every file,
// folder and node they read or open lies below one of these roots, so that
// tests run each check against fabricated trees.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/linux/HidrawSyscalls.h"
#include "platform/linux/UeventWatch.h"

namespace zel::doctor {

struct Host {
    std::string sysRoot = "/sys";
    std::string devRoot = "/dev";
    std::string procRoot = "/proc";
    std::string runRoot = "/run";
    // The folders udev reads its rules from; of files with the same name
    // the one in the earliest folder is read.
    std::vector<std::string> rulesDirs;
    // systemd-detect-virt; empty when it is not there (then /proc and /sys
    // tell about virtualisation).
    std::string detectVirt;
    // How nodes are opened, and where change messages come from.
    platform::HidrawSyscalls* syscalls = nullptr;
    platform::UeventSource* uevents = nullptr;
};

// The running system: the real roots, udev's folders, the system's
// systemd-detect-virt, hidraw calls and uevent socket.
Host SystemHost();

// Small readers below the roots. None throws; an unreadable file is nullopt.
std::optional<std::string> ReadText(const std::string& path);
// The first line, without its line end.
std::optional<std::string> ReadLine(const std::string& path);
bool Exists(const std::string& path);
// The names in a folder, sorted; empty when it cannot be read.
std::vector<std::string> FolderNames(const std::string& folder);
// The value of KEY in KEY=VALUE lines.
std::optional<std::string> KeyValue(const std::string& text, const std::string& key);

}  // namespace zel::doctor
