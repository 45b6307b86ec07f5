/*
 * Thin, non-throwing wrappers over POSIX reads and std::filesystem, with string helpers for sysfs
 * paths and hexadecimal attribute values. Every filesystem call uses the error_code overload, so
 * failures come back as nullopt, an empty string, false or a shortened listing, never as
 * exceptions.
 */
#include "platform/linux/SysfsFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace zel::platform {

namespace fs = std::filesystem;

std::optional<std::string> ReadFileBytes(const std::string& path, size_t maxBytes) {
    // O_CLOEXEC keeps the descriptor out of any program this process later executes.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    char chunk[4096];
    bool failed = false;
    // Reading goes on while the total is within maxBytes, so a file of exactly maxBytes is
    // accepted and a longer one is caught after at most one extra 4096-byte chunk.
    while (bytes.size() <= maxBytes) {
        ssize_t got = read(fd, chunk, sizeof(chunk));
        // A read interrupted by a signal is retried; a read of zero bytes is the end of the file.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) failed = true;
        if (got <= 0) break;
        bytes.append(chunk, static_cast<size_t>(got));
    }
    close(fd);
    if (failed || bytes.size() > maxBytes) return std::nullopt;
    return bytes;
}

std::optional<std::string> ReadAttribute(const std::string& path) {
    constexpr size_t kMaxAttributeBytes = 4096;  // one sysfs page
    std::optional<std::string> text = ReadFileBytes(path, kMaxAttributeBytes);
    // Only one trailing newline is dropped; an empty file gives an empty string, not nullopt.
    if (text && !text->empty() && text->back() == '\n') text->pop_back();
    return text;
}

std::vector<std::string> ListDirectory(const std::string& path, bool onlyDirectories) {
    std::vector<std::string> names;
    std::error_code error;
    fs::directory_iterator it(path, error);
    // An error in opening or advancing the iterator ends the loop, which returns the names
    // gathered so far.
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        if (onlyDirectories) {
            std::error_code typeError;
            // is_symlink looks at the entry itself, so a link to a directory is skipped; an entry
            // whose type cannot be read is skipped as well.
            if (it->is_symlink(typeError) || !it->is_directory(typeError)) continue;
        }
        names.push_back(it->path().filename().string());
    }
    return names;
}

std::string CanonicalPath(const std::string& path) {
    std::error_code error;
    fs::path canonical = fs::canonical(path, error);
    return error ? std::string() : canonical.string();
}

bool PathExists(const std::string& path) {
    std::error_code error;
    return fs::exists(path, error);
}

bool IsDirectory(const std::string& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

std::string JoinPath(const std::string& directory, const std::string& name) {
    // Both "/sys/" and "/sys" give "/sys/bus"; an empty directory gives "/bus".
    if (!directory.empty() && directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

std::string BaseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ParentDirectory(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::optional<uint32_t> ParseHex(const std::string& text) {
    constexpr size_t kMaxDigits = 8;
    // At most eight digits, so the value always fits in 32 bits; "1a2" gives 0x1A2, while "0x1a2"
    // and " 1a2" are rejected.
    if (text.empty() || text.size() > kMaxDigits) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        uint32_t digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<uint32_t>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        value = value << 4 | digit;
    }
    return value;
}

}  // namespace zel::platform
