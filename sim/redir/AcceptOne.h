// Waits on a unix stream socket at a path for one connection (qemu's
// usb-redir chardev) and returns it non-blocking, or -1.
#pragma once

#include <string>

namespace zel::redir {

int AcceptOne(const std::string& path);

}  // namespace zel::redir
