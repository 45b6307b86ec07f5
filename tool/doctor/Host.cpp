/*
 * Describes the live system for the doctor checks and gives them small readers that do not throw.
 * Each reader turns a missing or unreadable file into nullopt, false or an empty list, so a check
 * can treat absence as a finding. SystemHost sets only the udev folders and the detect tool; the
 * roots keep their defaults and both call pointers stay null.
 */
#include "doctor/Host.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zel::doctor {

namespace fs = std::filesystem;

namespace {

// systemd's list (UDEV_RULES_DIRS), in the order in which a file name wins.
const std::vector<std::string> kUdevRulesDirs = {"/etc/udev/rules.d", "/run/udev/rules.d",
                                                 "/usr/local/lib/udev/rules.d", "/usr/lib/udev/rules.d",
                                                 "/lib/udev/rules.d"};
const std::vector<std::string> kDetectVirtPaths = {"/usr/bin/systemd-detect-virt", "/bin/systemd-detect-virt"};
// Files below the roots are small: sysfs attributes, proc entries, rules.
constexpr size_t kMaxTextBytes = 1 << 20;

}  // namespace

Host SystemHost() {
    Host host;
    host.rulesDirs = kUdevRulesDirs;
    // The first path that exists wins; when neither exists, detectVirt stays empty and
    // virtualisation is judged from the files.
    for (const std::string& path : kDetectVirtPaths) {
        if (Exists(path)) {
            host.detectVirt = path;
            break;
        }
    }
    return host;
}

std::optional<std::string> ReadText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    // /proc files tell no size: read until the end, up to the cap.
    std::string text;
    char chunk[4096];
    // The last read of a file stops short and sets failbit but still reports its gcount, so the
    // final partial chunk is kept; the loop ends on a read that gets nothing.
    while (file.read(chunk, sizeof(chunk)) || file.gcount() > 0) {
        text.append(chunk, static_cast<size_t>(file.gcount()));
        // A file beyond the cap counts as unreadable rather than being cut short.
        if (text.size() > kMaxTextBytes) return std::nullopt;
    }
    if (file.bad()) return std::nullopt;
    return text;
}

std::optional<std::string> ReadLine(const std::string& path) {
    std::optional<std::string> text = ReadText(path);
    if (!text) return std::nullopt;
    // Text without a newline is returned whole, since find then gives npos.
    return text->substr(0, text->find('\n'));
}

bool Exists(const std::string& path) {
    std::error_code error;
    // symlink_status makes a dangling link count as present; any error counts as absent.
    return fs::exists(fs::symlink_status(path, error));
}

std::vector<std::string> FolderNames(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    // A read error stops the listing, and the names read so far are still returned, sorted.
    for (fs::directory_iterator it(folder, error); !error && it != fs::directory_iterator(); it.increment(error))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::string> KeyValue(const std::string& text, const std::string& key) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Matching "key=" keeps a longer key such as "containers" from matching "container"; the
        // first matching line wins.
        if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
    }
    return std::nullopt;
}

}  // namespace zel::doctor
