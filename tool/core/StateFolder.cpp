/*
 * Works out where the tool keeps its state from one snapshot of the environment.
 * CurrentStateEnvironment reads XDG_STATE_HOME, HOME (falling back to the password database) and
 * whether the effective user is root, and the other functions depend only on that snapshot.
 * WritingStateFolder chooses one folder, ReadingStateFolders lists it first followed by the other
 * candidates, and MakeStateFolder creates a chosen folder with a mode that follows its shared
 * flag.
 */
#include "core/StateFolder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace zel::tool {

namespace {

constexpr char kUserStateBelowHome[] = "/.local/state/";
constexpr size_t kMaxNamePart = 64;

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string HomeOfUser() {
    const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the limit is indeterminate, and then a 16384-byte buffer is used. A
    // failed lookup or a missing entry gives an empty home, which UserFolder treats as no folder.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return "";
    return found->pw_dir != nullptr ? found->pw_dir : "";
}

bool IsAbsolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

std::string InFolder(std::string base, const std::string& below) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    // Trailing slashes are dropped first, so "/home/u/" and "/home/u" both give
    // "/home/u/.local/state/zel-fwtool/".
    return base + below + kStateFolderName + "/";
}

// The user's folder: below XDG_STATE_HOME, else below the home folder.
StateFolder UserFolder(const StateEnvironment& environment) {
    if (IsAbsolute(environment.xdgStateHome)) return {InFolder(environment.xdgStateHome, "/"), false};
    if (IsAbsolute(environment.home)) return {InFolder(environment.home, kUserStateBelowHome), false};
    // When neither path is absolute the path is empty: ReadingStateFolders skips it and
    // MakeStateFolder reports it as an error.
    return {};
}

}  // namespace

StateEnvironment CurrentStateEnvironment() {
    StateEnvironment environment;
    environment.xdgStateHome = Environment("XDG_STATE_HOME");
    environment.home = Environment("HOME");
    if (environment.home.empty()) environment.home = HomeOfUser();
    environment.root = geteuid() == 0;
    return environment;
}

StateFolder WritingStateFolder(const StateEnvironment& environment) {
    if (environment.root && !IsAbsolute(environment.xdgStateHome)) return {kSystemStateFolder, true};
    return UserFolder(environment);
}

std::vector<StateFolder> ReadingStateFolders(const StateEnvironment& environment) {
    std::vector<StateFolder> folders;
    for (const StateFolder& folder :
         {WritingStateFolder(environment), UserFolder(environment), StateFolder{kSystemStateFolder, true}}) {
        if (folder.path.empty()) continue;
        bool listed = false;
        // Duplicates are found by path alone. For root without XDG_STATE_HOME the writing folder
        // is already the system folder, so the third candidate is dropped and the list becomes
        // system, then user.
        for (const StateFolder& earlier : folders) listed = listed || earlier.path == folder.path;
        if (!listed) folders.push_back(folder);
    }
    return folders;
}

std::string FileNamePart(const std::string& text) {
    std::string part;
    // The 64-byte cap is applied before mapping, so the result never exceeds 64 bytes.
    for (const char c : text.substr(0, kMaxNamePart)) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '+' || c == '_' || c == '-';
        part.push_back(kept ? c : '_');
    }
    // No hidden file, no "." or "..".
    if (part.empty() || part.front() == '.') part = part.empty() ? "_" : "_" + part.substr(1);
    return part;
}

FileResult MakeStateFolder(const StateFolder& folder) {
    if (folder.path.empty())
        return {"no folder for the tool's state: neither XDG_STATE_HOME nor a home folder is set"};
    // Shared folders get 0755 and any other folder 0700.
    return MakeFolder(folder.path, folder.shared ? 0755 : 0700);
}

}  // namespace zel::tool
