/*
 * Reads files through std::ifstream after turning the wide path into UTF-8, and refuses anything
 * std::filesystem does not call a regular file. ReadWholeFile and ReadFileHead open the stream at
 * its end, take the length from tellg, then seek back to 0 and read. ReadFileBytes seeks straight
 * to the offset asked for. FileLength asks std::filesystem for the length, and FileExists only
 * tries to open the file.
 */
#include "core/WholeFile.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <new>
#include <system_error>

#include "platform/Platform.h"

namespace zel::tool {

namespace {

// A directory opens for reading on Linux but is no file to read.
bool IsRegularFile(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

}  // namespace

WholeFile ReadWholeFile(const std::wstring& path) {
    std::string name = platform::ToUtf8(path);
    // A directory, a device or a missing path returns empty before any stream is opened.
    if (!IsRegularFile(name)) return {};
    std::ifstream file(name, std::ios::binary | std::ios::ate);
    if (!file) return {};
    std::streamoff end = file.tellg();
    // tellg gives -1 when it fails and 0 for an empty file, and both return an empty WholeFile.
    if (end <= 0) return {};
    WholeFile result;
    try {
        // assign zero-fills the buffer, so the two bytes past `end` are still zero after the read.
        // A 10-byte file gives 12 bytes and length 10.
        result.bytes.assign(static_cast<size_t>(end) + 2, 0);
    } catch (const std::bad_alloc&) {
        return {};
    }
    file.seekg(0);
    // A read that ends short, for example because the file shrank since tellg, returns empty
    // rather than a partial buffer.
    if (!file.read(reinterpret_cast<char*>(result.bytes.data()), end)) return {};
    result.length = static_cast<size_t>(end);
    return result;
}

bool ReadFileHead(const std::wstring& path, uint64_t limit, FileHead& head) {
    std::string name = platform::ToUtf8(path);
    if (!IsRegularFile(name)) return false;
    std::ifstream file(name, std::ios::binary | std::ios::ate);
    if (!file) return false;
    const std::streamoff end = file.tellg();
    if (end <= 0) return false;
    head.length = static_cast<uint64_t>(end);
    // A 5 GB file with a limit of 4096 gets 4096 bytes, while length still holds the full 5 GB.
    head.bytes.assign(static_cast<size_t>(std::min(head.length, limit)), 0);
    file.seekg(0);
    return static_cast<bool>(file.read(reinterpret_cast<char*>(head.bytes.data()),
                                       static_cast<std::streamsize>(head.bytes.size())));
}

bool ReadFileBytes(const std::wstring& path, uint64_t offset, size_t count, std::vector<uint8_t>& bytes) {
    std::string name = platform::ToUtf8(path);
    if (!IsRegularFile(name)) return false;
    std::ifstream file(name, std::ios::binary);
    if (!file) return false;
    bytes.assign(count, 0);
    file.seekg(static_cast<std::streamoff>(offset));
    // `file &&` catches a failed seek. An offset past the end makes the read fail, so false comes
    // back and `bytes` holds zeros.
    return file && file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
}

uint64_t FileLength(const std::wstring& path) {
    std::error_code error;
    const uintmax_t length = std::filesystem::file_size(platform::ToUtf8(path), error);
    // A missing file and an empty one both give 0.
    return error ? 0 : length;
}

bool FileExists(const std::wstring& path) {
    std::string name = platform::ToUtf8(path);
    if (!IsRegularFile(name)) return false;
    std::ifstream file(name, std::ios::binary);
    return static_cast<bool>(file);
}

}  // namespace zel::tool
