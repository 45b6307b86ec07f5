// The calls through which a hidraw handle reaches the driver: opening a
// node, its ioctls and closing it. The backend makes the operating system's
// own; a test hands the backend a recorder in their place, to see every open
// and every ioctl and to answer them as a kernel would.
#pragma once

#include <string>

#include "ZelHidApi.h"

namespace zel::platform {

class ZEL_API HidrawSyscalls {
public:
    virtual ~HidrawSyscalls() = default;
    // As open(2), ioctl(2) and close(2): -1 with errno set on failure.
    virtual int Open(const std::string& path, int flags) = 0;
    virtual int Ioctl(int fd, unsigned long request, void* argument) = 0;
    virtual int Close(int fd) = 0;
};

// The operating system's calls.
ZEL_API HidrawSyscalls& SystemHidrawSyscalls();

}  // namespace zel::platform
