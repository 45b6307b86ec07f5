/*
 * Tests the simulated USB bus and the platform layer over it. This covers the tree of hubs, ports,
 * interface nodes and HID nodes with their instance ids, and replugs that give new nodes and paths
 * and kill old handles. It also covers handle queries and report length checks, the report log
 * with virtual timestamps, and blocking reads that end on a report, a timeout, a cancel or an
 * unplug. Tree watches woken by plug changes and handles that outlive their bus are tested too.
 * The fixture shares one virtual clock, bus, platform and echoing model, so the bytes a test reads
 * back show what reached the device. Tests that wait on another thread drive the clock from this
 * one.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "SimTestSupport.h"
#include "platform/sim/SimBus.h"
#include "platform/sim/SimPlatform.h"

namespace zel::sim {
namespace {

using test::Bytes;
using test::Report;

// Answers every input report with the last output report it got.
class EchoModel : public SimDeviceModel {
public:
    bool SetOutputReport(const uint8_t* report, size_t length) override {
        // Keeps the whole output report, byte 0 included.
        last.assign(report, report + length);
        return true;
    }
    bool GetInputReport(uint8_t* report, size_t length) override {
        // Copies from index 1 up to the shorter of the two lengths. Byte 0, and any bytes past the
        // last output, keep what the caller put there.
        for (size_t i = 1; i < length && i < last.size(); ++i) report[i] = last[i];
        return true;
    }
    Bytes last;
};

// A composite of three interfaces, with the HID node under interface 1 and two paths to it;
// identity 0x12090042.
SimUsbDeviceSpec CompositeSpec() {
    SimUsbDeviceSpec shape;
    shape.vendorId = 0x1209;
    shape.productId = 0x0042;
    shape.release = 0x0101;
    shape.productString = L"Echo";
    shape.serialNumber = L"E-1";
    shape.interfaceCount = 3;
    shape.hidInterface = 1;
    shape.hidPathCount = 2;
    return shape;
}

// A plain HID device with no interface nodes; identity 0x040D37FF.
SimUsbDeviceSpec PlainHidSpec() {
    SimUsbDeviceSpec shape;
    shape.vendorId = 0x040D;
    shape.productId = 0x37FF;
    shape.interfaceCount = 0;
    return shape;
}

class SimBusTest : public ::testing::Test {
protected:
    // Members are built in declaration order: the bus takes the clock and the platform takes the
    // bus, so this order must stay.
    SimClock clock;
    SimBus bus{clock};
    SimPlatform platform{bus};
    EchoModel model;
    // A root hub with 2 ports, and a 4-port hub on its port 2.
    NodeId root = bus.AddRootHub(2);
    NodeId hub = bus.PlugHub(root, 2, 4);
};

TEST_F(SimBusTest, TreeFollowsHubsPortsInterfacesAndHidNodes) {
    NodeId composite = bus.Plug(hub, 3, CompositeSpec(), &model);
    NodeId plain = bus.Plug(root, 1, PlainHidSpec(), &model);
    ASSERT_NE(composite, 0u);
    ASSERT_NE(plain, 0u);

    // The root is "usb1"; each device id chains the root port and then the hub port, so "1-2.3" is
    // port 3 of the hub on root port 2.
    EXPECT_EQ(bus.InstanceId(root), L"usb1");
    EXPECT_EQ(bus.InstanceId(hub), L"1-2");
    EXPECT_EQ(bus.InstanceId(composite), L"1-2.3");
    EXPECT_EQ(bus.InstanceId(plain), L"1-1");
    EXPECT_EQ(bus.Parent(hub), root);
    EXPECT_EQ(bus.Parent(composite), hub);
    EXPECT_EQ(bus.Parent(root), 0u);
    EXPECT_EQ(bus.HubPort(composite), 3);
    EXPECT_EQ(bus.HubPort(hub), 2);
    // The root hub has no port, shown as -1.
    EXPECT_EQ(bus.HubPort(root), -1);
    // USB devices below the root, listed in plug order, hubs included.
    EXPECT_EQ(bus.UsbDevices(), (std::vector<NodeId>{hub, composite, plain}));
    EXPECT_TRUE(bus.IsComposite(composite));
    EXPECT_FALSE(bus.IsComposite(plain));
    EXPECT_FALSE(bus.IsComposite(hub));

    // Composite: three interface nodes, the HID node below the second.
    NodeId first = bus.FirstChild(composite);
    NodeId second = bus.NextSibling(first);
    NodeId third = bus.NextSibling(second);
    // Interface ids append ":1.n", where n is the interface number, here 1.
    EXPECT_EQ(bus.InstanceId(second), L"1-2.3:1.1");
    EXPECT_EQ(bus.NextSibling(third), 0u);
    EXPECT_EQ(bus.FirstChild(first), 0u);
    NodeId compositeHid = bus.FirstChild(second);
    EXPECT_TRUE(bus.IsHidNode(compositeHid));
    EXPECT_FALSE(bus.IsHidNode(second));
    EXPECT_EQ(bus.HidIdentity(compositeHid), 0x12090042u);
    // The composite was plugged first, so its two paths take the first numbers.
    EXPECT_EQ(bus.HidInterfaces(compositeHid), (std::vector<std::wstring>{L"/sim/hidraw0", L"/sim/hidraw1"}));

    // Plain HID device: the HID node hangs directly below the device.
    NodeId plainHid = bus.FirstChild(plain);
    EXPECT_TRUE(bus.IsHidNode(plainHid));
    EXPECT_EQ(bus.Parent(plainHid), plain);
    EXPECT_EQ(bus.HidIdentity(plainHid), 0x040D37FFu);
    EXPECT_EQ(bus.HidNodes(), (std::vector<NodeId>{compositeHid, plainHid}));
    // The plain device got the next path number.
    EXPECT_EQ(bus.PresentHidInterfaces(),
              (std::vector<std::wstring>{L"/sim/hidraw0", L"/sim/hidraw1", L"/sim/hidraw2"}));
}

TEST_F(SimBusTest, ReplugGivesNewNodesAndPathsAndOldHandlesFail) {
    NodeId before = bus.Plug(hub, 1, CompositeSpec(), &model);
    std::vector<std::wstring> oldPaths = bus.PathsOfDevice(before);
    auto handle = platform.OpenHid(oldPaths[0]);
    ASSERT_NE(handle, nullptr);
    // A port holds one device; plugging onto a taken port returns 0.
    EXPECT_EQ(bus.Plug(hub, 1, CompositeSpec(), &model), 0u) << "port taken";

    EXPECT_TRUE(bus.Unplug(hub, 1));
    // Unplugging an empty port reports false.
    EXPECT_FALSE(bus.Unplug(hub, 1));
    EXPECT_EQ(bus.DeviceOnPort(hub, 1), 0u);
    EXPECT_EQ(bus.FirstChild(hub), 0u);
    EXPECT_EQ(bus.HidNodes(), std::vector<NodeId>{});
    EXPECT_EQ(platform.OpenHid(oldPaths[0]), nullptr);

    platform::HidAttributes attributes;
    std::wstring text;
    uint32_t in = 0, out = 0;
    Bytes report = Report({0x01});
    EXPECT_FALSE(handle->GetAttributes(attributes));
    EXPECT_FALSE(handle->GetProductString(text));
    EXPECT_FALSE(handle->GetReportLengths(in, out));
    EXPECT_FALSE(handle->SetOutputReport(report.data(), report.size()));
    EXPECT_FALSE(handle->GetInputReport(report.data(), report.size()));
    // Even an endless read (-1) on a dead handle returns Failed at once instead of blocking.
    EXPECT_EQ(handle->ReadInputReport(report.data(), report.size(), -1), platform::ReadStatus::Failed);

    NodeId after = bus.Plug(hub, 1, CompositeSpec(), &model);
    EXPECT_GT(after, before);
    std::vector<std::wstring> newPaths = bus.PathsOfDevice(after);
    // Path numbers are not reused: the replugged device gets hidraw2 and hidraw3.
    EXPECT_EQ(newPaths, (std::vector<std::wstring>{L"/sim/hidraw2", L"/sim/hidraw3"}));
    EXPECT_FALSE(handle->SetOutputReport(report.data(), report.size())) << "an old handle stays dead";
}

TEST_F(SimBusTest, HandleAnswersIdentityStringsAndLengths) {
    SimUsbDeviceSpec shape = CompositeSpec();
    shape.inputReportLength = 8;
    shape.outputReportLength = 16;
    bus.Plug(hub, 1, shape, &model);
    auto handle = platform.OpenHid(L"/sim/hidraw1");  // second path of the same HID node
    ASSERT_NE(handle, nullptr);
    platform::HidAttributes attributes;
    ASSERT_TRUE(handle->GetAttributes(attributes));
    EXPECT_EQ(attributes.vendorId, 0x1209);
    EXPECT_EQ(attributes.productId, 0x0042);
    EXPECT_EQ(attributes.version, 0x0101);
    std::wstring product, serial, languages;
    EXPECT_TRUE(handle->GetProductString(product));
    EXPECT_TRUE(handle->GetSerialNumberString(serial));
    EXPECT_TRUE(handle->GetIndexedString(0, languages));
    EXPECT_EQ(product, L"Echo");
    EXPECT_EQ(serial, L"E-1");
    // Index 0 returns the language list, here the single id 0x0409.
    EXPECT_EQ(languages, std::wstring(1, wchar_t{0x0409}));
    uint32_t in = 0, out = 0;
    ASSERT_TRUE(handle->GetReportLengths(in, out));
    EXPECT_EQ(in, 8u);
    EXPECT_EQ(out, 16u);

    // Only whole reports of the interface's lengths pass.
    Bytes tooLong = Report({0x07}, 17), exact = Report({0x07, 0x08}, 16), answer(8, 0);
    EXPECT_FALSE(handle->SetOutputReport(tooLong.data(), tooLong.size()));
    EXPECT_TRUE(handle->SetOutputReport(exact.data(), exact.size()));
    ASSERT_TRUE(handle->GetInputReport(answer.data(), answer.size()));
    // The 8-byte input gets bytes 1 to 7 of the echo (0x07, 0x08, then zeros), and byte 0 stays 0.
    EXPECT_EQ(answer, (Bytes{0, 0x07, 0x08, 0, 0, 0, 0, 0}));
}

TEST_F(SimBusTest, LogRecordsEveryReportWithTimePathDirectionAndBytes) {
    NodeId device = bus.Plug(hub, 1, CompositeSpec(), &model);
    auto handle = platform.OpenHid(L"/sim/hidraw0");
    // Each transfer now costs 125 µs of virtual time.
    bus.SetTransferLatencyUs(125);
    clock.SleepMs(10);
    Bytes out = Report({0x03, 0xAB}), in = Report({});
    ASSERT_TRUE(handle->SetOutputReport(out.data(), out.size()));
    ASSERT_TRUE(handle->GetInputReport(in.data(), in.size()));
    bus.SendInterruptReport(device, {0x00, 0x55});

    std::vector<ReportRecord> log = bus.Log().Records();
    ASSERT_EQ(log.size(), 4u);  // one interrupt report per interface path
    // The clock is at 10 ms (10,000 µs), and the 125 µs latency is added; the next transfer lands
    // at 10,250 µs.
    EXPECT_EQ(log[0].timeUs, 10'125u);
    EXPECT_EQ(log[0].direction, ReportDirection::SetOutput);
    EXPECT_EQ(log[0].path, L"/sim/hidraw0");
    EXPECT_EQ(log[0].bytes, out);
    EXPECT_EQ(log[1].timeUs, 10'250u);
    EXPECT_EQ(log[1].direction, ReportDirection::GetInput);
    EXPECT_EQ(log[1].bytes, out);  // the echo
    EXPECT_EQ(log[2].direction, ReportDirection::InterruptIn);
    EXPECT_EQ(log[2].bytes, Report({0x55}));
    EXPECT_EQ(log[3].path, L"/sim/hidraw1");
    bus.Log().Clear();
    EXPECT_EQ(bus.Log().Size(), 0u);
}

// Drives the clock on this thread until the read on the other one ends.
platform::ReadStatus FinishRead(SimClock& clock, std::future<platform::ReadStatus>& read) {
    // Read timeouts run on the virtual clock, so a timed read would never end unless this thread
    // advances it. The yield lets the reading thread see each 10 ms step.
    while (read.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        clock.SleepMs(10);
        std::this_thread::yield();
    }
    return read.get();
}

TEST_F(SimBusTest, BlockingReadEndsOnReportTimeoutCancelOrUnplug) {
    NodeId device = bus.Plug(hub, 1, CompositeSpec(), &model);
    auto handle = platform.OpenHid(L"/sim/hidraw0");
    Bytes report(65, 0);
    auto readAsync = [&](int timeoutMs) {
        // timeoutMs is copied because the outer parameter dies when the lambda returns; report and
        // handle are captured by reference and outlive each read.
        return std::async(std::launch::async, [&, timeoutMs] {
            return handle->ReadInputReport(report.data(), report.size(), timeoutMs);
        });
    };

    // The report is queued before the read starts, so the endless read returns it at once.
    bus.SendInterruptReport(device, {0x00, 0x11});
    auto delivered = readAsync(-1);
    EXPECT_EQ(delivered.get(), platform::ReadStatus::Ok);
    EXPECT_EQ(report, Report({0x11}));

    uint64_t start = clock.NowMs();
    auto timed = readAsync(250);
    EXPECT_EQ(FinishRead(clock, timed), platform::ReadStatus::TimedOut);
    // At least 250 ms of virtual time passed, in 10 ms steps.
    EXPECT_GE(clock.NowMs() - start, 250u);

    auto cancelled = readAsync(-1);
    // The cancel stays in force until ResetCancel. The read ends Cancelled whether it started
    // before or after this call, and so does the later 0 ms read.
    handle->CancelRead();
    EXPECT_EQ(cancelled.get(), platform::ReadStatus::Cancelled);
    EXPECT_EQ(handle->ReadInputReport(report.data(), report.size(), 0), platform::ReadStatus::Cancelled);
    handle->ResetCancel();
    // After the reset, a 0 ms read with nothing queued times out.
    EXPECT_EQ(handle->ReadInputReport(report.data(), report.size(), 0), platform::ReadStatus::TimedOut);

    auto unplugged = readAsync(-1);
    bus.Unplug(hub, 1);
    // Unplugging ends a pending endless read with Failed.
    EXPECT_EQ(unplugged.get(), platform::ReadStatus::Failed);
}

// A watch's wait ends at the bus's next plug or unplug, with the clock at
// that moment, or at its deadline. The clock's other events run on the way
// without ending it, and a change made before the wait ends it at once.
TEST_F(SimBusTest, WatchWaitEndsAtThePlugOrUnplugOrAtItsDeadline) {
    auto watch = platform.WatchTree();
    ASSERT_NE(watch, nullptr);
    bool ticked = false;
    // Three events: an unrelated tick at 100 ms, a plug at 300 ms and an unplug at 700 ms.
    clock.ScheduleInMs(100, [&] { ticked = true; });
    clock.ScheduleInMs(300, [&] { bus.Plug(hub, 1, CompositeSpec(), &model); });
    clock.ScheduleInMs(700, [&] { bus.Unplug(hub, 1); });

    // The wait runs the tick along the way and ends at the plug, at 300 ms.
    EXPECT_TRUE(watch->WaitMs(1000));
    EXPECT_TRUE(ticked);
    EXPECT_EQ(clock.NowMs(), 300u);
    // From 300 ms, a 200 ms wait sees no change and ends at its deadline, 500 ms.
    EXPECT_FALSE(watch->WaitMs(200));
    EXPECT_EQ(clock.NowMs(), 500u);
    EXPECT_TRUE(watch->WaitMs(1000));
    EXPECT_EQ(clock.NowMs(), 700u);

    // The clock stays at 700 ms through both waits; the 0 ms wait finds nothing left pending.
    bus.Plug(hub, 2, PlainHidSpec(), &model);
    EXPECT_TRUE(watch->WaitMs(1000));
    EXPECT_EQ(clock.NowMs(), 700u);
    EXPECT_FALSE(watch->WaitMs(0));
    EXPECT_EQ(clock.NowMs(), 700u);
    bus.Unplug(hub, 2);
}

TEST(SimBusLifetime, HandleThatOutlivesItsBusFails) {
    SimClock clock;
    EchoModel model;
    // The bus is on the heap so it can be destroyed while a handle from it is still alive.
    auto bus = std::make_unique<SimBus>(clock);
    bus->Plug(bus->AddRootHub(1), 1, CompositeSpec(), &model);
    auto handle = bus->Open(L"/sim/hidraw0");
    ASSERT_NE(handle, nullptr);
    // Once the bus is gone, the handle's calls fail, and the endless read returns Failed instead
    // of blocking.
    bus.reset();
    Bytes report = Report({0x01});
    platform::HidAttributes attributes;
    EXPECT_FALSE(handle->GetAttributes(attributes));
    EXPECT_FALSE(handle->SetOutputReport(report.data(), report.size()));
    EXPECT_EQ(handle->ReadInputReport(report.data(), report.size(), -1), platform::ReadStatus::Failed);
    clock.SleepMs(1);  // the bus no longer listens
}

TEST_F(SimBusTest, UnknownPortAndEmptyHubsAnswerNothing) {
    SimUsbDeviceSpec shape = CompositeSpec();
    shape.portUnknown = true;
    NodeId device = bus.Plug(hub, 4, shape, &model);
    // portUnknown keeps the device plugged, but its port reads as -1.
    EXPECT_EQ(bus.HubPort(device), -1);
    // The hub's ports run from 1 to 4, so ports 5 and 0 are refused with 0.
    EXPECT_EQ(bus.Plug(hub, 5, shape, &model), 0u) << "no port 5";
    EXPECT_EQ(bus.Plug(hub, 0, shape, &model), 0u);
    // Only hubs accept devices.
    EXPECT_EQ(bus.Plug(device, 1, shape, &model), 0u) << "not a hub";
    // An id that names no node has no parent.
    EXPECT_EQ(bus.Parent(12345), 0u);
    // HidIdentity answers only for HID nodes; a USB device node gives 0.
    EXPECT_EQ(bus.HidIdentity(device), 0u) << "not a HID node";
}

}  // namespace
}  // namespace zel::sim
