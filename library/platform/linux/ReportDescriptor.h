// Report lengths read from a HID report descriptor. The kernel does not
// tell report sizes, so we parse the descriptor ourselves.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace zel::platform {

struct ReportLengths {
    // The longest report of each kind in bytes, plus one byte for the report
    // ID whether or not the device numbers its reports (callers' buffers
    // always carry the ID in byte 0); 0 when the device has no such report.
    uint32_t inputLength = 0;
    uint32_t outputLength = 0;
    // Whether reports carry their ID on the wire. Reads of unnumbered
    // reports from hidraw lack the ID byte and get it added.
    bool numbered = false;

    bool operator==(const ReportLengths&) const = default;
};

// nullopt for a descriptor that is malformed: an item that runs past the
// end, a Pop without a Push, a report ID of 0, or a report too long for the
// kernel to have accepted.
std::optional<ReportLengths> ParseReportLengths(std::span<const uint8_t> descriptor);

}  // namespace zel::platform
