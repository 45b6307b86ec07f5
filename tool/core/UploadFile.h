// Where an upload's bytes go, so that an upload never loses the user's file.
// A regular file (also one reached through symbolic links, which are
// followed to the file they name) is replaced only once the whole upload has
// succeeded: the bytes go to a new file in the same folder, which is synced
// and then renamed over the target. Until then, and after any failure, an
// existing file keeps its content and the new one is removed. A FIFO, a
// device, a socket or the program's own output (/dev/stdout) is written
// directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zel::tool {

enum class UploadTarget {
    Missing,      // nothing there yet: a new file
    RegularFile,  // an existing file, replaced as a whole
    Direct,       // written as it is
};

// What the path names now.
UploadTarget KindOfUploadTarget(const std::string& path);

class CUploadFile {
public:
    CUploadFile() = default;
    // Removes the new file unless it was committed.
    ~CUploadFile();
    CUploadFile(const CUploadFile&) = delete;
    CUploadFile& operator=(const CUploadFile&) = delete;

    // Makes the new file in the target's folder, or opens a direct target.
    // False (errno tells why) when it cannot.
    bool Open(const std::string& path);
    bool Write(const uint8_t* bytes, size_t length);
    // Syncs the new file and renames it over the target. False, with the
    // target as it was, when anything failed since Open.
    bool Commit();
    // Removes the new file; the target stays as it was.
    void Discard();

private:
    bool Close();

    int fd_ = -1;
    bool direct_ = false;
    bool failed_ = false;
    std::string target_;     // the file that is replaced, links followed
    std::string temporary_;  // the new file; empty when there is none
};

}  // namespace zel::tool
