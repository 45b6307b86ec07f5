// Writing a file so that, after a crash or a power loss, it is there whole
// or not at all: the bytes go to a new file in the same folder, which is
// synced, renamed to its name, and the folder synced after it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace zel::tool {

// What a file operation came to: empty when it was done, otherwise what
// failed and why ("cannot write /a/b: No space left on device").
struct FileResult {
    std::string error;
    bool Ok() const { return error.empty(); }
};

enum class Existing { Replace, Keep };

// Writes `size` bytes as `name` in `folder` (ending with '/'), with the file
// mode `mode` whatever the umask. Existing::Replace puts the file in place of
// one of that name; Existing::Keep never does: the call then fails, with
// `nameTaken` set, and leaves the other file alone. On every failure the new
// file is removed and a file of that name stays as it was.
FileResult WriteFileDurably(const std::string& folder, const std::string& name, const void* data, size_t size,
                            mode_t mode, Existing existing = Existing::Replace, bool* nameTaken = nullptr);

// Removes the file and syncs its folder. A file that is not there counts as
// removed.
FileResult RemoveFileDurably(const std::string& path);

// Makes the folder (ending with '/' or not) with exactly `mode`, and its
// missing parents with 0700; a folder that exists is left as it is.
FileResult MakeFolder(const std::string& folder, mode_t mode);

}  // namespace zel::tool
