// The checks of the devices themselves: every hidraw node of a device that
// passes the library's discovery test, whether the current user may open
// it and why not, whether the session gets access through the seat, and the
// hubs between each device and the computer. Nodes are opened and closed
// again; no report is sent.
#pragma once

#include <string>
#include <vector>

#include "core/UdevRule.h"
#include "doctor/Check.h"
#include "doctor/Host.h"
#include "doctor/UdevRuleCheck.h"

namespace zel::doctor {

// One hidraw node of a device of ours, as sysfs shows it.
struct DeviceNode {
    std::string path;      // below the /dev root
    IdentityKey identity = 0;
    std::string portPath;  // "1-1.3"; empty when it is not a USB device
};

// The nodes that pass the discovery test of the library with the tables the
// configuration published; `others` counts the HID interfaces left alone.
std::vector<DeviceNode> FindDeviceNodes(const Host& host, size_t& others);

// How the user's session stands towards the seat.
struct SessionFacts {
    bool seatAccess = false;  // a local, active session on a seat: uaccess applies
};
Check CheckSession(const Host& host, const std::vector<tool::UsbIdentity>& identities, SessionFacts& facts);

// One check per node (or one saying there is none).
std::vector<Check> CheckAccess(const Host& host, const std::vector<DeviceNode>& nodes, size_t others,
                               const std::vector<tool::UsbIdentity>& identities, const RuleCoverage& coverage,
                               const SessionFacts& session);

// One check per device: the hubs between it and the computer.
std::vector<Check> CheckHubs(const Host& host, const std::vector<DeviceNode>& nodes);

// A rule that gives a group access, one line per identity, and how to join
// the group: for users who are not at a local seat.
std::string GroupRuleFix(const Host& host, const std::vector<tool::UsbIdentity>& identities);

}  // namespace zel::doctor
