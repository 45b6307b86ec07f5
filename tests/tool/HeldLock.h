// Another process's hold on a simulated device: the lock file beside the
// device's flash file, locked by the test process with its process ID in it,
// as a running tool holds it.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

namespace zel::test {

class HeldLock {
public:
    explicit HeldLock(const std::string& file) : fd_(open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
        if (fd_ < 0 || flock(fd_, LOCK_EX | LOCK_NB) != 0) return;
        const std::string pid = std::to_string(getpid()) + "\n";
        held_ = ftruncate(fd_, 0) == 0 && write(fd_, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
    }
    ~HeldLock() {
        if (fd_ >= 0) close(fd_);
    }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

    bool Held() const { return held_; }

private:
    int fd_;
    bool held_ = false;
};

}  // namespace zel::test
