// Progress for a person at a terminal, on standard error: a line per phase,
// which becomes the phase's bar with bytes, rate and time left while data
// moves, a countdown while the tool waits for the device, and the try
// number on a retry. Redraws are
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
    // Ends the line being redrawn, so that what is printed next starts a
    // line of its own.
    void EndLine();

private:
    void Draw(const std::string& line);
    std::string Bar(const tool::ToolEvent& event) const;

    std::ostream& err_;
    std::string device_;
    bool lineOpen_ = false;
    bool phaseTitleOpen_ = false;  // the open line is a phase's name alone
    uint64_t lastDrawMs_ = 0;
    uint64_t phaseStartMs_ = 0;
};

// The phase in words: "writing", "entering DFU mode", ...
const char* PhaseText(tool::Phase phase);

}  // namespace zel::cli
