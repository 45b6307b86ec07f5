// One run of the firmware tool as the launcher does it, from reading the
// firmware name to the message that tells the outcome. Blocks until the tool
// ends, however long that takes: call it on a worker thread.
#pragma once

#include <string>

namespace zel::launcher {

// Runs the tool of programDir (ending with '/') on the firmware named in the
// configuration file there, and returns the message for the outcome.
// progressFd, when >= 0, is the write end of a pipe that the tool gets for
// its progress stream; this call owns it and closes it as soon as the tool
// has its own copy (or will not run), so the reader sees the stream end when
// the tool does.
std::wstring RunFirmwareTool(const std::wstring& programDir, int progressFd = -1);

}  // namespace zel::launcher
