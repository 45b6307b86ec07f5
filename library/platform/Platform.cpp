/*
 * Chooses the platform the library talks to, converts text at the operating-system boundary and
 * keeps each thread's last platform error. Current gives the installed platform, or a Linux
 * backend over /sys and /dev built on first use.
 */
#include "platform/Platform.h"

#include <unistd.h>

#include <atomic>
#include <climits>

#include "platform/Utf8.h"
#include "platform/linux/LinuxPlatform.h"

namespace zel::platform {

namespace {
std::atomic<Platform*> g_current{nullptr};

Platform& LinuxDefault() {
    // A function-local static, so it is built once on first call, even with racing threads.
    static std::unique_ptr<Platform> linuxPlatform = CreateLinuxPlatform("/sys", "/dev");
    return *linuxPlatform;
}
}  // namespace

Platform& Current() {
    Platform* platform = g_current.load();
    return platform != nullptr ? *platform : LinuxDefault();
}

void SetCurrent(Platform* platform) { g_current.store(platform); }

std::wstring ProgramDirectory() {
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0) return {};
    // readlink writes no terminating zero, so the returned length sizes the text.
    std::string text(path, static_cast<size_t>(length));
    size_t slash = text.rfind('/');
    if (slash == std::string::npos) return {};
    // The slash is kept: "/usr/bin/tool" gives "/usr/bin/".
    return FromUtf8Lossless(text.substr(0, slash + 1));
}

namespace {
// Per thread, so each thread reads only the errors its own calls recorded.
thread_local zel::PlatformError t_lastError;
thread_local uint64_t t_errorCount = 0;
}  // namespace

void RecordPlatformError(int code, const char* call, const std::wstring& path) {
    t_lastError.code = code;
    t_lastError.call = call;
    t_lastError.path = path;
    ++t_errorCount;
}

uint64_t PlatformErrorCount() { return t_errorCount; }

std::string ToUtf8(const std::wstring& text) { return EncodeUtf8(text); }

// Invalid bytes become U+FFFD rather than failing: names from sysfs or a
// device must never make a walk fail.
std::wstring FromUtf8(const std::string& text) { return DecodeUtf8(text, InvalidUtf8::Replace); }

std::wstring FromUtf8Lossless(const std::string& bytes) { return DecodeUtf8(bytes, InvalidUtf8::Escape); }

}  // namespace zel::platform

zel::PlatformError zel::GetLastPlatformError() { return zel::platform::t_lastError; }

// Resets the error but not the count, so comparing PlatformErrorCount before and after a call
// still works.
void zel::ClearLastPlatformError() { zel::platform::t_lastError = {}; }
