/*
 * Routes the hidraw call interface straight to the operating system's open, ioctl and close;
 * SystemHidrawSyscalls returns one function-local instance, built on first use and kept until the
 * program exits.
 */
#include "platform/linux/HidrawSyscalls.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace zel::platform {
namespace {

class SystemCalls : public HidrawSyscalls {
public:
    int Open(const std::string& path, int flags) override { return open(path.c_str(), flags); }
    int Ioctl(int fd, unsigned long request, void* argument) override { return ioctl(fd, request, argument); }
    int Close(int fd) override { return close(fd); }
};

}  // namespace

HidrawSyscalls& SystemHidrawSyscalls() {
    static SystemCalls calls;
    return calls;
}

}  // namespace zel::platform
