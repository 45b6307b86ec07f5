// Progress for a person at a terminal, on standard error: a line per phase,
// a bar with bytes, rate and time left while data moves, a countdown while
// the tool waits for the device, and the try number on a retry. Redraws are
// spaced by the platform's clock, so a run on the simulated device (whose
// clock is virtual) shows the same as one on a real device.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "core/Progress.h"

namespace zel::cli {

class CTerminalProgress : public tool::CToolObserver {
public:
    explicit CTerminalProgress(std::ostream& err) : err_(err) {}
    bool OnEvent(const tool::ToolEvent& event) override;

private:
    void Draw(const std::string& line);
    void EndLine();
    std::string Bar(const tool::ToolEvent& event) const;

    std::ostream& err_;
    std::string device_;
    bool lineOpen_ = false;
    uint64_t lastDrawMs_ = 0;
    uint64_t phaseStartMs_ = 0;
};

// The phase in words: "writing", "entering DFU mode", ...
const char* PhaseText(tool::Phase phase);

}  // namespace zel::cli
