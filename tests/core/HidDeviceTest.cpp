// Opening a HID interface: identity, strings and report lengths, and the
// two report transfers on whole reports.
#include <functional>

#include "SimFixture.h"
#include "platform/sim/SimReportLog.h"
#include "transport/HidDevice.h"

namespace zel::coretest {
namespace {

// Holds one row of the open test: a change applied to a DFU shape, whether the device is then
// listed, and the strings it should report.
struct OpenCase {
    const char* name;
    std::function<void(DeviceShape&)> change;
    bool listed;
    std::wstring product;
    std::wstring serial;
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class OpenInterface : public SimFixture, public testing::WithParamInterface<OpenCase> {};

// Starts from product "Device Product" and serial "0123", applies the row's change and plugs on
// port 4; a row whose device is not listed stops after the count check.
TEST_P(OpenInterface, ReadsStringsAndReportLengths) {
    const OpenCase& c = GetParam();
    DeviceShape shape = DfuDevice();
    shape.productString = L"Device Product";
    shape.serialNumber = L"0123";
    c.change(shape);
    Plug(4, shape);

    CZelUsbDeviceList* list = EnumZelUsbDevices(true, nullptr);
    ASSERT_EQ(list->GetCount(), c.listed ? 1 : 0);
    if (!c.listed) return;
    EXPECT_EQ(std::wstring(list->GetAt(0)->GetProductString()), c.product);
    EXPECT_EQ(std::wstring(list->GetAt(0)->GetSerialNumber()), c.serial);
}

// Holds 200 characters, which the "LongStringsCut" row expects cut to 127.
const std::wstring kLongText(200, L'x');

// Release 0x0000 gives the fixed text even though the device has a product string, while 0x0011
// reads the device's own string. At 0x0011 a missing or empty product keeps the device off the
// list, as does an output or input report length of zero.
INSTANTIATE_TEST_SUITE_P(
    Core, OpenInterface,
    testing::Values(
        // Early DFU firmware has no product string of its own.
        OpenCase{"DfuRelease0010FixedText", [](auto& s) { s.productString.reset(); }, true,
                 L"ZEL DFU Device", L"0123"},
        OpenCase{"DfuRelease0000FixedText", [](auto& s) { s.release = 0x0000; }, true,
                 L"ZEL DFU Device", L"0123"},
        OpenCase{"DfuRelease0011AsksTheDevice", [](auto& s) { s.release = 0x0011; }, true,
                 L"Device Product", L"0123"},
        OpenCase{"DfuRelease0011WithoutProduct",
                 [](auto& s) { s.release = 0x0011; s.productString.reset(); }, false, L"", L""},
        OpenCase{"EmptyProductString",
                 [](auto& s) { s.release = 0x0011; s.productString = L""; }, false, L"", L""},
        OpenCase{"NoSerialNumber", [](auto& s) { s.serialNumber.reset(); }, true,
                 L"ZEL DFU Device", L""},
        // A serial number that is really the language list is none.
        OpenCase{"SerialIsLanguageList",
                 [](auto& s) { s.serialNumber = s.languageList; }, true, L"ZEL DFU Device", L""},
        OpenCase{"LongStringsCut",
                 [](auto& s) { s.release = 0x0011; s.productString = kLongText; s.serialNumber = kLongText; },
                 true, std::wstring(127, L'x'), std::wstring(127, L'x')},
        OpenCase{"NoOutputReport", [](auto& s) { s.outputReportLength = 0; }, false, L"", L""},
        OpenCase{"NoInputReport", [](auto& s) { s.inputReportLength = 0; }, false, L"", L""}),
    [](const testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

// A handle of our own on a plain interface, opened as a device object would.
class HidTransfers : public SimFixture {
protected:
    // The two lengths differ, so a check can tell which length the code used.
    static constexpr uint32_t kInputLength = 16;
    static constexpr uint32_t kOutputLength = 12;

    // Scripts an answer to code 0x00, then creates and opens a handle on port 1 as a device object
    // would.
    void SetUp() override {
        SimFixture::SetUp();
        DeviceShape shape = DfuDevice();
        shape.inputReportLength = kInputLength;
        shape.outputReportLength = kOutputLength;
        Bytes answer;
        // Gives eleven bytes, 5 to 15; they show up at offset 5 of the 16-byte input report in the
        // read test.
        for (uint8_t i = 5; i < kInputLength; ++i) answer.push_back(i);
        Plug(1, shape).Answer(0x00, answer);
        m_hid = CHidDevice::CreateInstance(PathOn(1).c_str());
        ASSERT_NE(m_hid, nullptr);
        ASSERT_TRUE(m_hid->Open());
    }
    // Drops the handle's reference before the fixture removes the simulated bus.
    void TearDown() override {
        if (m_hid != nullptr) m_hid->Release();
        SimFixture::TearDown();
    }
    CHidDevice* m_hid = nullptr;
};

// A 13-byte report is refused and never reaches the device. A 3-byte report is padded to the full
// 12 bytes, so the device sees exactly two reports.
TEST_F(HidTransfers, OutputReportsAreWholeAndNoLongerThanTheReport) {
    const Bytes full = Report({0x00, 0x00, 1, 2, 3}, kOutputLength);
    EXPECT_TRUE(m_hid->SetOutputReport(full.data(), kOutputLength));
    const Bytes tooLong(kOutputLength + 1, 0);
    EXPECT_FALSE(m_hid->SetOutputReport(tooLong.data(), kOutputLength + 1));
    const Bytes shortOne{0x00, 0x00, 9};
    EXPECT_TRUE(m_hid->SetOutputReport(shortOne.data(), 3));

    EXPECT_EQ(Outputs(), (std::vector<Bytes>{full, Report({0x00, 0x00, 9}, kOutputLength)}));
}

// Sending code 0x00 selects the scripted answer, so the report read back is 0x00, 0x00, three zero
// bytes, then 5 to 15.
TEST_F(HidTransfers, InputReportsAreReadWholeAndCopiedAsFarAsAsked) {
    const Bytes report = Report({0x00, 0x00, 0, 0, 0, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, kInputLength);
    const Bytes sent{0x00, 0x00};
    ASSERT_TRUE(m_hid->SetOutputReport(sent.data(), 2));  // selects the scripted answer

    // A 24-byte buffer gets only the first 16 bytes, and its last 8 bytes keep their 0xEE fill.
    Bytes more(kInputLength + 8, 0xEE);
    more[0] = 0x00;
    ASSERT_TRUE(m_hid->GetInputReport(more.data(), static_cast<uint32_t>(more.size())));
    EXPECT_EQ(Bytes(more.begin(), more.begin() + kInputLength), report);
    EXPECT_EQ(Bytes(more.begin() + kInputLength, more.end()), Bytes(8, 0xEE));

    Bytes fewer(8, 0xEE);
    fewer[0] = 0x00;
    // Asking for 6 bytes copies only 0x00, 0x00, 0, 0, 0, 5, leaving the rest of the buffer as
    // 0xEE.
    ASSERT_TRUE(m_hid->GetInputReport(fewer.data(), 6));
    EXPECT_EQ(fewer, (Bytes{0x00, 0x00, 0, 0, 0, 5, 0xEE, 0xEE}));

    // Both reads asked the device for the whole input report.
    const std::vector<Bytes> inputs = Inputs();
    // Each read took the whole 16-byte report from the device, whatever the caller's buffer size
    // was.
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[0].size(), kInputLength);
    EXPECT_EQ(inputs[1].size(), kInputLength);
}

// After a second Open the lengths are still read from the interface, and a 3-byte request is still
// padded to 12 bytes.
TEST_F(HidTransfers, OpeningAgainReplacesTheHandleAndBuffers) {
    ASSERT_TRUE(m_hid->Open());
    EXPECT_EQ(m_hid->m_nOutputReportLength, kOutputLength);
    EXPECT_EQ(m_hid->m_nInputReportLength, kInputLength);
    const Bytes request{0x00, 0x00, 7};
    EXPECT_TRUE(m_hid->SetOutputReport(request.data(), 3));
    EXPECT_EQ(Outputs(), std::vector<Bytes>{Report(request, kOutputLength)});
}

// A null path creates nothing. A path that no interface has still yields an object with one
// reference, but Open fails and so does any transfer.
TEST_F(SimFixture, HandleCreationNeedsAPathAndOpenNeedsAPresentInterface) {
    EXPECT_EQ(CHidDevice::CreateInstance(nullptr), nullptr);
    CHidDevice* gone = CHidDevice::CreateInstance(L"/sim/hidraw999");
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->m_nRefCount, 1);
    EXPECT_FALSE(gone->Open());
    const uint8_t report[1] = {0};
    EXPECT_FALSE(gone->SetOutputReport(report, 0));
    gone->Release();
}

}  // namespace
}  // namespace zel::coretest
