// zel-fwtool history: the updates made so far, from the history files of
// the state folders.
#pragma once

#include <ostream>

#include "cli/CliOptions.h"

namespace zel::cli {

int RunHistory(const CliOptions& options, std::ostream& out, std::ostream& err);

}  // namespace zel::cli
