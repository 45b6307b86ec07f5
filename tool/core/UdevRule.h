// The udev rules that let a user open the HID interfaces of the devices a
// configuration knows: which identities they must name, and the line that
// names one. zel-config-export writes them; zel-fwtool doctor checks them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/DfuToolConfig.h"

namespace zel::tool {

// The rule file's name, wherever udev reads it from.
inline constexpr char kUdevRuleFileName[] = "70-zel-hid.rules";

// Where a configured identity comes from.
enum class IdentitySource { DfuMode, KnownIds, DfuPatchInfos };

struct UsbIdentity {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    IdentitySource source = IdentitySource::DfuMode;
};

// The DFU identity, then every identity of [KnownIDs] and [DfuPatchInfos]
// in table order, each once. Only the DFU identity when the configuration's
// tables were not loaded.
std::vector<UsbIdentity> ConfiguredIdentities(const CDfuToolConfig& config);

// "1209:0002", as lsusb shows it.
std::string IdentityText(const UsbIdentity& identity);

// One rule line, with its line end: lower-case hex, as the kernel writes
// idVendor and idProduct in sysfs and udev compares them as text.
std::string UdevRuleLine(const UsbIdentity& identity);

// The rule file for a configuration: a header that says what it is for and
// how to apply a change, then one rule per identity, each once, in the order
// of the tables, under the title of its table. zel-config-export (for the
// package) and zel-fwtool udev-rules (for people) print it.
std::string UdevRulesText(const CDfuToolConfig& config);

}  // namespace zel::tool
