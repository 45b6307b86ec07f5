// One finding of `zel-fwtool doctor`: what was looked at, how it stands,
// and for anything not ok the command or file that fixes it.
#pragma once

#include <string>
#include <vector>

namespace zel::doctor {

enum class Status { Ok, Warning, Problem };

struct Check {
    std::string name;  // "configuration", "udev rule", "access", ...
    Status status = Status::Ok;
    std::string detail;
    std::string fix;  // empty when ok; may hold several lines
};

// "ok", "warning", "problem".
const char* StatusName(Status status);

inline Check Ok(std::string name, std::string detail) { return {std::move(name), Status::Ok, std::move(detail), {}}; }
inline Check Warning(std::string name, std::string detail, std::string fix) {
    return {std::move(name), Status::Warning, std::move(detail), std::move(fix)};
}
inline Check Problem(std::string name, std::string detail, std::string fix) {
    return {std::move(name), Status::Problem, std::move(detail), std::move(fix)};
}

// The items joined with ", ".
std::string JoinList(const std::vector<std::string>& items);

}  // namespace zel::doctor
