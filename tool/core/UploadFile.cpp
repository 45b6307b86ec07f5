#include "core/UploadFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>

#include "core/PlantedFault.h"
#include "core/StopSignals.h"

namespace zel::tool {

namespace {

constexpr mode_t kNewFileMode = 0666;  // less the umask
constexpr int kMaxLinks = 40;          // as the kernel follows them
constexpr int kMaxTries = 100;

// Names of the program's own descriptors: writing through them must reach
// what the descriptor is (a pipe, a terminal, a file opened for appending),
// never replace the file behind it.
bool IsDescriptorName(const std::string& path) {
    return path.rfind("/dev/std", 0) == 0 || path.rfind("/dev/fd/", 0) == 0 || path.rfind("/proc/", 0) == 0;
}

// Follows symbolic links to the file they name, which need not exist yet.
std::string FollowLinks(std::string path) {
    for (int hop = 0; hop < kMaxLinks; ++hop) {
        std::error_code error;
        const std::filesystem::path current = path;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(current, error))) return path;
        std::filesystem::path next = std::filesystem::read_symlink(current, error);
        if (error) return path;
        path = (next.is_absolute() ? next : current.parent_path() / next).string();
    }
    return path;
}

std::string FolderOf(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? "." : parent.string();
}

// A new file beside the target, named after it; it never replaces one that
// is there already.
int MakeNewFile(const std::string& target, std::string& name) {
    const std::filesystem::path path = target;
    for (int attempt = 0; attempt < kMaxTries; ++attempt) {
        name = (path.parent_path() / ("." + path.filename().string() + "." + std::to_string(getpid()) + "." +
                                      std::to_string(attempt) + ".part"))
                   .string();
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// The rename is kept only once the folder's entry is on the disk as well.
void SyncFolder(const std::string& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

}  // namespace

UploadTarget KindOfUploadTarget(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return errno == ENOENT ? UploadTarget::Missing : UploadTarget::Direct;
    if (IsDescriptorName(path) || !S_ISREG(info.st_mode)) return UploadTarget::Direct;
    return UploadTarget::RegularFile;
}

CUploadFile::~CUploadFile() { Discard(); }

bool CUploadFile::Open(const std::string& path) {
    Discard();
    failed_ = false;
    direct_ = KindOfUploadTarget(path) == UploadTarget::Direct;
    if constexpr (Planted(Plant::UploadEmptiesTheFile)) {
        direct_ = true;
        fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kNewFileMode);
        return fd_ >= 0;
    }
    if (direct_) {
        fd_ = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        return fd_ >= 0;
    }
    target_ = FollowLinks(path);
    fd_ = MakeNewFile(target_, temporary_);
    if (fd_ < 0) {
        temporary_.clear();
        return false;
    }
    // A second Ctrl-C ends the program at once: the new file goes with it.
    RemoveOnImmediateExit(temporary_.c_str());
    // The replacement keeps the mode of the file it replaces.
    struct stat info {};
    if (stat(target_.c_str(), &info) == 0) fchmod(fd_, info.st_mode & 07777);
    return true;
}

bool CUploadFile::Write(const uint8_t* bytes, size_t length) {
    for (size_t done = 0; fd_ >= 0 && done < length;) {
        const ssize_t n = write(fd_, bytes + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed_ = true;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return fd_ >= 0 && !failed_;
}

bool CUploadFile::Close() {
    if (fd_ < 0) return false;
    // A device or a pipe has nothing to sync.
    const bool synced = direct_ || fsync(fd_) == 0;
    const bool closed = close(fd_) == 0;
    fd_ = -1;
    return synced && closed && !failed_;
}

bool CUploadFile::Commit() {
    const bool written = Close();
    if (direct_ || !written) {
        Discard();
        return written;
    }
    if (rename(temporary_.c_str(), target_.c_str()) != 0) {
        Discard();
        return false;
    }
    RemoveOnImmediateExit(nullptr);
    temporary_.clear();
    SyncFolder(FolderOf(target_));
    return true;
}

void CUploadFile::Discard() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (temporary_.empty()) return;
    RemoveOnImmediateExit(nullptr);
    unlink(temporary_.c_str());
    temporary_.clear();
}

}  // namespace zel::tool
