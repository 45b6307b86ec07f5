// Which HID interfaces may carry the library's vendor commands. The answer
// comes from the device tree alone (identity and report descriptor), before
// anything is opened: an interface that fails it is never opened for
// writing and never receives a report, whoever made the device.
#pragma once

#include "platform/Platform.h"

namespace zel::transport {

// A HID node can be a command interface of ours when its reports are
// unnumbered, with input and output reports, and
//  - its vendor and product ID are the DFU identity or are named by one of
//    the published tables (normal-mode IDs, DFU patch entries), or
//  - its input and output reports have the command length and every
//    collection that holds them lies on a vendor-defined usage page.
// A device of the second kind is ours only if it answers as one; that is
// for identification to find out.
bool IsCommandInterface(zel::platform::NodeId hidNode);

}  // namespace zel::transport
