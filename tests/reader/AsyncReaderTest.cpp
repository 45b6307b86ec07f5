// The asynchronous input reader against the simulated device's interrupt
// input reports: who receives what, on which thread, and how it stops.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "aux/OpenedDevice.h"

namespace zel::auxtest {
namespace {

constexpr uint32_t kMessage = 0x8001;
constexpr size_t kInputLength = 65;
// Bound on waiting for a report that must come; only reached when it fails.
constexpr auto kArrivalBound = std::chrono::seconds(10);

Bytes InputReport(uint8_t tag) { return Report({0x00, 0xA0, tag}, kInputLength); }

struct Delivery {
    uint32_t message;
    Bytes report;
    std::thread::id thread;
};

// Stands for a window and its message queue: keeps its own copy of each
// report for the program's event loop to drain (a Qt program would emit a
// queued signal from PostReport instead). Also serves as a callback's sink.
class Receiver : public CNotifyTarget {
public:
    void PostReport(uint32_t message, uint32_t length, const uint8_t* report) override {
        std::lock_guard lock(m_mutex);
        m_items.push_back({message, Bytes(report, report + length), std::this_thread::get_id()});
        m_arrived.notify_all();
    }

    static void OnReport(void* param, unsigned char* report, uint32_t length) {
        static_cast<Receiver*>(param)->PostReport(0, length, report);
    }

    // The reports received once there are `count` of them.
    std::vector<Delivery> WaitFor(size_t count) {
        std::unique_lock lock(m_mutex);
        bool arrived = m_arrived.wait_for(lock, kArrivalBound, [&] { return m_items.size() >= count; });
        EXPECT_TRUE(arrived) << "only " << m_items.size() << " of " << count << " reports arrived";
        return m_items;
    }

    std::vector<Bytes> Reports() {
        std::lock_guard lock(m_mutex);
        std::vector<Bytes> reports;
        for (const Delivery& item : m_items) reports.push_back(item.report);
        return reports;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<Delivery> m_items;
};

class AsyncReaderTest : public testing::Test {
protected:
    explicit AsyncReaderTest(const sim::ZelSimDeviceConfig& config = {}) : m_opened(config) {}

    void SetUp() override { ASSERT_TRUE(m_opened.Opened()); }

    // An interrupt input report from the device, as it sends it on its own.
    void DeviceSends(const Bytes& report) {
        m_opened.World().Bus().SendInterruptReport(m_opened.Sim().UsbNode(), report);
    }

    // Waits until the reader thread has ended by itself.
    bool ReaderEnds() {
        auto bound = std::chrono::steady_clock::now() + kArrivalBound;
        while (m_opened.Hid().m_bReaderRunning) {
            if (std::chrono::steady_clock::now() > bound) return false;
            std::this_thread::yield();
        }
        return true;
    }

    uint64_t NowMs() { return m_opened.World().Clock().NowMs(); }

    OpenedDevice m_opened;
    CZelUsbDevice& m_device = m_opened.Device();
};

class StreamingDeviceTest : public AsyncReaderTest {
protected:
    static sim::ZelSimDeviceConfig Streaming() {
        sim::ZelSimDeviceConfig config;
        config.interruptReports = {InputReport(1), InputReport(2), InputReport(3)};
        return config;
    }
    StreamingDeviceTest() : AsyncReaderTest(Streaming()) {}
};

TEST_F(StreamingDeviceTest, WindowAndCallbackShareOneReaderAndBothGetEveryReport) {
    Receiver window;
    Receiver callback;
    ASSERT_TRUE(m_device.StartAsyncRead(&window, kMessage));
    EXPECT_TRUE(m_opened.Outputs().empty()) << "the window form does not trigger the device";

    uint64_t before = NowMs();
    ASSERT_TRUE(m_device.StartAsyncRead(&Receiver::OnReport, &callback));
    EXPECT_GE(NowMs() - before, 300u) << "the running reader is paused while its target changes";
    // The callback form starts the device's interrupt transfer, which sends
    // the three queued reports.
    EXPECT_EQ(m_opened.Outputs(), std::vector<Bytes>{Report({0x00, 0x15}, 65)});

    std::vector<Delivery> toWindow = window.WaitFor(3);
    std::vector<Delivery> toCallback = callback.WaitFor(3);
    ASSERT_EQ(toWindow.size(), 3u);
    ASSERT_EQ(toCallback.size(), 3u);
    std::thread::id reader = toWindow[0].thread;
    EXPECT_NE(reader, std::this_thread::get_id());
    for (size_t i = 0; i < 3; ++i) {
        Bytes expected = InputReport(static_cast<uint8_t>(i + 1));
        EXPECT_EQ(toWindow[i].message, kMessage);
        EXPECT_EQ(toWindow[i].report, expected);
        EXPECT_EQ(toCallback[i].report, expected);
        EXPECT_EQ(toWindow[i].thread, reader) << "one reader thread for both targets";
        EXPECT_EQ(toCallback[i].thread, reader) << "one reader thread for both targets";
    }
}

TEST_F(AsyncReaderTest, EachStartReplacesOnlyItsOwnKindOfTarget) {
    Receiver first;
    Receiver second;
    Receiver callback;
    ASSERT_TRUE(m_device.StartAsyncRead(&first, kMessage));
    DeviceSends(InputReport(1));
    first.WaitFor(1);

    ASSERT_TRUE(m_device.StartAsyncRead(&second, kMessage));
    DeviceSends(InputReport(2));
    second.WaitFor(1);

    ASSERT_TRUE(m_device.StartAsyncRead(&Receiver::OnReport, &callback));
    DeviceSends(InputReport(3));
    callback.WaitFor(1);
    second.WaitFor(2);

    EXPECT_EQ(first.Reports(), std::vector<Bytes>{InputReport(1)}) << "a replaced target gets nothing more";
    EXPECT_EQ(second.Reports(), (std::vector<Bytes>{InputReport(2), InputReport(3)}));
    EXPECT_EQ(callback.Reports(), std::vector<Bytes>{InputReport(3)});
}

TEST_F(AsyncReaderTest, ReportOfOnlyFillBytesIsNotDelivered) {
    Receiver window;
    Receiver callback;
    ASSERT_TRUE(m_device.StartAsyncRead(&window, kMessage));
    ASSERT_TRUE(m_device.StartAsyncRead(&Receiver::OnReport, &callback));

    Bytes allFill(kInputLength, 0xFF);
    Bytes almostFill(kInputLength, 0xFF);
    almostFill.back() = 0xFE;
    DeviceSends(allFill);
    DeviceSends(almostFill);
    DeviceSends(InputReport(1));

    // Reports are handled in order: once the last one is in, the first has
    // been passed over.
    window.WaitFor(2);
    callback.WaitFor(2);
    std::vector<Bytes> expected = {almostFill, InputReport(1)};
    EXPECT_EQ(window.Reports(), expected);
    EXPECT_EQ(callback.Reports(), expected);
}

TEST_F(AsyncReaderTest, ReadErrorEndsTheReaderForGood) {
    Receiver window;
    ASSERT_TRUE(m_device.StartAsyncRead(&window, kMessage));
    DeviceSends(InputReport(1));
    window.WaitFor(1);

    m_opened.Sim().Unplug();  // the pending read fails
    ASSERT_TRUE(ReaderEnds());

    // A later start only changes the target: it succeeds and starts nothing.
    Receiver callback;
    EXPECT_TRUE(m_device.StartAsyncRead(&Receiver::OnReport, &callback));
    EXPECT_FALSE(m_opened.Hid().m_bReaderRunning);
    EXPECT_EQ(window.Reports(), std::vector<Bytes>{InputReport(1)});
    EXPECT_TRUE(callback.Reports().empty());
}

TEST_F(AsyncReaderTest, CloseDuringAWaitEndsTheReadWithoutWaitingOutItsSlice) {
    Receiver callback;
    ASSERT_TRUE(m_device.StartAsyncRead(&Receiver::OnReport, &callback));
    DeviceSends(InputReport(1));
    callback.WaitFor(1);  // the reader is back waiting for the next report

    // Virtual time stands still, so no wait slice can run out: only the
    // cancelled read lets the reader see the stop.
    uint64_t before = NowMs();
    std::mutex mutex;
    std::condition_variable closedSignal;
    bool closed = false;
    std::thread closer([&] {
        m_opened.Hid().Close();
        std::lock_guard lock(mutex);
        closed = true;
        closedSignal.notify_all();
    });
    bool closedPromptly;
    {
        std::unique_lock lock(mutex);
        closedPromptly = closedSignal.wait_for(lock, std::chrono::seconds(1), [&] { return closed; });
    }
    if (!closedPromptly) m_opened.World().Clock().SleepMs(2000);  // let the slice end the test
    closer.join();

    EXPECT_TRUE(closedPromptly) << "Close waited for the reader's wait slice";
    EXPECT_EQ(NowMs(), before);
    EXPECT_FALSE(m_opened.Hid().m_bReaderRunning);
    EXPECT_FALSE(m_opened.Hid().m_hReadThread.joinable());
    EXPECT_EQ(m_opened.Hid().m_hDevice, nullptr);
}

// The reader reads into a buffer of its own: command exchanges on the
// caller's thread and the reports it delivers never see each other's bytes.
TEST_F(AsyncReaderTest, CommandExchangesWhileTheReaderRunsKeepTheirAnswers) {
    constexpr int kRounds = 20;
    Bytes incoming;
    for (int i = 0; i < kRounds * 8; ++i) incoming.push_back(static_cast<uint8_t>(i));
    m_opened.Sim().QueueUartBytes(incoming);
    ASSERT_TRUE(m_device.UartStartReceive());
    Receiver callback;
    ASSERT_TRUE(m_device.StartAsyncRead(&Receiver::OnReport, &callback));

    std::vector<Bytes> sent;
    Bytes received;
    for (int round = 0; round < kRounds; ++round) {
        sent.push_back(InputReport(static_cast<uint8_t>(round)));
        DeviceSends(sent.back());
        int count = 0;
        unsigned char bytes[8];
        ASSERT_TRUE(m_device.UartReceiveData(&count, bytes));
        ASSERT_EQ(count, 8);
        received.insert(received.end(), bytes, bytes + count);
    }

    EXPECT_EQ(received, incoming);
    callback.WaitFor(kRounds);
    EXPECT_EQ(callback.Reports(), sent);
}

TEST(AsyncReaderNoHandleTest, DeviceWithoutHandleStartsNothing) {
    CZelUsbDevice device(nullptr);
    Receiver receiver;
    EXPECT_FALSE(device.StartAsyncRead(&receiver, kMessage));
    EXPECT_FALSE(device.StartAsyncRead(&Receiver::OnReport, &receiver));
}

}  // namespace
}  // namespace zel::auxtest
