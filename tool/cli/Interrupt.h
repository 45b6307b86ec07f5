// Ctrl-C and SIGTERM: the first asks the running procedure to stop at its
// next safe point (the device then goes back to normal mode); a second one
// ends the program at once.
#pragma once

namespace zel::cli {

void InstallInterruptHandlers();
bool Interrupted();

}  // namespace zel::cli
