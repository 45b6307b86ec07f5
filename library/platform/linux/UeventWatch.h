// Watches the device tree through the kernel's change messages (uevents): a
// message arrives whenever a device is added or removed. What changed is read
// from sysfs afterwards, so the messages are only counted, never parsed, and
// neither their format nor a library to read them is needed.
#pragma once

#include <memory>

#include "ZelHidApi.h"
#include "platform/Platform.h"

namespace zel::platform {

// Where a watch gets its messages from: a datagram socket that becomes
// readable when a device comes or goes. The backend opens the system's; a
// test hands in one end of a socket pair and sends on the other.
class ZEL_API UeventSource {
public:
    virtual ~UeventSource() = default;
    // A new non-blocking datagram socket that the caller closes, or -1 when
    // none can be had (no netlink in a sandbox, say).
    virtual int Open() = 0;
};

// The kernel's uevent socket. While udev runs, the messages come from udev
// once its rules have run, so that a new node already has the permissions the
// rules give it; without udev (a container, a minimal system) they come from
// the kernel itself.
ZEL_API UeventSource& SystemUeventSource();

// A watch on a socket of the source, waiting on `clock`; null when the
// source has none to give.
std::unique_ptr<TreeWatch> WatchUevents(UeventSource& source, Clock& clock);

}  // namespace zel::platform
