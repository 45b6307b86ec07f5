// The Linux watch on the device tree, fed by one end of a socket pair in
// place of the kernel's uevent socket, and the search that uses it on a
// fabricated sysfs tree whose device re-enumerates as a real one does.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FakeSysfs.h"
#include "RecordingDriver.h"
#include "ZelHidApi.h"
#include "platform/linux/LinuxPlatform.h"
#include "platform/linux/UeventWatch.h"

namespace zel::test {
namespace {

// Messages as the kernel sends them: a header line, then key=value lines,
// each ended by a zero byte. Only their arrival counts.
const std::string kRemoveMessage = std::string("remove@/devices/usb1/1-1\0ACTION=remove\0SUBSYSTEM=usb\0", 53);
const std::string kAddMessage = std::string("add@/devices/usb1/1-1\0ACTION=add\0SUBSYSTEM=usb\0", 47);

// A source whose socket is one end of a pair; the test holds the other.
class PairSource : public platform::UeventSource {
public:
    PairSource() {
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends_) != 0) ends_[0] = ends_[1] = -1;
    }
    ~PairSource() override {
        if (!given_ && ends_[0] >= 0) close(ends_[0]);
        if (ends_[1] >= 0) close(ends_[1]);
    }
    PairSource(const PairSource&) = delete;
    PairSource& operator=(const PairSource&) = delete;

    int Open() override {
        if (given_) return -1;
        given_ = true;
        return ends_[0];
    }

    bool Send(const std::string& message) {
        return send(ends_[1], message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
    }
    void HangUp() {
        close(ends_[1]);
        ends_[1] = -1;
    }
    // The watch closed its end: this one reads the end of the stream, or a
    // reset when the watch left messages unread, as it may: a search ends as
    // soon as it has the device, and the message that the device came back
    // can still be on its way then.
    bool OtherEndClosed() const {
        char byte = 0;
        const ssize_t length = recv(ends_[1], &byte, 1, MSG_DONTWAIT);
        return length == 0 || (length < 0 && errno == ECONNRESET);
    }

private:
    int ends_[2] = {-1, -1};
    bool given_ = false;
};

// A source that has no socket to give, as in a sandbox without netlink.
class NoSource : public platform::UeventSource {
public:
    int Open() override { return -1; }
};

// Keeps the time the watch sleeps, without sleeping.
class CountingClock : public platform::Clock {
public:
    void SleepMs(uint32_t milliseconds) override { nowMs_ += milliseconds; }
    uint64_t NowMs() override { return nowMs_; }

private:
    uint64_t nowMs_ = 0;
};

TEST(UeventWatch, MessagesEndTheWaitAndAreAllReadByIt) {
    PairSource source;
    CountingClock clock;
    auto watch = platform::WatchUevents(source, clock);
    ASSERT_NE(watch, nullptr);
    EXPECT_FALSE(watch->WaitMs(0)) << "nothing has changed yet";

    ASSERT_TRUE(source.Send(kRemoveMessage));
    ASSERT_TRUE(source.Send(std::string(4000, 'x')));  // longer than the watch reads
    ASSERT_TRUE(source.Send(kAddMessage));
    EXPECT_TRUE(watch->WaitMs(60'000));
    EXPECT_FALSE(watch->WaitMs(0)) << "all three were read by the first wait";

    ASSERT_TRUE(source.Send(kAddMessage));
    EXPECT_TRUE(watch->WaitMs(60'000));
    EXPECT_EQ(clock.NowMs(), 0u) << "no wait slept";
}

// A socket that ends is closed at once, and the watch then only sleeps out
// its time-outs (on its clock), never spinning on the dead socket.
TEST(UeventWatch, SourceThatEndsIsGivenUp) {
    PairSource source;
    CountingClock clock;
    auto watch = platform::WatchUevents(source, clock);
    ASSERT_NE(watch, nullptr);
    source.HangUp();

    EXPECT_FALSE(watch->WaitMs(30));
    EXPECT_EQ(clock.NowMs(), 30u);
    EXPECT_FALSE(watch->WaitMs(20));
    EXPECT_EQ(clock.NowMs(), 50u);
}

TEST(UeventWatch, ClosesItsSocketWhenDone) {
    PairSource source;
    CountingClock clock;
    auto watch = platform::WatchUevents(source, clock);
    ASSERT_NE(watch, nullptr);
    EXPECT_FALSE(source.OtherEndClosed());
    watch.reset();
    EXPECT_TRUE(source.OtherEndClosed());
}

// Without a socket there is no watch, and the platform says so: the search
// then looks at intervals of its own.
TEST(UeventWatch, NoSocketNoWatch) {
    NoSource source;
    CountingClock clock;
    EXPECT_EQ(platform::WatchUevents(source, clock), nullptr);
    FakeSysfs sysfs;
    auto backend = platform::CreateLinuxPlatform(sysfs.SysRoot(), sysfs.DevRoot(), platform::SystemHidrawSyscalls(),
                                                 source);
    EXPECT_EQ(backend->WatchTree(), nullptr);
}

constexpr uint16_t kOurVendor = 0x1209;
constexpr uint16_t kOurProduct = 0x0001;
constexpr uint16_t kDfuVendor = 0x040D;
constexpr uint16_t kDfuProduct = 0x37FF;
constexpr uint8_t kGotoNormalMode = 0x8A;
constexpr uint8_t kGetSubVersion = 0x03;
constexpr uint8_t kGetCustomInfo = 0x0F;

// The firmware in either mode: answers the sub-version and the custom
// information that the way back into normal mode asks for.
DeviceBehind Firmware(uint16_t vendor, uint16_t product, std::function<void(uint8_t code)> onCommand = {}) {
    auto code = std::make_shared<uint8_t>(0);
    DeviceBehind device{vendor, product};
    device.take = [code, onCommand](const Bytes& report) {
        *code = report.size() > 1 ? report[1] : 0;
        if (onCommand) onCommand(*code);
    };
    device.answer = [code](Bytes& report) {
        report[1] = *code;
        if (*code == kGetSubVersion) report[5] = 0x07, report[6] = 0x02, report[7] = 0x01;
        if (*code == kGetCustomInfo) report[5] = 2, report[6] = 0x00, report[7] = 0x02;
    };
    return device;
}

// The device in DFU mode on port 1 of the root hub takes 0x8A, leaves (the
// kernel removes it and says so), and comes back in normal mode under a
// new HID node and a new hidraw node (the old node is still
// held open by the library). The search follows the messages: it takes
// the device in normal mode without ever opening the old node again.
// The device leaves while it takes the command, before the search begins:
// the search leaves the old node alone only for a time on the real clock
// (the simulated bus tests that time on its own clock), so a departure on
// another thread could come after it under load. It comes back on another
// thread, while the search waits.
TEST(UeventWatch, SearchFollowsTheMessagesOfAReEnumeration) {
    FakeSysfs sysfs;
    sysfs.AddRootHub(1);
    sysfs.AddUsbDevice("1-1", FakeUsbDevice{.interfaces = 1});
    sysfs.AddHidNode("1-1:1.0", {.vendor = kDfuVendor, .product = kDfuProduct, .instance = 1, .hidraw = 0});
    PairSource source;
    RecordingDriver driver;
    std::thread reEnumeration;
    driver.Behind("hidraw0", Firmware(kDfuVendor, kDfuProduct, [&](uint8_t code) {
                      if (code != kGotoNormalMode) return;
                      sysfs.RemoveUsbDevice("1-1");
                      source.Send(kRemoveMessage);
                      reEnumeration = std::thread([&] {
                          sysfs.AddUsbDevice("1-1", FakeUsbDevice{.interfaces = 2, .devnum = 3});
                          sysfs.AddHidNode("1-1:1.0",
                                           {.vendor = kOurVendor, .product = kOurProduct, .instance = 2, .hidraw = 1});
                          source.Send(kAddMessage);
                      });
                  }));
    driver.Behind("hidraw1", Firmware(kOurVendor, kOurProduct));
    auto backend = platform::CreateLinuxPlatform(sysfs.SysRoot(), sysfs.DevRoot(), driver, source);
    platform::SetCurrent(backend.get());
    SetZelRefindWait(RefindWait::BusEvents);

    CZelUsbDeviceList* list = EnumZelUsbDevices(true, nullptr);
    ASSERT_EQ(list->GetCount(), 1);
    CZelUsbDevice* device = list->GetAt(0);
    ASSERT_EQ(device->GetCurrentMode(), 1);
    driver.Clear();

    EXPECT_TRUE(device->SwitchToNormalMode());
    if (reEnumeration.joinable()) reEnumeration.join();

    EXPECT_EQ(device->GetCurrentMode(), 0);
    EXPECT_EQ(platform::ToUtf8(device->GetDevicePath()), sysfs.DevNode(1));
    EXPECT_EQ(device->GetSubVersion(), 0x00010207u);
    EXPECT_EQ(driver.Opened(), std::vector<std::string>{"hidraw1"});
    EXPECT_TRUE(source.OtherEndClosed()) << "the search's watch is closed";

    ReleaseZelUsbDevices();
    SetZelRefindWait(RefindWait::FixedPauses);
    platform::SetCurrent(nullptr);
}

}  // namespace
}  // namespace zel::test
