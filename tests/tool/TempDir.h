// A directory of its own for one test, removed with everything in it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zel::test {

// Holds the path of a directory made by mkdtemp, which replaces the six X's of the pattern in
// place and creates the directory. If mkdtemp fails, path_ stays empty. Copying is deleted so that
// only one object removes the directory.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/zel-tool-test-XXXXXX";
        path_ = mkdtemp(pattern) != nullptr ? pattern : "";
    }
    // The error_code overload keeps remove_all from throwing in a destructor, and a failure to
    // remove is passed over.
    ~TempDir() {
        std::error_code error;
        std::filesystem::remove_all(path_, error);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The directory, ending with '/'.
    std::string Path() const { return path_ + "/"; }
    // Copies each char into one wchar_t, so a path of plain ASCII comes out unchanged.
    std::wstring WidePath() const {
        std::string p = Path();
        return std::wstring(p.begin(), p.end());
    }
    std::string File(const std::string& name) const { return Path() + name; }

    // Both overloads open with truncation, so an existing file is replaced. The folder in the name
    // must already exist, since nothing here creates it.
    void Write(const std::string& name, const std::string& text) const {
        std::ofstream(File(name), std::ios::binary) << text;
    }
    void Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
        std::ofstream(File(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // A missing file gives an empty vector: the stream fails to open, and the two iterators are
    // equal at once.
    std::vector<uint8_t> Read(const std::string& name) const {
        std::ifstream file(File(name), std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    bool Exists(const std::string& name) const { return std::filesystem::exists(File(name)); }

private:
    std::string path_;
};

}  // namespace zel::test
