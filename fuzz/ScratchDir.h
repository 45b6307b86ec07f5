// A directory of the fuzzer process's own, for targets that read files. It
// is made once and removed when the process ends.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zel::fuzz {

class ScratchDir {
public:
    // In memory when the system offers a tmpfs: targets write a file for
    // every input.
    ScratchDir() {
        std::string pattern = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/zel-fuzz-XXXXXX"
                                                                       : "/tmp/zel-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code error;
        if (!path_.empty()) std::filesystem::remove_all(path_, error);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // The directory, ending with '/'.
    std::wstring WidePath() const {
        std::string p = path_ + "/";
        return std::wstring(p.begin(), p.end());
    }
    std::wstring WideFile(const std::string& name) const {
        std::string p = File(name);
        return std::wstring(p.begin(), p.end());
    }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

    void Write(const std::string& name, const uint8_t* data, size_t size) const {
        std::ofstream(File(name), std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    void Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
        Write(name, bytes.data(), bytes.size());
    }

private:
    std::string path_;
};

}  // namespace zel::fuzz
