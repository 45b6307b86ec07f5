#include "transport/CommandInterface.h"

#include <algorithm>
#include <optional>

#include "protocol/CommandReport.h"
#include "protocol/KnownTables.h"
#include "transport/HidDevice.h"

namespace zel::transport {

using zel::platform::HidReportLayout;
using zel::platform::NodeId;

namespace {

// The longest command request, report ID byte counted: a device that is not
// in the tables must take it whole in each direction.
constexpr uint32_t kCommandReportLength = zel::protocol::kLen65;

// Usage pages 0xFF00 to 0xFFFF are left to vendors; every other page has a
// published meaning (keyboards, consumer controls, security keys...).
constexpr uint16_t kFirstVendorPage = 0xFF00;

bool IsOurIdentity(uint32_t identity) {
    if (identity == 0) return false;  // not told
    const auto vendorId = static_cast<uint16_t>(identity >> 16);
    const auto productId = static_cast<uint16_t>(identity & 0xFFFF);
    if (vendorId == kDfuVendorId && productId == kDfuProductId) return true;
    return zel::protocol::IsListedProduct(vendorId, productId);
}

// Commands go out as unnumbered output reports and come back as unnumbered
// input reports; report ID 0 means something else to numbered reports.
bool CanCarryCommands(const HidReportLayout& layout) {
    return !layout.numbered && layout.inputLength != 0 && layout.outputLength != 0;
}

bool LooksLikeVendorCommands(const HidReportLayout& layout) {
    return layout.inputLength == kCommandReportLength && layout.outputLength == kCommandReportLength &&
           !layout.reportPages.empty() &&
           std::all_of(layout.reportPages.begin(), layout.reportPages.end(),
                       [](uint16_t page) { return page >= kFirstVendorPage; });
}

}  // namespace

bool IsCommandInterface(NodeId hidNode) {
    zel::platform::DeviceTree& tree = zel::platform::Current().Tree();
    const std::optional<HidReportLayout> layout = tree.ReportLayout(hidNode);
    if (!layout || !CanCarryCommands(*layout)) return false;
    return IsOurIdentity(tree.HidIdentity(hidNode)) || LooksLikeVendorCommands(*layout);
}

}  // namespace zel::transport
