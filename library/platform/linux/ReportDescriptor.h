// Report lengths and layout read from a HID report descriptor. The kernel
// does not tell report sizes, so we parse the descriptor ourselves.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/Platform.h"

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

// The lengths as above, with the usage page of every top-level collection
// that holds input or output reports. A collection's page is that of its
// first usage: the page a four-byte usage names, or else the usage page in
// force at the collection, as the kernel reads it. nullopt as above.
std::optional<HidReportLayout> ParseReportLayout(std::span<const uint8_t> descriptor);

// The layout from the report_descriptor file of a HID node's sysfs
// directory, which anyone may read; nullopt when it is missing or malformed.
std::optional<HidReportLayout> ReadReportLayout(const std::string& hidNodeDirectory);

}  // namespace zel::platform
