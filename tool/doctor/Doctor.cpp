/*
 * Runs every doctor check in a fixed order and reports the findings as aligned text or JSON.
 * RunChecks keeps one configuration object alive while the device checks run. It passes the
 * identities that configuration yields, and the rule coverage and session facts filled by earlier
 * checks, into later ones, then clears the library's table pointers before it returns. ExitCode,
 * PrintText and ToJson only read the resulting list, and all three judge the whole run by the
 * worst status in it.
 */
#include "doctor/Doctor.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/DfuToolConfig.h"
#include "doctor/DeviceChecks.h"
#include "doctor/SystemChecks.h"
#include "doctor/UdevRuleCheck.h"

namespace zel::doctor {

namespace {

using Json = nlohmann::ordered_json;

constexpr int kAllOk = 0;
constexpr int kProblemFound = 1;
constexpr size_t kStatusWidth = 9;
constexpr size_t kNameWidth = 16;

// Moves the checks of a batch onto the end rather than copying them, keeping their order.
void Append(std::vector<Check>& checks, std::vector<Check> more) {
    checks.insert(checks.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

bool Any(const std::vector<Check>& checks, Status status) {
    return std::any_of(checks.begin(), checks.end(), [&](const Check& check) { return check.status == status; });
}

// Problem outranks warning, which outranks ok, so one problem among any number of warnings gives
// "problem".
std::string Result(const std::vector<Check>& checks) {
    if (Any(checks, Status::Problem)) return StatusName(Status::Problem);
    return StatusName(Any(checks, Status::Warning) ? Status::Warning : Status::Ok);
}

// Text shorter than the column is padded to its width, and text as wide or wider gets one space so
// columns do not run together; "warning" at width 9 becomes "warning" plus two spaces.
std::string Padded(const std::string& text, size_t width) {
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

}  // namespace

const char* StatusName(Status status) {
    switch (status) {
        case Status::Ok: return "ok";
        case Status::Warning: return "warning";
        case Status::Problem: return "problem";
    }
    // Reached only for a value outside the three named statuses.
    return "";
}

std::string JoinList(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

std::vector<Check> RunChecks(const DoctorInput& input, const Host& host) {
    // The configuration's tables stay published while the devices are
    // looked at: the discovery test reads them.
    tool::CDfuToolConfig config;
    std::vector<Check> checks = CheckConfiguration(input.config, config);
    const std::vector<tool::UsbIdentity> identities = tool::ConfiguredIdentities(config);
    RuleCoverage coverage;
    checks.push_back(CheckUdevRules(host, identities, input.programDir, input.config.dir, coverage));
    size_t others = 0;
    const std::vector<DeviceNode> nodes = FindDeviceNodes(host, others);
    SessionFacts session;
    // Runs before the access checks because they read the session facts it fills, but it is listed
    // after them in the output.
    Check sessionCheck = CheckSession(host, identities, session);
    Append(checks, CheckAccess(host, nodes, others, identities, coverage, session));
    checks.push_back(std::move(sessionCheck));
    checks.push_back(CheckUdev(host));
    checks.push_back(CheckUevents(host));
    checks.push_back(CheckKernel(host));
    checks.push_back(CheckVirtualisation(host, identities));
    Append(checks, CheckHubs(host, nodes));
    // The library must not keep tables that die with this configuration.
    g_pKnownIDs_NormalMode = nullptr;
    g_pKnownDfuPatchInfos = nullptr;
    g_pFlashInfo = nullptr;
    return checks;
}

int ExitCode(const std::vector<Check>& checks) { return Any(checks, Status::Problem) ? kProblemFound : kAllOk; }

void PrintText(std::ostream& out, const std::vector<Check>& checks) {
    const std::string indent(kStatusWidth, ' ');
    for (const Check& check : checks) {
        out << Padded(StatusName(check.status), kStatusWidth) << Padded(check.name, kNameWidth) << check.detail
            << "\n";
        if (check.fix.empty()) continue;
        std::istringstream lines(check.fix);
        std::string line;
        // Each line of a multi-line fix goes under the detail column; the first is labelled "fix:
        // " and the rest get five spaces, the label's width, so they line up.
        for (bool first = true; std::getline(lines, line); first = false)
            out << indent << (first ? "fix: " : "     ") << line << "\n";
    }
    size_t problems = 0;
    size_t warnings = 0;
    for (const Check& check : checks) {
        // A bool adds 1 when true, so each line counts one kind of status.
        problems += check.status == Status::Problem;
        warnings += check.status == Status::Warning;
    }
    out << "result: " << Result(checks) << " (" << problems << " problem(s), " << warnings << " warning(s))\n";
}

std::string ToJson(const std::vector<Check>& checks) {
    Json array = Json::array();
    for (const Check& check : checks) {
        array.push_back({{"name", check.name},
                         {"status", StatusName(check.status)},
                         {"detail", check.detail},
                         {"fix", check.fix.empty() ? Json(nullptr) : Json(check.fix)}});
    }
    Json result = {{"checks", array}, {"result", Result(checks)}, {"exit_code", ExitCode(checks)}};
    // Indents by two, keeps non-ASCII text as it is, and replaces invalid UTF-8 in any detail or
    // fix instead of letting the dump throw.
    return result.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace zel::doctor
