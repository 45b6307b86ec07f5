// zel-fwtool doctor: every check, in order, and how the findings are told.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "doctor/Check.h"
#include "doctor/ConfigCheck.h"
#include "doctor/Host.h"

namespace zel::doctor {

struct DoctorInput {
    ConfigChoice config;
    std::string programDir;  // zel-fwtool's folder, ending with '/'
};

// The configuration, the udev rule, each node of a device of ours and the
// session, udev and its messages, the kernel, virtualisation, the hubs.
// Reads files and sysfs and opens nodes; sends no report.
std::vector<Check> RunChecks(const DoctorInput& input, const Host& host);

// 0 when nothing is a problem (warnings included), 1 otherwise.
int ExitCode(const std::vector<Check>& checks);

// One line per check: status, name, detail; the fix indented below it.
void PrintText(std::ostream& out, const std::vector<Check>& checks);
// {"checks": [{"name", "status", "detail", "fix"}...], "result"}.
std::string ToJson(const std::vector<Check>& checks);

}  // namespace zel::doctor
