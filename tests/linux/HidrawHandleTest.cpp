// The hidraw handle on fabricated nodes: what it reads from sysfs, how it
// frames interrupt reports, and that its waits end by data, time-out or
// cancel. The node is a pipe here, so the driver's ioctls fail, as they do
// on a kernel that lacks them; on a real kernel they are proven elsewhere.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "FakeSysfs.h"
#include "platform/linux/LinuxPlatform.h"

namespace zel::test {
namespace {

using platform::HidHandle;
using platform::ReadStatus;

// hidraw number of the fake node. OpenDevice and Send both build the /dev path from it, and
// kHidraw + 1 names a node that was never made.
constexpr int kHidraw = 4;
// One report-ID byte plus 64 data bytes. This matches the 65 input and 65 output lengths that the
// sysfs cases expect for kVendor64.
constexpr size_t kReport65 = 65;

// Members are destroyed in reverse order of declaration, so the handle is released before the
// backend that opened it, and both before the fake tree.
struct Device {
    FakeSysfs sysfs;
    std::unique_ptr<platform::Platform> backend;
    std::unique_ptr<HidHandle> handle;
};

// Builds root hub 1, a hub at 1-1 and the device under test at 1-1.3, with its HID node on
// interface 1.0 backed by a FIFO, then opens that node through the backend. It throws instead of
// returning a null handle, so every test can dereference the handle directly.
std::unique_ptr<Device> OpenDevice(const FakeUsbDevice& usb, const Bytes& descriptor) {
    auto device = std::make_unique<Device>();
    device->sysfs.AddRootHub(1);
    device->sysfs.AddUsbDevice("1-1", FakeUsbDevice{.interfaces = 1, .product = "Hub"});
    device->sysfs.AddUsbDevice("1-1.3", usb);
    device->sysfs.AddHidNode("1-1.3:1.0", {.vendor = 0x1234, .product = 0x5678, .hidraw = kHidraw,
                                           .descriptor = descriptor, .fifo = true});
    device->backend = platform::CreateLinuxPlatform(device->sysfs.SysRoot(), device->sysfs.DevRoot());
    device->handle = device->backend->OpenHid(platform::FromUtf8(device->sysfs.DevNode(kHidraw)));
    if (device->handle == nullptr) throw std::runtime_error("the fake hidraw node did not open");
    return device;
}

// What the device sends on its interrupt endpoint.
void Send(const Device& device, const Bytes& report) {
    // With O_NONBLOCK, opening a FIFO for writing fails at once when nothing holds its read end,
    // instead of blocking. A node nobody reads therefore fails the assert rather than hanging the
    // test.
    int fd = open(device.sysfs.DevNode(kHidraw).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // One write carries one report, and its bytes stay in the FIFO until the handle reads them.
    ASSERT_EQ(write(fd, report.data(), report.size()), static_cast<ssize_t>(report.size()));
    close(fd);
}

// Bytes first, first + 1, and so on. The cast wraps modulo 256, so Counting(3, 0xFE) gives FE FF
// 00.
Bytes Counting(size_t length, uint8_t first) {
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

struct SysfsCase {
    const char* name;
    FakeUsbDevice usb;
    Bytes descriptor;
    std::wstring product;
    std::optional<std::wstring> serial;
    // Input and output report lengths, or nullopt when GetReportLengths is expected to return
    // false.
    std::optional<std::pair<uint32_t, uint32_t>> lengths;
};

// Lets gtest print a failing case by its name instead of dumping the bytes of every field.
void PrintTo(const SysfsCase& c, std::ostream* out) { *out << c.name; }

class HidrawHandleSysfs : public testing::TestWithParam<SysfsCase> {};

TEST_P(HidrawHandleSysfs, ReadsStringsAndLengths) {
    const SysfsCase& c = GetParam();
    auto device = OpenDevice(c.usb, c.descriptor);
    HidHandle& handle = *device->handle;

    std::wstring product;
    EXPECT_TRUE(handle.GetProductString(product));
    EXPECT_EQ(product, c.product);
    std::wstring serial;
    bool hasSerial = handle.GetSerialNumberString(serial);
    // Comparing optionals checks in one expectation both whether a serial was reported and what
    // its text is.
    EXPECT_EQ(hasSerial ? std::optional(serial) : std::nullopt, c.serial);
    // String 0 reads as empty, so a serial that sysfs shows is kept.
    std::wstring languages = L"stale";
    EXPECT_TRUE(handle.GetIndexedString(0, languages));
    EXPECT_EQ(languages, L"");
    EXPECT_FALSE(handle.GetIndexedString(1, languages));
    uint32_t input = 0;
    uint32_t output = 0;
    // Lengths come from the report descriptor. The third case expects none because its descriptor
    // pops without a push, which ReportDescriptorTest shows is refused as malformed.
    bool hasLengths = handle.GetReportLengths(input, output);
    EXPECT_EQ(hasLengths ? std::optional(std::make_pair(input, output)) : std::nullopt, c.lengths);
}

// In the third case the device has no product string, and the expected product is the "Touch
// Controller" text. Its serial file exists but is empty, so it reads as true with an empty string,
// unlike NoSerialFile, which expects nullopt.
INSTANTIATE_TEST_SUITE_P(
    Linux, HidrawHandleSysfs,
    testing::Values(
        SysfsCase{"CompositeWithSerial",
                  {.interfaces = 2, .product = "Zeichenbrett Gr\xC3\xB6\xC3\x9F" "e", .serial = "A1B2C3"},
                  kVendor64, L"Zeichenbrett Gr\u00F6\u00DF" L"e", L"A1B2C3", std::make_pair(65u, 65u)},
        SysfsCase{"NoSerialFile", {.interfaces = 1, .product = "ZEL DFU Device"}, kVendor8Out,
                  L"ZEL DFU Device", std::nullopt, std::make_pair(65u, 9u)},
        SysfsCase{"UnreadableDescriptor", {.interfaces = 2, .serial = ""}, {0x75, 0x08, 0xB4},
                  L"Touch Controller", L"", std::nullopt}),
    [](const testing::TestParamInfo<SysfsCase>& info) { return info.param.name; });

// Each driver call is expected to fail without side effects. A failed GetInputReport leaves the
// buffer as it was, and null buffers are refused. A null read returns Failed, not TimedOut, even
// with a zero time-out and no data pending.
TEST(HidrawHandle, FailsCleanlyWhereTheDriverRefuses) {
    auto device = OpenDevice(FakeUsbDevice{.interfaces = 2}, kVendor64);
    HidHandle& handle = *device->handle;

    platform::HidAttributes attributes;
    EXPECT_FALSE(handle.GetAttributes(attributes));
    Bytes report = Counting(kReport65, 0);
    EXPECT_FALSE(handle.SetOutputReport(report.data(), report.size()));
    EXPECT_FALSE(handle.GetInputReport(report.data(), report.size()));
    EXPECT_EQ(report, Counting(kReport65, 0));
    EXPECT_FALSE(handle.SetOutputReport(nullptr, kReport65));
    EXPECT_EQ(handle.ReadInputReport(nullptr, kReport65, 0), ReadStatus::Failed);

    // hidraw5 was never created, so opening it is expected to give a null handle rather than a
    // handle that fails later.
    EXPECT_EQ(device->backend->OpenHid(platform::FromUtf8(device->sysfs.DevNode(kHidraw + 1))), nullptr);
}

struct ReadCase {
    const char* name;
    Bytes descriptor;
    Bytes sent;
    size_t bufferLength;
    Bytes expected;
};

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class HidrawHandleRead : public testing::TestWithParam<ReadCase> {};

TEST_P(HidrawHandleRead, PutsReportIdInByteZero) {
    const ReadCase& c = GetParam();
    auto device = OpenDevice(FakeUsbDevice{.interfaces = 2}, c.descriptor);
    Send(*device, c.sent);

    // Filled with 0xEE so that any byte the read fails to write shows up as a mismatch against the
    // expected report.
    Bytes report(c.bufferLength, 0xEE);
    EXPECT_EQ(device->handle->ReadInputReport(report.data(), report.size(), 1000), ReadStatus::Ok);
    EXPECT_EQ(report, c.expected);
}

// Takes head by value, so the caller's bytes are copied and the result can be built in one
// expression.
Bytes Concat(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// In Numbered, the report ID arrives as the first byte and is kept in place. The buffer is 9
// bytes, one ID plus 8 data. In Unnumbered, a zero is put in front, so 64 bytes sent fill all 65.
INSTANTIATE_TEST_SUITE_P(
    Linux, HidrawHandleRead,
    testing::Values(
        // hidraw delivers unnumbered reports without the ID byte.
        ReadCase{"Unnumbered", kVendor64, Counting(64, 1), kReport65, Concat({0x00}, Counting(64, 1))},
        ReadCase{"Numbered", kKeyboardWithConsumer, Concat({0x01}, Counting(8, 0x10)), 9,
                 Concat({0x01}, Counting(8, 0x10))},
        // A short report leaves zeros, not what the buffer held before.
        ReadCase{"ShortReport", kVendor64, {0xA0, 0xA1, 0xA2}, kReport65,
                 Concat({0x00, 0xA0, 0xA1, 0xA2}, Bytes(61, 0x00))}),
    [](const testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

// The order matters. A zero time-out with nothing sent gives TimedOut. A cancel made while a
// report is waiting still wins, and twice, so one read does not clear it. After ResetCancel, the
// report that waited through both cancelled reads is read intact.
TEST(HidrawHandle, CancelStandsUntilReset) {
    auto device = OpenDevice(FakeUsbDevice{.interfaces = 2}, kVendor64);
    HidHandle& handle = *device->handle;
    Bytes report(kReport65, 0);

    EXPECT_EQ(handle.ReadInputReport(report.data(), report.size(), 0), ReadStatus::TimedOut);
    Send(*device, Counting(64, 1));
    handle.CancelRead();
    EXPECT_EQ(handle.ReadInputReport(report.data(), report.size(), 1000), ReadStatus::Cancelled);
    EXPECT_EQ(handle.ReadInputReport(report.data(), report.size(), 1000), ReadStatus::Cancelled);
    handle.ResetCancel();
    EXPECT_EQ(handle.ReadInputReport(report.data(), report.size(), 1000), ReadStatus::Ok);
    EXPECT_EQ(report, Concat({0x00}, Counting(64, 1)));
}

// A time-out of -1 waits without limit. CancelRead may run before or after the thread starts
// waiting, and either order must end in Cancelled. status is written only by the reader and read
// only after join.
TEST(HidrawHandle, CancelFromAnotherThreadEndsAnEndlessWait) {
    auto device = OpenDevice(FakeUsbDevice{.interfaces = 2}, kVendor64);
    HidHandle& handle = *device->handle;
    ReadStatus status = ReadStatus::Ok;
    std::thread reader([&] {
        Bytes report(kReport65, 0);
        status = handle.ReadInputReport(report.data(), report.size(), -1);
    });
    handle.CancelRead();
    reader.join();
    EXPECT_EQ(status, ReadStatus::Cancelled);
}

}  // namespace
}  // namespace zel::test
