// A stand-in for the hidraw driver under the Linux backend: it opens the
// fabricated /dev nodes for real, records every open and every ioctl, and
// answers the ioctls as the kernel would for the device it is told sits
// behind each node.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Descriptors.h"
#include "platform/linux/HidrawSyscalls.h"

namespace zel::test {

// What a device does with a report: gets an output report, or answers the
// request for an input report (byte 0 holds the report ID on entry).
struct DeviceBehind {
    uint16_t vendor = 0;
    uint16_t product = 0;
    std::function<void(const Bytes& output)> take = [](const Bytes&) {};
    std::function<void(Bytes& input)> answer = [](Bytes&) {};
};

enum class Call { Info, SetOutput, GetInput, Other };

struct IoctlRecord {
    std::string node;  // hidrawN
    Call call;
    Bytes bytes;       // the report sent, or the one asked for
};

class RecordingDriver : public platform::HidrawSyscalls {
public:
    // Answers the ioctls of /dev/<node>; a node without one fails them.
    void Behind(const std::string& node, DeviceBehind device);

    int Open(const std::string& path, int flags) override;
    int Ioctl(int fd, unsigned long request, void* argument) override;
    int Close(int fd) override;

    // hidrawN of every open, in order, and of those that asked for writing.
    std::vector<std::string> Opened() const;
    std::vector<std::string> OpenedForWriting() const;
    std::vector<IoctlRecord> Ioctls() const;
    // Nodes that got an ioctl of any kind, and those that got a report
    // (set-output or get-input), each once, in order of the first.
    std::vector<std::string> NodesWithIoctls() const;
    std::vector<std::string> NodesWithReports() const;
    void Clear();

private:
    struct OpenRecord {
        std::string node;
        int flags;
    };
    int Answer(const std::string& node, unsigned long request, void* argument);

    mutable std::mutex mutex_;
    std::map<std::string, DeviceBehind> devices_;
    std::map<int, std::string> nodes_;  // open descriptors
    std::vector<OpenRecord> opens_;
    std::vector<IoctlRecord> ioctls_;
};

}  // namespace zel::test
