#include "platform/linux/UeventWatch.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace zel::platform {
namespace {

// Multicast groups of the uevent family: the kernel's own messages, and
// udev's, sent once it has handled a kernel message.
constexpr uint32_t kKernelGroup = 1;
constexpr uint32_t kUdevGroup = 2;
// Present while udev runs.
constexpr const char* kUdevControl = "/run/udev/control";

// Only the arrival of a message counts: the rest of a longer one is dropped.
constexpr size_t kMessageBytes = 256;
// Messages read per wait at most, so that a flood cannot hold a wait forever.
constexpr int kMaxMessagesPerWait = 1024;

class NetlinkSource : public UeventSource {
public:
    int Open() override {
        const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
        if (fd < 0) return -1;
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = access(kUdevControl, F_OK) == 0 ? kUdevGroup : kKernelGroup;
        if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
};

// A socket that fails or ends is given up; from then on the watch only
// waits out its time-outs, and the caller's own looks find the changes.
class UeventWatch : public TreeWatch {
public:
    UeventWatch(int fd, Clock& clock) : fd_(fd), clock_(clock) {}
    ~UeventWatch() override { GiveUp(); }
    UeventWatch(const UeventWatch&) = delete;
    UeventWatch& operator=(const UeventWatch&) = delete;

    bool WaitMs(uint32_t timeoutMs) override {
        const uint64_t deadline = clock_.NowMs() + timeoutMs;
        while (fd_ >= 0) {
            pollfd socket{fd_, POLLIN, 0};
            const int ready = poll(&socket, 1, RemainingMs(deadline));
            if (ready == 0) return false;
            if (ready < 0) {
                if (errno != EINTR) GiveUp();
                continue;
            }
            if ((socket.revents & POLLIN) == 0) {
                GiveUp();
                continue;
            }
            if (Drain()) return true;
        }
        if (const int remaining = RemainingMs(deadline); remaining > 0) clock_.SleepMs(static_cast<uint32_t>(remaining));
        return false;
    }

private:
    int RemainingMs(uint64_t deadline) const {
        const uint64_t now = clock_.NowMs();
        return now >= deadline ? 0 : static_cast<int>(std::min<uint64_t>(deadline - now, INT_MAX));
    }

    // Reads what waits on the socket. True when a message was there, or when
    // some were lost because the socket's buffer was full: either way the
    // tree may have changed.
    bool Drain() {
        bool changed = false;
        for (int read = 0; read < kMaxMessagesPerWait; ++read) {
            char message[kMessageBytes];
            const ssize_t length = recv(fd_, message, sizeof(message), MSG_DONTWAIT);
            if (length > 0 || (length < 0 && errno == ENOBUFS)) {
                changed = true;
            } else if (length < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return changed;
            } else if (length == 0 || errno != EINTR) {
                GiveUp();
                return changed;
            }
        }
        return true;
    }

    void GiveUp() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    int fd_;
    Clock& clock_;
};

}  // namespace

UeventSource& SystemUeventSource() {
    static NetlinkSource source;
    return source;
}

std::unique_ptr<TreeWatch> WatchUevents(UeventSource& source, Clock& clock) {
    const int fd = source.Open();
    if (fd < 0) return nullptr;
    return std::make_unique<UeventWatch>(fd, clock);
}

}  // namespace zel::platform
