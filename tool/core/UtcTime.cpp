#include "core/UtcTime.h"

#include <ctime>

namespace zel::tool {

std::string FormatUtc(std::chrono::sys_seconds time, const char* format) {
    const std::time_t seconds = time.time_since_epoch().count();
    std::tm parts{};
    char text[64] = {};
    if (gmtime_r(&seconds, &parts) == nullptr) return "";
    std::strftime(text, sizeof(text), format, &parts);
    return text;
}

std::optional<std::chrono::sys_seconds> ParseUtc(const std::string& text, const char* format) {
    std::tm parts{};
    const char* end = strptime(text.c_str(), format, &parts);
    if (end == nullptr || *end != '\0') return std::nullopt;
    const std::chrono::sys_seconds time{std::chrono::seconds(timegm(&parts))};
    // strptime takes "2024-5-1" and "31 February"; a record or a name this
    // program wrote reads back exactly.
    if (FormatUtc(time, format) != text) return std::nullopt;
    return time;
}

}  // namespace zel::tool
