/*
 * Walks a HID report descriptor item by item and feeds each short item to a Parser. The Parser
 * tracks the global state, a Push/Pop stack of it, the first usage before each main item and the
 * collection depth. Input and Output items add their bit counts to the total of the report ID in
 * force. Layout turns the longest total of each kind into a byte length that includes an ID byte,
 * and lists the top-level collection pages that carry data. Any malformed item ends the walk with
 * nullopt.
 */
#include "platform/linux/ReportDescriptor.h"

#include <algorithm>
#include <map>
#include <vector>

#include "platform/linux/SysfsFiles.h"

namespace zel::platform {
namespace {

constexpr const char* kReportDescriptor = "report_descriptor";
constexpr size_t kMaxDescriptorBytes = 4096;  // the kernel's limit

constexpr uint8_t kLongItemPrefix = 0xFE;
constexpr size_t kLongItemHeader = 3;  // prefix, data size, tag

enum ItemType : uint8_t { kMain = 0, kGlobal = 1, kLocal = 2 };

enum MainTag : uint8_t { kInput = 0x8, kOutput = 0x9, kCollection = 0xA, kEndCollection = 0xC };

enum GlobalTag : uint8_t {
    kUsagePage = 0x0,
    kReportSize = 0x7,
    kReportId = 0x8,
    kReportCount = 0x9,
    kPush = 0xA,
    kPop = 0xB,
};

enum LocalTag : uint8_t { kUsage = 0x0, kUsageMinimum = 0x1 };

// A four-byte usage carries its page in the high half.
constexpr size_t kExtendedUsageSize = 4;

// The kernel refuses a report longer than its 16 KiB buffer less the ID byte.
constexpr uint64_t kMaxReportBits = (16384 - 1) * 8;
constexpr uint32_t kMaxReportId = 255;

struct Globals {
    uint32_t usagePage = 0;
    uint32_t reportSize = 0;
    uint32_t reportCount = 0;
    uint32_t reportId = 0;  // 0 until the descriptor names one
};

struct ShortItem {
    uint8_t type;
    uint8_t tag;
    uint8_t size;    // bytes of data
    uint32_t value;  // the data, little-endian, zero-extended
};

// Bits of each report, by report ID.
using ReportBits = std::map<uint32_t, uint64_t>;

class Parser {
public:
    bool Apply(const ShortItem& item) {
        if (item.type == kMain) return ApplyMain(item.tag);
        if (item.type == kGlobal) return ApplyGlobal(item.tag, item.value);
        if (item.type == kLocal) ApplyLocal(item);
        return true;  // reserved items do not change anything we read
    }

    HidReportLayout Layout() const {
        return HidReportLayout{LongestWithId(input_), LongestWithId(output_), numbered_, reportPages_};
    }

private:
    bool ApplyMain(uint8_t tag) {
        bool ok = true;
        if (tag == kInput) ok = AddField(input_);
        if (tag == kOutput) ok = AddField(output_);
        if (tag == kCollection) OpenCollection();
        // An unmatched End Collection is ignored, so depth_ never goes below zero.
        if (tag == kEndCollection && depth_ > 0) --depth_;
        // This also runs for End Collection, so a usage placed before one collection never names
        // the next one.
        firstUsage_.reset();  // local items last until the next main item
        return ok;
    }

    bool ApplyGlobal(uint8_t tag, uint32_t value) {
        switch (tag) {
            case kUsagePage: globals_.usagePage = value; return true;
            case kReportSize: globals_.reportSize = value; return true;
            case kReportCount: globals_.reportCount = value; return true;
            case kReportId:
                // An ID must fit the single leading byte of a report, so the range is 1 to 255; ID
                // 0 stands for an unnumbered report, and a descriptor that names it is malformed.
                if (value == 0 || value > kMaxReportId) return false;
                globals_.reportId = value;
                numbered_ = true;
                return true;
            // Push saves the whole Globals, report ID included, so a Pop restores the ID together
            // with the size and count; numbered_ stays set after a Pop.
            case kPush: stack_.push_back(globals_); return true;
            case kPop:
                if (stack_.empty()) return false;
                globals_ = stack_.back();
                stack_.pop_back();
                return true;
            default: return true;
        }
    }

    void ApplyLocal(const ShortItem& item) {
        // Only the first Usage or Usage Minimum since the last main item is kept; later ones do
        // not replace it.
        if ((item.tag != kUsage && item.tag != kUsageMinimum) || firstUsage_) return;
        firstUsage_ = item;
    }

    void OpenCollection() {
        // Only a top-level collection, one that takes depth_ from 0 to 1, sets topPage_; nested
        // collections report under their top-level page.
        if (depth_++ > 0) return;
        if (!firstUsage_) {
            topPage_ = 0;
        } else if (firstUsage_->size == kExtendedUsageSize) {
            // Example: a four-byte usage 0x00FF0001 gives page 0x00FF, whatever Usage Page is in
            // force.
            topPage_ = static_cast<uint16_t>(firstUsage_->value >> 16);
        } else {
            topPage_ = static_cast<uint16_t>(globals_.usagePage);
        }
    }

    bool AddField(ReportBits& reports) {
        // Both factors are 32-bit, so their product fits in 64 bits; a report size of 8 with a
        // count of 64 gives 512 bits.
        uint64_t bits = uint64_t{globals_.reportSize} * globals_.reportCount;
        // operator[] creates a zero entry for a new ID, so a field of no bits still registers its
        // report, which LongestWithId then reads as 0 bytes.
        uint64_t& total = reports[globals_.reportId];
        // Checking bits on its own first keeps total + bits from overflowing, since total never
        // exceeds the limit.
        if (bits > kMaxReportBits || total + bits > kMaxReportBits) return false;
        total += bits;
        // A field of no bits carries nothing, so it puts no page on a report.
        if (bits != 0) NoteReportPage(depth_ > 0 ? topPage_ : 0);
        return true;
    }

    void NoteReportPage(uint16_t page) {
        if (std::find(reportPages_.begin(), reportPages_.end(), page) == reportPages_.end()) {
            reportPages_.push_back(page);
        }
    }

    static uint32_t LongestWithId(const ReportBits& reports) {
        uint64_t longest = 0;
        // Bits round up to whole bytes: 12 bits give 2 bytes, and adding the ID byte makes the
        // length 3.
        for (const auto& [id, bits] : reports) longest = std::max(longest, (bits + 7) / 8);
        return longest == 0 ? 0 : static_cast<uint32_t>(longest + 1);
    }

    Globals globals_;
    std::vector<Globals> stack_;
    std::optional<ShortItem> firstUsage_;
    int depth_ = 0;
    uint16_t topPage_ = 0;
    std::vector<uint16_t> reportPages_;
    ReportBits input_;
    ReportBits output_;
    bool numbered_ = false;
};

}  // namespace

std::optional<HidReportLayout> ParseReportLayout(std::span<const uint8_t> descriptor) {
    Parser parser;
    size_t at = 0;
    while (at < descriptor.size()) {
        uint8_t prefix = descriptor[at];
        if (prefix == kLongItemPrefix) {
            // Long items carry no sizes; skip them whole.
            if (descriptor.size() - at < kLongItemHeader) return std::nullopt;
            size_t dataSize = descriptor[at + 1];
            if (descriptor.size() - at - kLongItemHeader < dataSize) return std::nullopt;
            at += kLongItemHeader + dataSize;
            continue;
        }
        // The low two prefix bits give the data size, with 3 meaning 4 bytes. For prefix 0x95 they
        // are 01, so one data byte follows; the type is (0x95 >> 2) & 3 = 1, global, and the tag
        // is 0x95 >> 4 = 9, Report Count.
        size_t dataSize = (prefix & 0x3) == 0x3 ? 4 : (prefix & 0x3);
        // at is below size, so size - at - 1 cannot wrap; an item whose data runs past the end
        // gives nullopt.
        if (descriptor.size() - at - 1 < dataSize) return std::nullopt;
        uint32_t value = 0;
        for (size_t i = 0; i < dataSize; ++i) value |= uint32_t{descriptor[at + 1 + i]} << (8 * i);
        ShortItem item{static_cast<uint8_t>((prefix >> 2) & 0x3), static_cast<uint8_t>(prefix >> 4),
                       static_cast<uint8_t>(dataSize), value};
        if (!parser.Apply(item)) return std::nullopt;
        at += 1 + dataSize;
    }
    return parser.Layout();
}

std::optional<ReportLengths> ParseReportLengths(std::span<const uint8_t> descriptor) {
    std::optional<HidReportLayout> layout = ParseReportLayout(descriptor);
    if (!layout) return std::nullopt;
    return ReportLengths{layout->inputLength, layout->outputLength, layout->numbered};
}

std::optional<HidReportLayout> ReadReportLayout(const std::string& hidNodeDirectory) {
    // NodeDirectory gives an empty string for a node that is not a HID node, and that means no
    // layout.
    if (hidNodeDirectory.empty()) return std::nullopt;
    std::optional<std::string> bytes = ReadFileBytes(JoinPath(hidNodeDirectory, kReportDescriptor), kMaxDescriptorBytes);
    if (!bytes) return std::nullopt;
    return ParseReportLayout(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
}

}  // namespace zel::platform
