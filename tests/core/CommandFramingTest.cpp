// Register and query commands on the wire: the request bytes, which answer is
// read, how it is decoded, and what is refused without any transfer.
#include <functional>
#include <optional>

#include "SimFixture.h"

namespace zel::coretest {
namespace {

using Operation = std::function<std::optional<uint32_t>(CZelUsbDevice&)>;

// One command case: the call, its decoded result, the request head sent, and whether exactly one
// input report is read.
struct FramingCase {
    const char* name;
    // Counts the report ID byte, as in the model's config.
    uint32_t outputLength;
    Operation operation;
    std::optional<uint32_t> result;  // nullopt: the operation fails
    Bytes request;                   // empty: nothing is sent
    bool readsAnswer;
};

// gtest prints a failing parameter by its name instead of dumping its bytes.
void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

// Each wrapper turns a library call into an optional: nullopt on failure, otherwise the value
// widened to 32 bits, or 0 for writes, which return nothing.
std::optional<uint32_t> ReadRegister(CZelUsbDevice& device, unsigned short address) {
    unsigned char value = 0;
    if (!device.ReadRegister(address, &value)) return std::nullopt;
    return value;
}

std::optional<uint32_t> WriteRegister(CZelUsbDevice& device, unsigned short address, unsigned char value) {
    if (!device.WriteRegister(address, value)) return std::nullopt;
    return 0;
}

std::optional<uint32_t> SubVersion(CZelUsbDevice& device) {
    uint32_t value = 0;
    if (!device.GetSubVersion(&value)) return std::nullopt;
    return value;
}

std::optional<uint32_t> SoundEffect(CZelUsbDevice& device) {
    unsigned short value = 0;
    if (!device.QuerySoundEffect(&value)) return std::nullopt;
    return value;
}

std::optional<uint32_t> DfuSupport(CZelUsbDevice& device) {
    unsigned short value = 0;
    if (!device.QueryDfuSupport(&value)) return std::nullopt;
    return value;
}

// Returns the delivered count in the high byte and the first byte below it.
std::optional<uint32_t> CustomInfo(CZelUsbDevice& device, unsigned short offset, unsigned char count) {
    unsigned char buffer[64] = {};
    if (!device.GetCustomInfo(buffer, offset, &count)) return std::nullopt;
    // A count of 3 with a first byte of 0x9C gives 0x039C.
    return (count << 8) | buffer[0];
}

std::optional<uint32_t> SerialAddress(CZelUsbDevice& device) { return device.GetSerialNumberAddress(); }

class CommandFraming : public SimFixture, public testing::WithParamInterface<FramingCase> {
protected:
    // A device whose every query answers, listed and with its identification
    // traffic cleared from the log. The host's table names it: a device with
    // reports shorter than a command is opened only then.
    CZelUsbDevice& ListDevice(uint32_t outputLength) {
        DeviceShape shape = CompositeDevice();
        shape.outputReportLength = outputLength;
        // Without this entry, a device with 8-byte reports would not be opened.
        PublishKnownIds({{shape.vendorId, shape.productId, shape.release, 0}});
        // Answers are listed by command byte. Multi-byte values decode little-endian: 78 56 34 12
        // gives 0x12345678, and 00 03 gives 0x0300. For 0x11 the first byte flags that an address
        // is present, followed by CD AB for 0xABCD.
        Plug(1, shape)
            .Answer(0x01, {0xA5})
            .Answer(0x03, {0x78, 0x56, 0x34, 0x12})
            .Answer(0x04, {0x21, 0x43})
            .Answer(0x06, {0x00, 0x03})
            .Answer(0x0F, {0x03, 0x9C, 0x9D, 0x9E})
            .Answer(0x11, {0x01, 0xCD, 0xAB});
        CZelUsbDeviceList* list = EnumZelUsbDevices(false, nullptr);
        EXPECT_EQ(list->GetCount(), 1);
        // Drops the enumeration traffic so that only the operation's reports are counted.
        m_bus.Log().Clear();
        return *list->GetAt(0);
    }
};

TEST_P(CommandFraming, SendsTheRequestAndDecodesTheAnswer) {
    const FramingCase& c = GetParam();
    CZelUsbDevice& device = ListDevice(c.outputLength);

    EXPECT_EQ(c.operation(device), c.result);

    if (c.request.empty()) {
        EXPECT_TRUE(Outputs().empty());
    } else {
        // Exactly one output, equal to the request padded to the report length.
        EXPECT_EQ(Outputs(), std::vector<Bytes>{Report(c.request, c.outputLength)});
    }
    EXPECT_EQ(Inputs().size(), c.readsAnswer ? 1u : 0u);
}

// Register read sends 01 then the address little-endian, so 0x0E00 goes as 00 0E; write adds the
// value; custom info sends 0F, the offset little-endian and the count. A count of 0 or 59 is
// refused before any transfer, so 1 to 58 is accepted. With 8-byte reports, sub-version,
// serial-address and custom-info requests are refused without traffic.
INSTANTIATE_TEST_SUITE_P(
    Core, CommandFraming,
    testing::Values(
        FramingCase{"ReadRegister0E00", 65, [](auto& d) { return ReadRegister(d, 0x0E00); },
                    0xA5, {0x00, 0x01, 0x00, 0x0E}, true},
        FramingCase{"WriteRegister4001", 65, [](auto& d) { return WriteRegister(d, 0x4001, 0x5A); },
                    0, {0x00, 0x02, 0x01, 0x40, 0x5A}, false},
        FramingCase{"SubVersionLittleEndian", 65, SubVersion, 0x12345678, {0x00, 0x03}, true},
        FramingCase{"SoundEffect", 65, SoundEffect, 0x4321, {0x00, 0x04}, true},
        FramingCase{"DfuSupportWord", 65, DfuSupport, 0x0300, {0x00, 0x06}, true},
        FramingCase{"CustomInfo58", 65, [](auto& d) { return CustomInfo(d, 0x1234, 58); },
                    0x039C, {0x00, 0x0F, 0x00, 0x34, 0x12, 58}, true},
        FramingCase{"CustomInfo0Refused", 65, [](auto& d) { return CustomInfo(d, 0x0010, 0); },
                    std::nullopt, {}, false},
        FramingCase{"CustomInfo59Refused", 65, [](auto& d) { return CustomInfo(d, 0x0010, 59); },
                    std::nullopt, {}, false},
        FramingCase{"SerialAddress", 65, SerialAddress, 0xABCD, {0x00, 0x11}, true},
        // An 8-byte output report carries the 8-byte requests only.
        FramingCase{"Short_ReadRegister", 8, [](auto& d) { return ReadRegister(d, 0x0E00); },
                    0xA5, {0x00, 0x01, 0x00, 0x0E}, true},
        FramingCase{"Short_WriteRegister", 8, [](auto& d) { return WriteRegister(d, 0x4001, 0x5A); },
                    0, {0x00, 0x02, 0x01, 0x40, 0x5A}, false},
        FramingCase{"Short_SoundEffect", 8, SoundEffect, 0x4321, {0x00, 0x04}, true},
        FramingCase{"Short_DfuSupport", 8, DfuSupport, 0x0300, {0x00, 0x06}, true},
        FramingCase{"Short_SubVersionRefused", 8, SubVersion, std::nullopt, {}, false},
        FramingCase{"Short_SerialAddressRefused", 8, SerialAddress, 0, {}, false},
        FramingCase{"Short_CustomInfoRefused", 8, [](auto& d) { return CustomInfo(d, 0x0010, 32); },
                    std::nullopt, {}, false}),
    [](const testing::TestParamInfo<FramingCase>& info) { return std::string(info.param.name); });

// What the device's answer does to the caller's buffer and count.
TEST_F(SimFixture, CustomInfoCopiesNoMoreThanAskedWhateverTheDeviceClaims) {
    const struct {
        uint8_t deviceCount;
        unsigned char wanted;
        unsigned char copied;
    } cases[] = {
        {0xFF, 4, 4},  // device claims far more than the answer holds
        {59, 4, 4},
        {2, 4, 2},     // device delivers fewer
        {58, 58, 58},
    };
    // Each case plugs a fresh device on the next port and lists only that path, so the last device
    // in the list is the new one.
    int port = 1;
    for (const auto& c : cases) {
        Bytes answer{c.deviceCount};
        // 59 numbered bytes after the count byte, so copied bytes can be checked by value.
        for (int i = 0; i < 59; ++i) answer.push_back(static_cast<uint8_t>(0x80 + i));
        Plug(port, CompositeDevice()).Answer(0x0F, answer);
        CZelUsbDeviceList* list = EnumZelUsbDevices(false, PathOn(port++).c_str());
        CZelUsbDevice& device = *list->GetAt(list->GetCount() - 1);

        Bytes buffer(64, 0xEE);  // 0xEE marks what must stay untouched
        unsigned char count = c.wanted;
        ASSERT_TRUE(device.GetCustomInfo(buffer.data(), 0x0010, &count)) << int(c.deviceCount);
        // In each case the copied count is the smaller of the count wanted and the count the
        // device claims.
        EXPECT_EQ(count, c.copied);
        for (size_t i = 0; i < buffer.size(); ++i) {
            EXPECT_EQ(buffer[i], i < c.copied ? 0x80 + i : 0xEE)
                << "byte " << i << " device count " << int(c.deviceCount);
        }
    }
}

TEST_F(SimFixture, FailedExchangesLeaveOutputsAloneAndSerialAddressZero) {
    // A zero first byte in the 0x11 answer means no address is present. Register reads stall, and
    // 0x03 has no answer configured, so the sub-version query fails.
    Plug(1, CompositeDevice()).Answer(0x11, {0x00, 0xCD, 0xAB}).StallRequest(0x01);
    CZelUsbDevice& device = *EnumZelUsbDevices(false, nullptr)->GetAt(0);

    EXPECT_EQ(device.GetSerialNumberAddress(), 0);  // no address present
    unsigned char value = 0x77;
    EXPECT_FALSE(device.ReadRegister(0x0E00, &value));  // request stalled
    // A failed exchange leaves the caller's output value as it was.
    EXPECT_EQ(value, 0x77);
    uint32_t subVersion = 0x55;
    EXPECT_FALSE(device.GetSubVersion(&subVersion));  // no answer
    EXPECT_EQ(subVersion, 0x55u);

    // The log is cleared so that the null-pointer calls below must be refused before sending
    // anything.
    m_bus.Log().Clear();
    EXPECT_FALSE(device.ReadRegister(0x0E00, nullptr));
    EXPECT_FALSE(device.GetSubVersion(nullptr));
    EXPECT_FALSE(device.QuerySoundEffect(nullptr));
    EXPECT_FALSE(device.QueryDfuSupport(nullptr));
    unsigned char count = 4;
    EXPECT_FALSE(device.GetCustomInfo(nullptr, 0, &count));
    EXPECT_FALSE(device.GetCustomInfo(&value, 0, nullptr));
    EXPECT_TRUE(Outputs().empty());
}

}  // namespace
}  // namespace zel::coretest
