// The least that a firmware download can take on the bus: the control
// transfers that the protocol prescribes, each at the bus's latency, plus
// the waits that it prescribes. Derived from the protocol, not from a run, so
// that a run that sends more than it must, or waits longer, shows as a ratio
// above 1.
#pragma once

#include <cstdint>
#include <optional>

namespace zel::bench {

// One download by the tool, from normal mode back to normal mode.
struct UpdateScenario {
    // The device enters DFU mode by command 0x07 (it has a DFU boot loader);
    // otherwise through the boot file, copied into its RAM with HID reports.
    bool directSwitch = false;
    uint32_t imageBytes = 0;
    // The block mask the tool computes for the device.
    uint32_t blockMask = 0;
    // The image carries the two-byte flag, written invalid first and valid last.
    bool flagged = false;
    // Boot file size (RAM patch path only).
    uint32_t bootFileBytes = 0;
    // Records of the flash table that do not match before the one that does
    // (RAM patch path only: identification asks each in turn).
    int flashRecordsBeforeMatch = 0;
    // Every written block is read back before the flag is committed,
    // adjoining blocks in one upload.
    bool verify = false;
    // Skipping unchanged blocks: every selected block is read first,
    // adjoining blocks in one upload, and only `changedBlocks` are written.
    // Whenever one is, the flag is invalidated and committed, and the flag's
    // block is written too: invalidating the flag erases its sector on a
    // device whose download erases. With none, nothing is written at all.
    bool skipUnchanged = false;
    uint32_t changedBlocks = 0;
    // The device is found again on the bus's events, and is back this long
    // after it left the bus: each of the two searches then waits at most
    // that and one safety look, and the direct switch's settling ends once
    // the device has left. The waits are then a bound rather than a least.
    std::optional<uint32_t> backOnEventsMs;
};

struct UpdateMinimum {
    uint64_t transfers = 0;  // control transfers: output and input reports
    uint64_t waitsMs = 0;

    uint64_t TimeUs(uint64_t latencyUs) const { return transfers * latencyUs + waitsMs * 1000; }
};

UpdateMinimum MinimumOf(const UpdateScenario& scenario);

}  // namespace zel::bench
