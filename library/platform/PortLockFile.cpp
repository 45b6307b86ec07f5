#include "platform/PortLockFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

namespace zel::platform {

namespace {

constexpr mode_t kLockFileMode = 0666;
constexpr mode_t kSharedFolderMode = 01777;
constexpr mode_t kPrivateFolderMode = 0700;
constexpr size_t kHolderTextLength = 32;

class FileLock : public PortLock {
public:
    explicit FileLock(int fd) : fd_(fd) {}
    ~FileLock() override { close(fd_); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

// The locks this process holds, by file: a second device object on the same
// port shares the first one's (flock would refuse a second open of the file).
std::mutex g_mutex;
std::map<std::string, std::weak_ptr<PortLock>> g_held;

// Opens the file without O_CREAT first: in a sticky folder that everyone may
// write, the kernel refuses O_CREAT on another user's file
// (fs.protected_regular). A file made here is opened to every user.
int OpenLockFile(const std::string& file, bool& writable) {
    writable = true;
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) return fd;
        if (errno == EACCES) {
            writable = false;
            return open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        }
        if (errno != ENOENT) return -1;
        fd = open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kLockFileMode);
        if (fd >= 0) {
            fchmod(fd, kLockFileMode);
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

int ReadHolder(int fd) {
    char text[kHolderTextLength] = {};
    const ssize_t length = pread(fd, text, sizeof(text) - 1, 0);
    if (length <= 0) return 0;
    const long pid = std::strtol(text, nullptr, 10);
    return pid > 0 && pid <= INT32_MAX ? static_cast<int>(pid) : 0;
}

void WriteHolder(int fd) {
    const std::string text = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) != 0) return;
    // A holder that cannot be written only makes the refusal vaguer.
    [[maybe_unused]] ssize_t written = pwrite(fd, text.data(), text.size(), 0);
}

PortLockResult Unprotected() { return {std::make_shared<PortLock>(), 0}; }

bool IsWritableFolder(const std::string& folder) {
    struct stat info {};
    return stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && access(folder.c_str(), W_OK | X_OK) == 0;
}

// Makes the folder when it is missing, with exactly `mode` (the umask would
// take the bits that let other users lock there).
bool EnsureFolder(const std::string& folder, mode_t mode) {
    if (mkdir(folder.c_str(), mode) == 0) chmod(folder.c_str(), mode);
    return IsWritableFolder(folder);
}

}  // namespace

PortLockResult LockPortFile(const std::string& file) {
    std::lock_guard lock(g_mutex);
    if (std::shared_ptr<PortLock> held = g_held[file].lock()) return {held, 0};
    bool writable = false;
    const int fd = OpenLockFile(file, writable);
    if (fd < 0) return Unprotected();
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool taken = errno == EWOULDBLOCK;
        const int holder = taken ? ReadHolder(fd) : 0;
        close(fd);
        return taken ? PortLockResult{nullptr, holder} : Unprotected();
    }
    if (writable) WriteHolder(fd);
    auto taken = std::make_shared<FileLock>(fd);
    g_held[file] = taken;
    return {taken, 0};
}

std::string ChooseLockFolder(const std::string& root, const std::string& runtimeDir) {
    const std::string shared = root + "/" + kLockFolderName;
    if (EnsureFolder(shared, kSharedFolderMode)) return shared;
    if (runtimeDir.empty()) return {};
    const std::string own = runtimeDir + "/" + kLockFolderName;
    return EnsureFolder(own, kPrivateFolderMode) ? own : std::string();
}

std::string PortLockFileName(const std::string& folder, const std::wstring& portPath) {
    std::string name = ToUtf8(portPath);
    // A port path never holds one, but a file name must not leave the folder.
    for (char& c : name)
        if (c == '/') c = '_';
    return folder + "/" + name + ".lock";
}

}  // namespace zel::platform
