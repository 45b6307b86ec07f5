// The promises the tools make, each one function of what a run left behind:
// the commands that reached each device, the flash of every device before
// and after, the files, the exit code, the printed text and the virtual
// time. A failure names the promise that broke.
//
// Exceptions, and only these:
// - A flagged image's flag lies in a block that the mask leaves out: that
//   block is rewritten with its own content, so its other bytes must stay;
//   a device cut off in the middle of that rewrite may lose them.
// - An image without a flag has no flag promise.
// - ZelFwTool reports success for a mask that selects nothing (without
//   writing), and ignores whether the device came back in normal mode.
// - A device that acknowledges writes it does not carry out (write-protected
//   flash) can only be caught by reading back: with verification off, its
//   protected bytes are not held against a success.
// - A write-protected flag cannot be invalidated: the flag promise leaves
//   such a flag alone.
// - A device that shows up on the target's port during a search is asked
//   who it is (the search's probe) even when it turns out another unit.
// - A device that can no longer be opened cannot be asked back into normal
//   mode.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "explore/Oracle.h"
#include "explore/Scenario.h"
#include "sim/ZelSimDevice.h"

namespace zel::explore {

// An output report that reached a device: the first bytes say what it was.
struct Command {
    uint64_t seq = 0;  // order among the reports of the whole bus
    uint64_t timeUs = 0;
    std::array<uint8_t, 10> head{};
    uint8_t Code() const { return head[1]; }
};

struct DeviceRecord {
    std::string name;
    int port = 0;
    bool otherUnit = false;  // plugged by a fault in place of another
    std::vector<uint8_t> flashBefore;
    std::vector<uint8_t> flashAfter;
    sim::SimDeviceMode modeAfter = sim::SimDeviceMode::Normal;
    std::vector<Command> commands;
    uint32_t protectFrom = 0;
    uint32_t protectTo = 0;
    std::optional<uint64_t> cutAt;  // seq at which a fault took it off the bus
    bool accessDenied = false;      // a fault made it refuse to be opened
    bool busy = false;              // another process held its port
    bool identityChanged = false;   // it ends showing another identity
};

struct Recording {
    int exitCode = 0;
    std::string out;
    std::string err;
    uint64_t startUs = 0;
    uint64_t endUs = 0;
    std::vector<uint8_t> image;
    std::vector<DeviceView> views;       // the scenario's devices at the start
    std::vector<DeviceRecord> devices;   // the scenario's devices, then other units
    std::vector<std::string> foreignReached;  // other makers' devices that got reports
    std::optional<std::vector<uint8_t>> outputBefore;
    std::optional<std::vector<uint8_t>> outputAfter;
    std::vector<std::optional<uint64_t>> faultFiredAt;  // seq, per fault
    bool stopRequested = false;
    // The stop signal had its default action: it would have ended the
    // program where it stood, leaving the device as it was.
    bool stopEndsTheProcess = false;
    // The progress stream, when the run wrote one: one JSON object a line.
    std::string progress;
    // With --trace: the trace file, and the reports of the bus's log with
    // the port of each.
    std::optional<std::string> trace;
    std::vector<std::pair<std::string, sim::ReportRecord>> wire;
};

struct Broken {
    std::string promise;
    std::string detail;
};

// The longest a run may take on the virtual clock: ten tries with their
// pauses (0 to 45 s), each try's search for the device, the way into DFU
// mode and back, a device found in normal mode between tries taken into
// DFU mode again; each search at most three passes of 100.5 s after the
// 1 s that a switch waits.
uint64_t BudgetUs();

std::vector<Broken> CheckPromises(const Scenario& scenario, const Recording& recording);

// A dry run (--dry-run --json) foresees the download that follows it on the
// same devices: the blocks its result says it would write are the blocks of
// the mask that the download then writes. Checked when neither run met a
// fault or a stop.
std::vector<Broken> CheckDryRunForesight(const Scenario& scenario, const Recording& dry, const Recording& real);

// The commands that reached each device, one line per command (the chunks
// of a transfer as one), for reading a failure.
std::string Trace(const Recording& recording);

}  // namespace zel::explore
