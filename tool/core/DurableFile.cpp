/*
 * Carries out crash-safe file writes, removals and folder creation with POSIX calls.
 * WriteFileDurably writes into a mkostemp file beside the target, sets its mode, writes and fsyncs
 * it. PlaceFile then renames or links that file into place, and SyncFolder fsyncs the folder so
 * the new name lasts. Failures become FileResult texts built by Failure, and once the temporary
 * file exists, each failure path unlinks it. RemoveFileDurably and MakeFolder end with the same
 * folder sync.
 */
#include "core/DurableFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace zel::tool {

namespace {

std::string Failure(const char* what, const std::string& path, int error) {
    return std::string("cannot ") + what + " " + path + ": " + std::strerror(error);
}

std::string WithSlash(const std::string& folder) {
    // An empty folder stays empty, so a name joined to it is relative to the working directory.
    return !folder.empty() && folder.back() != '/' ? folder + "/" : folder;
}

// ParentOf("/a/b") is "/a", ParentOf("/a") is "/", and the parent of a bare name is ".".
std::string ParentOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool WriteAll(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t written = write(fd, bytes, size);
        // A write interrupted by a signal is retried.
        if (written < 0 && errno == EINTR) continue;
        // A write of zero bytes would make no progress; it is reported as EIO so the message has a
        // cause.
        if (written == 0) errno = EIO;
        if (written <= 0) return false;
        bytes += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// A rename is on disk only once the folder that holds the name is synced.
FileResult SyncFolder(const std::string& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return {Failure("open folder", folder, errno)};
    const int result = fsync(fd);
    // errno is saved before close can change it.
    const int error = errno;
    close(fd);
    if (result != 0) return {Failure("sync folder", folder, error)};
    return {};
}

// Gives the new file its name; with Existing::Keep only when the name is
// free. Filesystems without RENAME_NOREPLACE get the same from link().
int PlaceFile(const std::string& from, const std::string& to, Existing existing) {
    // rename replaces any file at `to` in one step.
    if (existing == Existing::Replace) return rename(from.c_str(), to.c_str());
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Only EINVAL or ENOSYS, meaning the flag or call is unsupported, fall back to link. EEXIST
    // and other errors return -1 with errno intact.
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // link fails with EEXIST when the name is taken, so Keep still holds; on success the temporary
    // name is dropped.
    if (link(from.c_str(), to.c_str()) != 0) return -1;
    unlink(from.c_str());
    return 0;
}

// The new file, written and synced under a temporary name in the folder.
FileResult WriteTemporary(const std::string& folder, const std::string& name, const void* data, size_t size,
                          mode_t mode, std::string& temporary) {
    // The leading dot hides the file, and mkostemp replaces XXXXXX, e.g. "/dir/.conf.a1B2c3" for
    // the name conf.
    std::string pattern = folder + "." + name + ".XXXXXX";
    // mkostemp rewrites the X's in place, so it gets a writable copy with a terminating null.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const int fd = mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0) return {Failure("create a file in", folder, errno)};
    temporary = buffer.data();
    const char* failed = nullptr;
    // fchmod sets the exact mode, since mkostemp creates the file as 0600.
    if (fchmod(fd, mode) != 0)
        failed = "set the mode of";
    else if (!WriteAll(fd, data, size))
        failed = "write";
    else if (fsync(fd) != 0)
        failed = "sync";
    // errno of the failed step is kept before close may overwrite it. A close error counts only
    // when nothing failed earlier, because a delayed write error can surface there.
    int error = errno;
    if (close(fd) != 0 && failed == nullptr) {
        failed = "write";
        error = errno;
    }
    if (failed == nullptr) return {};
    unlink(temporary.c_str());
    return {Failure(failed, temporary, error)};
}

}  // namespace

FileResult WriteFileDurably(const std::string& folder, const std::string& name, const void* data, size_t size,
                            mode_t mode, Existing existing, bool* nameTaken) {
    // Reset first, so it is false on every path except the one where the name is taken.
    if (nameTaken != nullptr) *nameTaken = false;
    const std::string dir = WithSlash(folder);
    std::string temporary;
    if (FileResult written = WriteTemporary(dir, name, data, size, mode, temporary); !written.Ok()) return written;
    const std::string path = dir + name;
    if (PlaceFile(temporary, path, existing) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        // EEXIST comes from renameat2 with RENAME_NOREPLACE, or from link, when Keep finds the
        // name taken.
        if (nameTaken != nullptr) *nameTaken = error == EEXIST;
        return {Failure("write", path, error)};
    }
    // A failed folder sync is the call's result, though the new file is already in place.
    return SyncFolder(dir);
}

FileResult RemoveFileDurably(const std::string& path) {
    if (unlink(path.c_str()) != 0) {
        // A file already gone counts as removed, so repeating the call succeeds.
        if (errno == ENOENT) return {};
        return {Failure("remove", path, errno)};
    }
    return SyncFolder(ParentOf(path));
}

FileResult MakeFolder(const std::string& folder, mode_t mode) {
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    struct stat status {};
    if (stat(path.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) return {};
        return {Failure("use folder", path, ENOTDIR)};
    }
    const std::string parent = ParentOf(path);
    // The recursion stops at "." or "/", each of which is its own parent.
    if (parent != path) {
        if (FileResult made = MakeFolder(parent, 0700); !made.Ok()) return made;
    }
    if (mkdir(path.c_str(), mode) != 0) {
        // Another process made it meanwhile: its mode is its maker's.
        if (errno == EEXIST) return {};
        return {Failure("create folder", path, errno)};
    }
    // mkdir applies the umask; the mode is what this folder needs.
    if (chmod(path.c_str(), mode) != 0) return {Failure("set the mode of", path, errno)};
    // Syncing the parent makes the new folder's entry last.
    return SyncFolder(parent);
}

}  // namespace zel::tool
