// zel-fwtool doctor: what finding and opening the devices needs, checked on
// this system, with what to fix.
#pragma once

#include <ostream>

#include "cli/CliOptions.h"

namespace zel::cli {

// Prints the checks (text, or JSON with --json) and returns 0 when nothing
// is a problem, 1 otherwise.
int RunDoctor(const CliOptions& options, std::ostream& out);

}  // namespace zel::cli
