#include "platform/linux/ReportDescriptor.h"

#include <algorithm>
#include <map>
#include <vector>

namespace zel::platform {
namespace {

constexpr uint8_t kLongItemPrefix = 0xFE;
constexpr size_t kLongItemHeader = 3;  // prefix, data size, tag

enum ItemType : uint8_t { kMain = 0, kGlobal = 1 };

enum MainTag : uint8_t { kInput = 0x8, kOutput = 0x9 };

enum GlobalTag : uint8_t { kReportSize = 0x7, kReportId = 0x8, kReportCount = 0x9, kPush = 0xA, kPop = 0xB };

// The kernel refuses a report longer than its 16 KiB buffer less the ID byte.
constexpr uint64_t kMaxReportBits = (16384 - 1) * 8;
constexpr uint32_t kMaxReportId = 255;

struct Globals {
    uint32_t reportSize = 0;
    uint32_t reportCount = 0;
    uint32_t reportId = 0;  // 0 until the descriptor names one
};

struct ShortItem {
    uint8_t type;
    uint8_t tag;
    uint32_t value;  // the data, little-endian, zero-extended
};

// Bits of each report, by report ID.
using ReportBits = std::map<uint32_t, uint64_t>;

class Parser {
public:
    bool Apply(const ShortItem& item) {
        if (item.type == kMain) return ApplyMain(item.tag);
        if (item.type == kGlobal) return ApplyGlobal(item.tag, item.value);
        return true;  // local and reserved items do not change sizes
    }

    ReportLengths Lengths() const {
        return ReportLengths{LongestWithId(input_), LongestWithId(output_), numbered_};
    }

private:
    bool ApplyMain(uint8_t tag) {
        if (tag == kInput) return AddField(input_);
        if (tag == kOutput) return AddField(output_);
        return true;
    }

    bool ApplyGlobal(uint8_t tag, uint32_t value) {
        switch (tag) {
            case kReportSize: globals_.reportSize = value; return true;
            case kReportCount: globals_.reportCount = value; return true;
            case kReportId:
                if (value == 0 || value > kMaxReportId) return false;
                globals_.reportId = value;
                numbered_ = true;
                return true;
            case kPush: stack_.push_back(globals_); return true;
            case kPop:
                if (stack_.empty()) return false;
                globals_ = stack_.back();
                stack_.pop_back();
                return true;
            default: return true;
        }
    }

    bool AddField(ReportBits& reports) {
        uint64_t bits = uint64_t{globals_.reportSize} * globals_.reportCount;
        uint64_t& total = reports[globals_.reportId];
        if (bits > kMaxReportBits || total + bits > kMaxReportBits) return false;
        total += bits;
        return true;
    }

    static uint32_t LongestWithId(const ReportBits& reports) {
        uint64_t longest = 0;
        for (const auto& [id, bits] : reports) longest = std::max(longest, (bits + 7) / 8);
        return longest == 0 ? 0 : static_cast<uint32_t>(longest + 1);
    }

    Globals globals_;
    std::vector<Globals> stack_;
    ReportBits input_;
    ReportBits output_;
    bool numbered_ = false;
};

}  // namespace

std::optional<ReportLengths> ParseReportLengths(std::span<const uint8_t> descriptor) {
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
        size_t dataSize = (prefix & 0x3) == 0x3 ? 4 : (prefix & 0x3);
        if (descriptor.size() - at - 1 < dataSize) return std::nullopt;
        uint32_t value = 0;
        for (size_t i = 0; i < dataSize; ++i) value |= uint32_t{descriptor[at + 1 + i]} << (8 * i);
        ShortItem item{static_cast<uint8_t>((prefix >> 2) & 0x3), static_cast<uint8_t>(prefix >> 4), value};
        if (!parser.Apply(item)) return std::nullopt;
        at += 1 + dataSize;
    }
    return parser.Lengths();
}

}  // namespace zel::platform
