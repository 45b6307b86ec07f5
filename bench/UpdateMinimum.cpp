#include "UpdateMinimum.h"

#include <algorithm>

namespace zel::bench {

namespace {

// Every command is one output report (SET_REPORT); a command that answers
// adds one input report (GET_REPORT). Each report is one control transfer.
constexpr uint64_t kSend = 1;
constexpr uint64_t kAnswer = 1;
constexpr uint64_t kRoundTrip = kSend + kAnswer;

constexpr uint32_t kBlockSize = 4096;
constexpr uint32_t kMaskBits = 32;
constexpr uint32_t kWriteChunk = 32;     // data bytes per download/program report
constexpr uint32_t kRamCopyChunk = 60;   // boot file bytes per 0x83 report
constexpr uint32_t kRamCheckBytes = 16;  // boot file bytes read back before the start
constexpr uint32_t kFlagLength = 2;
constexpr uint32_t kReadChunk = 64;      // data bytes per upload answer

// The waits: after 0x07 the library waits 1000 ms before it searches; every
// search waits 500 ms before its first pass and 500 ms before each look. A
// device that is back by then is found at the first look, 1000 ms after the
// search began.
constexpr uint64_t kDirectSwitchWaitMs = 1000;
constexpr uint64_t kSearchFirstLookMs = 500 + 500;
// On the bus's events a change is seen at once, or at the latest by the
// search's safety look this long after the last look.
constexpr uint64_t kSafetyLookMs = 50;

// The wait of the search after a mode change.
uint64_t SearchWaitMs(const UpdateScenario& scenario) {
    return scenario.backOnEventsMs ? *scenario.backOnEventsMs + kSafetyLookMs : kSearchFirstLookMs;
}

uint64_t CeilDiv(uint64_t value, uint64_t divisor) { return (value + divisor - 1) / divisor; }

// A download or program of n bytes: a header without answer, then one data
// report per 32 bytes, each answered with a status.
uint64_t WriteTransfers(uint32_t bytes) { return kSend + kRoundTrip * CeilDiv(bytes, kWriteChunk); }

// The flag's block, the tool's default flag offset.
constexpr uint32_t kFlagBlock = 3;

// The blocks the download writes.
uint32_t WrittenBlocks(const UpdateScenario& scenario) {
    if (!scenario.skipUnchanged) return scenario.blockMask;
    uint32_t written = scenario.changedBlocks & scenario.blockMask;
    if (written != 0 && scenario.flagged) written |= scenario.blockMask & (1u << kFlagBlock);
    return written;
}

uint64_t ImageTransfers(const UpdateScenario& scenario) {
    uint64_t transfers = 0;
    const uint32_t written = WrittenBlocks(scenario);
    if (written == 0 && scenario.skipUnchanged) return 0;
    if (scenario.flagged) transfers += 2 * WriteTransfers(kFlagLength);  // invalidate, then commit
    uint32_t bits = written;
    for (uint32_t block = 0; block < kMaskBits && bits != 0; ++block, bits >>= 1) {
        uint64_t offset = uint64_t{block} * kBlockSize;
        if (offset >= scenario.imageBytes) break;
        if ((bits & 1) == 0) continue;
        transfers += WriteTransfers(static_cast<uint32_t>(std::min<uint64_t>(kBlockSize, scenario.imageBytes - offset)));
    }
    return transfers;
}

// Reading blocks: an upload header without answer, then one answer per 64
// bytes, for each run of adjoining blocks of the mask. The compare reads
// whole blocks, a last one past the image's end included; the read-back
// reads what was written.
uint64_t ReadTransfers(const UpdateScenario& scenario, uint32_t blocks, bool wholeBlocks) {
    uint64_t transfers = 0;
    uint64_t runBytes = 0;
    auto endRun = [&] {
        if (runBytes != 0) transfers += kSend + CeilDiv(runBytes, kReadChunk) * kAnswer;
        runBytes = 0;
    };
    for (uint32_t block = 0; block < kMaskBits; ++block) {
        uint64_t offset = uint64_t{block} * kBlockSize;
        if (offset >= scenario.imageBytes) break;
        if (((blocks >> block) & 1) == 0) {
            endRun();
            continue;
        }
        runBytes += wholeBlocks ? kBlockSize : std::min<uint64_t>(kBlockSize, scenario.imageBytes - offset);
    }
    endRun();
    return transfers;
}

}  // namespace

UpdateMinimum MinimumOf(const UpdateScenario& scenario) {
    UpdateMinimum minimum;
    uint64_t& transfers = minimum.transfers;

    // Block mask, in normal mode: the boot loader bit of the support word
    // (0x06) and the serial-number address (0x11).
    transfers += 2 * kRoundTrip;
    // Into DFU mode: the boot loader bit again decides the way.
    transfers += kRoundTrip;
    if (scenario.directSwitch) {
        // Both support bits are asked (0x06 twice), then 0x07, which the
        // device does not answer; the library waits before it searches.
        transfers += 2 * kRoundTrip + kSend;
        if (!scenario.backOnEventsMs) minimum.waitsMs += kDirectSwitchWaitMs;
    } else {
        // The support word (0x06); 0x82 starts the copy; the boot file in
        // 0x83 reports; its first 16 bytes read back register by register
        // (0x01); the empty 0x83 that starts the patch.
        transfers += kRoundTrip + kSend + CeilDiv(scenario.bootFileBytes, kRamCopyChunk) +
                     kRamCheckBytes * kRoundTrip + kSend;
    }
    // The search finds the device at its first look (or once it is back) and
    // probes it in DFU mode by reading 2 bytes of flash: the 0x89 header and
    // one answer.
    minimum.waitsMs += SearchWaitMs(scenario);
    transfers += kSend + kAnswer;
    if (!scenario.directSwitch) {
        // The flash is configured: one 0x84 read-ID exchange per record
        // tried, then the matching record's parameters (0x85).
        transfers += (static_cast<uint64_t>(scenario.flashRecordsBeforeMatch) + 1) * kRoundTrip + kRoundTrip;
    }
    if (scenario.skipUnchanged) transfers += ReadTransfers(scenario, scenario.blockMask, true);
    transfers += ImageTransfers(scenario);
    const bool wrote = WrittenBlocks(scenario) != 0 || !scenario.skipUnchanged;
    if (scenario.verify) transfers += ReadTransfers(scenario, WrittenBlocks(scenario), false);
    // With verification the committed flag is read back: 2 bytes, one answer.
    if (scenario.verify && scenario.flagged && wrote) transfers += kSend + kAnswer;
    // Back to normal mode: 0x8A without answer; the search probes with the
    // sub-version (0x03); the device is identified again: its sub-version
    // (0x03) and its chipset type (one query: register 0x0E00 for a known
    // device, the custom information 0x0F otherwise).
    transfers += kSend;
    minimum.waitsMs += SearchWaitMs(scenario);
    transfers += kRoundTrip + 2 * kRoundTrip;
    return minimum;
}

}  // namespace zel::bench
