// Report lengths as callers count them (the report ID byte included) from
// descriptors of real kinds of device, and malformed descriptors refused.
#include <gtest/gtest.h>

#include <optional>

#include "Descriptors.h"
#include "platform/linux/ReportDescriptor.h"

namespace zel::test {
namespace {

using platform::HidReportLayout;
using platform::ParseReportLayout;
using platform::ParseReportLengths;
using platform::ReportLengths;

struct DescriptorCase {
    const char* name;
    Bytes descriptor;
    std::optional<ReportLengths> expected;
};

void PrintTo(const DescriptorCase& c, std::ostream* out) { *out << c.name; }

class ReportDescriptorLengths : public testing::TestWithParam<DescriptorCase> {};

TEST_P(ReportDescriptorLengths, CountReportIdByte) {
    EXPECT_EQ(ParseReportLengths(GetParam().descriptor), GetParam().expected);
}

Bytes WithTail(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

constexpr std::nullopt_t kMalformed = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Linux, ReportDescriptorLengths,
    testing::Values(
        DescriptorCase{"Vendor64InAndOut", kVendor64, ReportLengths{65, 65, false}},
        DescriptorCase{"Vendor8ByteOutput", kVendor8Out, ReportLengths{65, 9, false}},
        // Longest input is report 1 (8 bytes), output report 1 is one byte of LEDs.
        DescriptorCase{"NumberedReports", kKeyboardWithConsumer, ReportLengths{9, 2, true}},
        DescriptorCase{"InputOnly", kBootMouse, ReportLengths{4, 0, false}},
        DescriptorCase{"Empty", {}, ReportLengths{0, 0, false}},
        // Pop brings back 64 x 8 bits after 3 + 5 bits of input.
        DescriptorCase{"PushAndPop",
                       {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x40, 0xA4, 0x75, 0x01,
                        0x95, 0x03, 0x81, 0x02, 0x95, 0x05, 0x81, 0x03, 0xB4, 0x91, 0x02, 0xC0},
                       ReportLengths{2, 65, false}},
        // A long item whose data looks like items must be skipped whole.
        DescriptorCase{"LongItemSkipped",
                       {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0xFE, 0x06, 0x10, 0x75, 0x08, 0x95, 0x01,
                        0x91, 0x02, 0x75, 0x08, 0x95, 0x40, 0x81, 0x02, 0xC0},
                       ReportLengths{65, 0, false}},
        DescriptorCase{"FourByteCount",
                       {0x75, 0x08, 0x97, 0x40, 0x00, 0x00, 0x00, 0x81, 0x02}, ReportLengths{65, 0, false}},
        // Bits of one report add up across items; 12 bits take two bytes.
        DescriptorCase{"PartialByteRoundsUp",
                       {0x75, 0x04, 0x95, 0x01, 0x91, 0x02, 0x75, 0x08, 0x91, 0x02}, ReportLengths{0, 3, false}},
        DescriptorCase{"TruncatedShortItem", {0x75, 0x08, 0x06, 0x00}, kMalformed},
        DescriptorCase{"TruncatedLongItem", WithTail(kVendor64, {0xFE, 0x05, 0x10, 0xAA}), kMalformed},
        DescriptorCase{"LongItemHeaderCut", WithTail(kVendor64, {0xFE, 0x05}), kMalformed},
        DescriptorCase{"PopWithoutPush", {0x75, 0x08, 0xB4}, kMalformed},
        DescriptorCase{"ReportIdZero", {0x85, 0x00, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02}, kMalformed},
        DescriptorCase{"ReportTooLong",
                       {0x77, 0xFF, 0xFF, 0xFF, 0xFF, 0x97, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x02}, kMalformed}),
    [](const testing::TestParamInfo<DescriptorCase>& info) { return info.param.name; });

// The usage page of the collections that hold reports, which tells a
// vendor's own command channel from a function with a published meaning.
struct LayoutCase {
    const char* name;
    Bytes descriptor;
    HidReportLayout expected;
};

void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.name; }

class ReportDescriptorLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(ReportDescriptorLayout, NamesThePageOfEachCollectionWithReports) {
    EXPECT_EQ(ParseReportLayout(GetParam().descriptor), GetParam().expected);
}

constexpr uint16_t kVendorPage = 0xFF00;
constexpr uint16_t kGenericDesktop = 0x0001;
constexpr uint16_t kConsumer = 0x000C;
constexpr uint16_t kFido = 0xF1D0;

INSTANTIATE_TEST_SUITE_P(
    Linux, ReportDescriptorLayout,
    testing::Values(
        LayoutCase{"VendorCommands", kVendor64, {65, 65, false, {kVendorPage}}},
        LayoutCase{"SecurityKey", kSecurityKey, {65, 65, false, {kFido}}},
        LayoutCase{"ReceiverOnConsumerPage", kConsumer64, {65, 65, false, {kConsumer}}},
        LayoutCase{"KeyboardAndConsumerControl", kKeyboardWithConsumer, {9, 2, true, {kGenericDesktop, kConsumer}}},
        LayoutCase{"Mouse", kBootMouse, {4, 0, false, {kGenericDesktop}}},
        LayoutCase{"OtherVendorNumbered", kVendorNumbered64, {65, 65, true, {kVendorPage}}},
        // A four-byte usage names its own page, whatever the usage page says.
        LayoutCase{"ExtendedUsage",
                   {0x05, 0x0C, 0x0B, 0x01, 0x00, 0x00, 0xFF, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x40, 0x81, 0x02,
                    0x91, 0x02, 0xC0},
                   {65, 65, false, {kVendorPage}}},
        // The collection's page counts, not the page of the fields inside it.
        LayoutCase{"ConsumerCollectionWithVendorFields",
                   {0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x06, 0x00, 0xFF, 0x09, 0x01, 0x75, 0x08, 0x95, 0x40,
                    0x81, 0x02, 0x91, 0x02, 0xC0},
                   {65, 65, false, {kConsumer}}},
        LayoutCase{"VendorCollectionWithConsumerFields",
                   {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x05, 0x0C, 0x09, 0x01, 0xA1, 0x00, 0x75, 0x08,
                    0x95, 0x40, 0x81, 0x02, 0x91, 0x02, 0xC0, 0xC0},
                   {65, 65, false, {kVendorPage}}},
        // A usage before an earlier main item does not name a later collection.
        LayoutCase{"UsageOfAnEarlierItem",
                   {0x06, 0x00, 0xFF, 0x09, 0x01, 0x75, 0x08, 0x95, 0x01, 0xB1, 0x02, 0xA1, 0x01, 0x95, 0x40,
                    0x81, 0x02, 0xC0},
                   {65, 0, false, {0}}},
        LayoutCase{"ReportsOutsideCollections", {0x75, 0x08, 0x97, 0x40, 0x00, 0x00, 0x00, 0x81, 0x02},
                   {65, 0, false, {0}}},
        // A field of no bits makes no report, on whatever page it stands.
        LayoutCase{"EmptyFieldOnAnotherPage",
                   {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x40, 0x81, 0x02, 0xC0, 0x05,
                    0x0C, 0x09, 0x01, 0xA1, 0x01, 0x95, 0x00, 0x91, 0x02, 0xC0},
                   {65, 0, false, {kVendorPage}}},
        // Feature reports alone are no channel for commands.
        LayoutCase{"FeaturesOnly",
                   {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x40, 0xB1, 0x02, 0xC0},
                   {0, 0, false, {}}},
        // Push and Pop carry the usage page with the other globals.
        LayoutCase{"PagePoppedBack",
                   {0x06, 0x00, 0xFF, 0xA4, 0x05, 0x0C, 0xB4, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x40,
                    0x81, 0x02, 0xC0},
                   {65, 0, false, {kVendorPage}}}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zel::test
