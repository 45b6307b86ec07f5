#include "StandInTool.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {
constexpr char kToolName[] = "ZelFwTool.dll";
constexpr char kConfigName[] = "ZelFwUpd.ini";
constexpr char kArgumentsFile[] = "arguments";
constexpr char kGateName[] = "gate";

// The descriptor named by "--progress-fd", and say TEXT, which writes TEXT
// and a line break to it (nothing without the option).
constexpr char kProgressHelpers[] =
    "fd=; prev=\n"
    "for a in \"$@\"; do [ \"$prev\" = --progress-fd ] && fd=$a; prev=$a; done\n"
    "say() { [ -z \"$fd\" ] || printf '%s\\n' \"$1\" >&\"$fd\"; }\n";

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
}  // namespace

CStandInDir::CStandInDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zel launcher XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_strDir = pattern;
}

CStandInDir::~CStandInDir() {
    if (m_nGate >= 0) close(m_nGate);
    std::error_code ignored;
    std::filesystem::remove_all(m_strDir, ignored);
}

std::wstring CStandInDir::Path() const {
    std::string path = m_strDir + "/";
    return {path.begin(), path.end()};  // the temporary folder's name is ASCII
}

void CStandInDir::WriteConfig(const std::string& text) { ::WriteFile(m_strDir + "/" + kConfigName, text); }

void CStandInDir::WriteFile(const std::string& name, const std::string& bytes) {
    ::WriteFile(m_strDir + "/" + name, bytes);
}

void CStandInDir::WriteTool(const std::string& commands, bool executable) {
    // NUL-separated, so an argument keeps its blanks and line breaks.
    std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"${0%/*}/" +
                         std::string(kArgumentsFile) + "\"\n" + kProgressHelpers + commands + "\n";
    std::string path = m_strDir + "/" + kToolName;
    ::WriteFile(path, script);
    chmod(path.c_str(), executable ? 0755 : 0644);
}

void CStandInDir::MakeGate() {
    std::string path = m_strDir + "/" + kGateName;
    if (mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    // Read and write: the open does not wait for a reader, and a line written
    // later stays in the pipe until the stand-in reads it.
    m_nGate = open(path.c_str(), O_RDWR);
    if (m_nGate < 0) throw std::runtime_error("cannot open the gate");
}

void CStandInDir::OpenGate() {
    if (write(m_nGate, "\n", 1) != 1) throw std::runtime_error("cannot open the gate");
}

bool CStandInDir::ToolRan() const { return std::filesystem::exists(m_strDir + "/" + kArgumentsFile); }

std::vector<std::string> CStandInDir::RecordedArguments() const {
    std::string text = ReadFile(m_strDir + "/" + kArgumentsFile);
    std::vector<std::string> arguments;
    size_t start = 0;
    for (size_t end = text.find('\0'); end != std::string::npos; end = text.find('\0', start)) {
        arguments.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}
