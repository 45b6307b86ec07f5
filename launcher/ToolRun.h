// One run of the firmware tool as the launcher does it, from reading the
// firmware name to the message that tells the outcome. Blocks until the tool
// ends, however long that takes: call it on a worker thread.
#pragma once

#include <string>

namespace zel::launcher {

// Runs the tool of programDir (ending with '/') on the firmware named in the
// configuration file there, and returns the message for the outcome.
std::wstring RunFirmwareTool(const std::wstring& programDir);

}  // namespace zel::launcher
