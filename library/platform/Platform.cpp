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
    std::string text(path, static_cast<size_t>(length));
    size_t slash = text.rfind('/');
    if (slash == std::string::npos) return {};
    return FromUtf8(text.substr(0, slash + 1));
}

std::string ToUtf8(const std::wstring& text) { return EncodeUtf8(text); }

// Invalid bytes become U+FFFD rather than failing: names from sysfs or a
// device must never make a walk fail.
std::wstring FromUtf8(const std::string& text) {
    std::wstring out;
    size_t i = 0;
    while (i < text.size()) {
        auto b = static_cast<uint8_t>(text[i]);
        int extra = b < 0x80 ? 0 : (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xE ? 2 : (b >> 3) == 0x1E ? 3 : -1;
        if (extra < 0 || i + extra >= text.size() + (extra == 0 ? 1 : 0)) {
            out += L'\uFFFD';
            ++i;
            continue;
        }
        uint32_t code = extra == 0 ? b : (b & (0x3F >> extra));
        bool valid = true;
        for (int k = 1; k <= extra; ++k) {
            auto c = static_cast<uint8_t>(text[i + k]);
            if ((c & 0xC0) != 0x80) { valid = false; break; }
            code = (code << 6) | (c & 0x3F);
        }
        if (!valid) {
            out += L'\uFFFD';
            ++i;
            continue;
        }
        out += static_cast<wchar_t>(code);
        i += extra + 1;
    }
    return out;
}

}  // namespace zel::platform
