// Whether udev gives the user access to the HID interfaces of every device
// the configuration knows: the rules in the folders udev reads, each file
// name taken from the first folder that has it, as udev takes it.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/UdevRule.h"
#include "doctor/Check.h"
#include "doctor/Host.h"

namespace zel::doctor {

// Vendor ID in the high 16 bits, product ID in the low 16 bits.
using IdentityKey = uint32_t;
IdentityKey KeyOf(uint16_t vendorId, uint16_t productId);

// The identities whose hidraw nodes some rule opens to a user.
struct RuleCoverage {
    std::set<IdentityKey> covered;
};

// How a rule line is read: its matches and assignments. Exposed for tests.
struct RuleGrant {
    bool grants = false;   // it opens hidraw nodes to someone
    bool uaccess = false;  // through TAG+="uaccess"
};
RuleGrant ReadRuleLine(const std::string& line, IdentityKey identity);

// `programDir` (ending with '/') holds zel-config-export; `configDir` is the
// configuration the rules are made from.
Check CheckUdevRules(const Host& host, const std::vector<tool::UsbIdentity>& identities,
                     const std::string& programDir, const std::string& configDir, RuleCoverage& coverage);

// The commands that make udev apply changed rules to present devices.
std::string ReloadCommand();

}  // namespace zel::doctor
