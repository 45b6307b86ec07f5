// The report descriptor parser of the Linux backend: any bytes, as a device
// may describe itself. Lengths must stay within what the kernel accepts.
#include <span>

#include "fuzz/FuzzTargets.h"
#include "platform/linux/ReportDescriptor.h"

namespace zel::fuzz {

namespace {
// The kernel's report buffer, report ID byte included.
constexpr uint32_t kLongestReport = 16384;
}  // namespace

int FuzzReportDescriptor(const uint8_t* data, size_t size) {
    std::optional<platform::ReportLengths> lengths = platform::ParseReportLengths(std::span(data, size));
    std::optional<platform::HidReportLayout> layout = platform::ParseReportLayout(std::span(data, size));
    Check(lengths.has_value() == layout.has_value(), "lengths and layout disagree on a malformed descriptor");
    if (!lengths) return 0;
    Check(layout->inputLength == lengths->inputLength && layout->outputLength == lengths->outputLength &&
              layout->numbered == lengths->numbered,
          "lengths and layout disagree");
    Check(layout->reportPages.empty() == (lengths->inputLength == 0 && lengths->outputLength == 0),
          "reports without a page, or a page without reports");
    Check(lengths->inputLength <= kLongestReport && lengths->outputLength <= kLongestReport,
          "report longer than the kernel's buffer");
    Check(lengths->inputLength != 1 && lengths->outputLength != 1, "a report of its ID byte alone");
    return 0;
}

}  // namespace zel::fuzz
