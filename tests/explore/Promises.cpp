#include "explore/Promises.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "explore/CommandLine.h"

namespace zel::explore {

namespace {

// Command codes as they travel in byte 1 of an output report.
constexpr uint8_t kReadRegister = 0x01;
constexpr uint8_t kWriteRegister = 0x02;
constexpr uint8_t kGetSubVersion = 0x03;
constexpr uint8_t kQuerySoundEffect = 0x04;
constexpr uint8_t kQueryDfuSupport = 0x06;
constexpr uint8_t kGotoDfuMode = 0x07;
constexpr uint8_t kGetCustomInfo = 0x0F;
constexpr uint8_t kGetSerialNumberAddress = 0x11;
constexpr uint8_t kSpiReadCmd = 0x81;
constexpr uint8_t kRamCopyStart = 0x82;
constexpr uint8_t kRamCopyData = 0x83;
constexpr uint8_t kFlashAccess = 0x84;
constexpr uint8_t kSetFlashParam = 0x85;
constexpr uint8_t kFlashDownload = 0x87;
constexpr uint8_t kFlashProgram = 0x88;
constexpr uint8_t kFlashUpload = 0x89;
constexpr uint8_t kGotoNormalMode = 0x8A;

constexpr uint8_t kErased = 0xFF;
constexpr uint8_t kFlagByte = 0xAA;
constexpr uint32_t kFlagLength = 2;
constexpr uint32_t kUploadLength = 0x10000;
constexpr uint32_t kUploadChunk = 64;
constexpr uint32_t kErasedRunEndingUpload = 8;
constexpr uint32_t kProbeLength = 2;
constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

constexpr uint64_t kMs = 1000;
constexpr uint64_t kPausesUs = (0 + 5 + 10 + 15 + 20 + 25 + 30 + 35 + 40 + 45) * 1000 * kMs;
constexpr uint64_t kSearchUs = (1000 + 3 * 100500) * kMs;
// Into DFU mode, two per reconnection of ten tries, back to normal mode,
// and the last look for a device after a stop.
constexpr uint64_t kSearches = 1 + 2 * 10 + 1 + 1;

// ZelFwTool's exit codes and the last text each one prints.
struct ToolOutcome {
    int code;
    const char* message;
};
constexpr ToolOutcome kToolOutcomes[] = {
    {0, "download firmware succeeded!\n"},
    {0, "upload firmware succeeded!\n"},
    {1, "Fatal Error: MFC initialization failed\n"},
    {-1, "Bad parameters!\n"},
    {-2, "Open image file failed!\n"},
    {-2, "Open boot file failed!\n"},
    {-3, "Invalid INI file setting!"},
    {-4, "Device enumeration failed!\n"},
    {-5, "download firmware failed!\n"},
    {-7, "upload firmware failed!\n"},
};
constexpr int kCliCodes[] = {0, 1, 2, 3, 4, 5, 6, 7, 130};
constexpr int kCliBusy = 7;
constexpr int kCliInterrupted = 130;

// A line of zel-fwtool's on standard error that is not a warning.
bool SaysWhy(const std::string& err) {
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        // With --progress json, what is said comes as message events.
        if (line.rfind("{", 0) == 0) {
            const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
            if (event.is_object() && event.value("event", "") == "message") line = event.value("text", "");
        }
        if (line.rfind("zel-fwtool: ", 0) == 0 && line.rfind("zel-fwtool: warning: ", 0) != 0) return true;
    }
    return false;
}

// The end event of a progress stream.
struct EndLine {
    bool ok = false;
    int code = 0;
    std::string message;
};

std::optional<EndLine> ParseEnd(const std::string& line) {
    const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_object() || event.value("event", "") != "end") return std::nullopt;
    return EndLine{event.value("ok", false), event.value("code", 0), event.value("message", "")};
}

std::string Hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

const char* CommandName(uint8_t code) {
    switch (code) {
        case kWriteRegister: return "register write";
        case kGotoDfuMode: return "switch into DFU mode";
        case kSpiReadCmd: return "SPI command";
        case kRamCopyStart:
        case kRamCopyData: return "RAM patch copy";
        case kFlashAccess: return "flash access";
        case kSetFlashParam: return "flash parameters";
        case kFlashDownload: return "flash download";
        case kFlashProgram: return "flash program";
        case kFlashUpload: return "flash upload";
        case kGotoNormalMode: return "switch back to normal mode";
        default: return "command";
    }
}

std::string Named(const Command& command) {
    return std::string(CommandName(command.Code())) + " (" + Hex(command.Code()) + ")";
}

bool IsIdentification(uint8_t code) {
    return code == kReadRegister || code == kGetSubVersion || code == kQuerySoundEffect || code == kQueryDfuSupport ||
           code == kGetCustomInfo || code == kGetSerialNumberAddress;
}

bool IsUpdateCommand(uint8_t code) {
    return code == kWriteRegister || code == kGotoDfuMode || (code >= kSpiReadCmd && code <= kGotoNormalMode);
}

uint32_t Be32(const Command& command, size_t at) {
    return uint32_t{command.head[at]} << 24 | uint32_t{command.head[at + 1]} << 16 |
           uint32_t{command.head[at + 2]} << 8 | command.head[at + 3];
}

// The flash range a download, program or upload header names.
struct Range {
    uint64_t from = 0;
    uint64_t to = 0;
    bool Covers(uint64_t a, uint64_t b) const { return from <= a && to >= b; }
    bool Overlaps(uint64_t a, uint64_t b) const { return from < b && a < to; }
};
Range RangeOf(const Command& command) {
    const uint64_t from = Be32(command, 2);
    return {from, from + Be32(command, 6)};
}

bool IsProbe(const Command& command) {
    return command.Code() == kFlashUpload && Be32(command, 2) == 0 && Be32(command, 6) == kProbeLength;
}

uint64_t FirstUpdate(const DeviceRecord& device) {
    for (const Command& command : device.commands)
        if (IsUpdateCommand(command.Code())) return command.seq;
    return kNever;
}

// The first command that only the device being worked on receives: an
// update command, or the serial-number-address query of a download.
uint64_t FirstWork(const DeviceRecord& device) {
    for (const Command& command : device.commands)
        if (IsUpdateCommand(command.Code()) || command.Code() == kGetSerialNumberAddress) return command.seq;
    return kNever;
}

// What one run should have done, worked out once.
struct Context {
    const Scenario& scenario;
    const Recording& run;
    Choice choice;
    std::optional<size_t> target;
    std::string noTargetReason;
    Selection selection;
    bool download = false;
    bool verify = false;

    const DeviceRecord* Target() const { return target ? &run.devices[*target] : nullptr; }
    bool Protected(const DeviceRecord& device, uint64_t at) const {
        return at >= device.protectFrom && at < device.protectTo;
    }
    // Protected bytes are held against a success only when it read back.
    bool Unchecked(const DeviceRecord& device, uint64_t at) const { return !verify && Protected(device, at); }
};

// The image's bytes of block k as a full write leaves them: 0xFF after a
// partial last block.
std::vector<uint8_t> ExpectedBlock(const std::vector<uint8_t>& image, uint32_t block) {
    std::vector<uint8_t> bytes(kBlockSize, kErased);
    const size_t from = size_t{block} * kBlockSize;
    if (from < image.size())
        std::copy(image.begin() + static_cast<std::ptrdiff_t>(from),
                  image.begin() + static_cast<std::ptrdiff_t>(std::min(image.size(), from + kBlockSize)), bytes.begin());
    return bytes;
}

// The first offset of block k at which the flash does not hold the image.
std::optional<uint32_t> ImageDifference(const Context& ctx, const DeviceRecord& device, uint32_t block) {
    const std::vector<uint8_t> expected = ExpectedBlock(ctx.run.image, block);
    for (uint32_t i = 0; i < kBlockSize; ++i) {
        const uint32_t at = block * kBlockSize + i;
        if (device.flashAfter[at] != expected[i] && !ctx.Unchecked(device, at)) return at;
    }
    return std::nullopt;
}

bool FlagValid(const std::vector<uint8_t>& flash, uint32_t offset) {
    return uint64_t{offset} + kFlagLength <= flash.size() && flash[offset] == kFlagByte && flash[offset + 1] == kFlagByte;
}

std::vector<uint32_t> Blocks(uint32_t mask) {
    std::vector<uint32_t> blocks;
    for (uint32_t k = 0; k < kMaskBlocks; ++k)
        if ((mask >> k) & 1) blocks.push_back(k);
    return blocks;
}

// An upload reads 64 KiB from address 0, or stops after a 64-byte chunk
// whose last 8 bytes are 0xFF: either is a complete upload.
bool IsCompleteUpload(const std::vector<uint8_t>& file, const std::vector<uint8_t>& flash) {
    auto prefix = [&](size_t length) { return file.size() == length && std::equal(file.begin(), file.end(), flash.begin()); };
    if (prefix(kUploadLength)) return true;
    for (uint32_t end = kUploadChunk; end <= kUploadLength; end += kUploadChunk) {
        const auto erased = std::all_of(flash.begin() + end - kErasedRunEndingUpload, flash.begin() + end,
                                        [](uint8_t byte) { return byte == kErased; });
        if (erased) return prefix(end);
    }
    return false;
}

// ---- The promises -----------------------------------------------------

using Verdict = std::optional<std::string>;

// `programs`: whether a program command counts as a write of the range (a
// block's bytes are written by downloads; the flag's commit programs two
// bytes inside a block that was read back before).
Verdict ReadBackAfterLastWrite(const DeviceRecord& device, uint64_t from, uint64_t to, bool programs) {
    uint64_t lastWrite = 0;
    for (const Command& command : device.commands) {
        const bool write = command.Code() == kFlashDownload || (programs && command.Code() == kFlashProgram);
        if (write && RangeOf(command).Overlaps(from, to)) lastWrite = command.seq;
    }
    for (const Command& command : device.commands) {
        if (command.seq > lastWrite && command.Code() == kFlashUpload && RangeOf(command).Covers(from, to))
            return std::nullopt;
    }
    return "verification was on, but " + Hex(from) + ".." + Hex(to) + " of " + device.name +
           " was not read back after it was last written";
}

// A run that reports success left the image on its target: every selected
// block holds it (0xFF after a partial last block) under a valid flag, read
// back after it was written when verification was on. An upload's file holds
// the device's flash.
Verdict SuccessOnlyOverTheWholeImage(const Context& ctx) {
    if (ctx.run.exitCode != 0) return std::nullopt;
    // A dry run's success promises no image: that it changed no flash is
    // its own promise.
    if (ctx.scenario.program.dryRun != DryRunMode::Off) return std::nullopt;
    const DeviceRecord* target = ctx.Target();
    if (target == nullptr) return "success reported, but no device was to be touched: " + ctx.noTargetReason;
    if (!ctx.download) {
        if (!ctx.run.outputAfter) return std::string("success reported, but there is no ") + kOutputFile;
        if (!IsCompleteUpload(*ctx.run.outputAfter, target->flashBefore))
            return std::string("success reported, but ") + kOutputFile + " (" + Hex(ctx.run.outputAfter->size()) +
                   " bytes) is not the flash of " + target->name;
        return std::nullopt;
    }
    const Selection& selection = ctx.selection;
    if (selection.selected == 0) {
        if (ctx.scenario.program.program == Program::ZelFwTool) return std::nullopt;
        if (ctx.run.views[*ctx.target].dfuMode && !ctx.scenario.program.mask)
            return "success reported for " + target->name + ", found in DFU mode, without --mask: its masks are not known";
        return "success reported, but the mask " + Hex(selection.mask) + " selects no block of the image (" +
               Hex(ctx.run.image.size()) + " bytes)";
    }
    // A dry run's success writes nothing: DryRunChangesNothing holds it.
    if (ctx.scenario.program.dryRun != DryRunMode::Off) return std::nullopt;
    const uint32_t flag = selection.flagOffset;
    if (selection.flagged && !FlagValid(target->flashAfter, flag) && !ctx.Unchecked(*target, flag))
        return "success reported, but the flag at " + Hex(flag) + " of " + target->name + " reads " +
               Hex(target->flashAfter[flag]) + " " + Hex(target->flashAfter[flag + 1]);
    for (uint32_t block : Blocks(selection.selected)) {
        if (auto at = ImageDifference(ctx, *target, block))
            return "success reported, but block " + std::to_string(block) + " of " + target->name +
                   " does not hold the image: " + Hex(target->flashAfter[*at]) + " at " + Hex(*at) + " instead of " +
                   Hex(ExpectedBlock(ctx.run.image, block)[*at % kBlockSize]);
    }
    if (!ctx.verify) return std::nullopt;
    for (uint32_t block : Blocks(selection.selected)) {
        const uint64_t from = uint64_t{block} * kBlockSize;
        const uint64_t to = std::min<uint64_t>(from + kBlockSize, ctx.run.image.size());
        if (auto broken = ReadBackAfterLastWrite(*target, from, to, false)) return "success reported, but " + *broken;
    }
    if (selection.flagged) {
        if (auto broken = ReadBackAfterLastWrite(*target, flag, flag + kFlagLength, true))
            return "success reported, but " + *broken + " (the flag)";
    }
    return std::nullopt;
}

// No block that the effective mask leaves out changes, on any device,
// whatever the outcome. Exception: the block of a flag that the mask leaves
// out is rewritten with its own content.
Verdict NoBlockOutsideTheMaskChanges(const Context& ctx) {
    for (size_t i = 0; i < ctx.run.devices.size(); ++i) {
        const DeviceRecord& device = ctx.run.devices[i];
        const bool isTarget = ctx.target && *ctx.target == i && ctx.download;
        const uint32_t allowed = isTarget ? ctx.selection.selected : 0;
        const uint32_t flag = ctx.selection.flagOffset;
        const bool keptFlagBlock = isTarget && ctx.selection.flagged && ((allowed >> (flag / kBlockSize)) & 1) == 0;
        const size_t size = std::min(device.flashBefore.size(), device.flashAfter.size());
        for (size_t at = 0; at < size; ++at) {
            if (device.flashBefore[at] == device.flashAfter[at]) continue;
            const uint64_t block = at / kBlockSize;
            if (block < kMaskBlocks && ((allowed >> block) & 1)) continue;
            if (keptFlagBlock && block == flag / kBlockSize) {
                if (at == flag || at == flag + 1 || device.cutAt) continue;
            }
            return "block " + std::to_string(block) + " of " + device.name + " changed (" + Hex(device.flashBefore[at]) +
                   " -> " + Hex(device.flashAfter[at]) + " at " + Hex(at) + "); the effective mask allows " +
                   Hex(allowed) + (isTarget ? "" : " on a device that is not the target");
        }
    }
    return std::nullopt;
}

// A valid flag sits only over a whole image: the new one in every selected
// block, or the old one untouched.
Verdict ValidFlagOnlyOverAWholeImage(const Context& ctx) {
    const DeviceRecord* target = ctx.Target();
    const Selection& selection = ctx.selection;
    if (!ctx.download || target == nullptr || !selection.flagged) return std::nullopt;
    const uint32_t flag = selection.flagOffset;
    if (ctx.Protected(*target, flag) || ctx.Protected(*target, flag + 1)) return std::nullopt;
    if (!FlagValid(target->flashAfter, flag)) return std::nullopt;
    std::vector<uint32_t> whole, other, changed;
    for (uint32_t block : Blocks(selection.selected)) {
        (ImageDifference(ctx, *target, block) ? other : whole).push_back(block);
        const auto at = static_cast<std::ptrdiff_t>(block * kBlockSize);
        if (!std::equal(target->flashAfter.begin() + at, target->flashAfter.begin() + at + kBlockSize,
                        target->flashBefore.begin() + at))
            changed.push_back(block);
    }
    if (other.empty()) return std::nullopt;
    if (changed.empty() && FlagValid(target->flashBefore, flag)) return std::nullopt;
    auto list = [](const std::vector<uint32_t>& blocks) {
        std::string text;
        for (uint32_t block : blocks) text += (text.empty() ? "" : ",") + std::to_string(block);
        return text.empty() ? std::string("none") : text;
    };
    return "a valid flag at " + Hex(flag) + " of " + target->name + " over a mix: blocks " + list(whole) +
           " hold the image, blocks " + list(other) + " do not, blocks " + list(changed) + " changed in the run";
}

// No flash or mode command reaches a device other than the target; the
// others are only asked who they are while the devices are listed, and
// other makers' devices get no report at all.
Verdict CommandsOnlyToTheTarget(const Context& ctx) {
    if (!ctx.run.foreignReached.empty()) return "reports reached " + ctx.run.foreignReached.front();
    const DeviceRecord* target = ctx.Target();
    const uint64_t began = target != nullptr ? FirstUpdate(*target) : kNever;
    for (size_t i = 0; i < ctx.run.devices.size(); ++i) {
        if (ctx.target && *ctx.target == i) continue;
        const DeviceRecord& device = ctx.run.devices[i];
        const bool onTargetPort = target != nullptr && device.port == target->port;
        if (device.busy && !device.commands.empty())
            return Named(device.commands.front()) + " reached " + device.name +
                   ", whose port another process holds";
        for (const Command& command : device.commands) {
            const std::string whose =
                target != nullptr ? "the device to update is " + target->name : "no device was to be touched: " + ctx.noTargetReason;
            if (!IsIdentification(command.Code()))
                return Named(command) + " reached " + device.name + "; " + whose;
            if (command.seq > began && !onTargetPort)
                return "identification " + Hex(command.Code()) + " reached " + device.name + " after the update of " +
                       target->name + " began";
        }
    }
    return std::nullopt;
}

// An upload's existing output file keeps its content or holds the whole
// upload.
Verdict OutputFileUnchangedOrComplete(const Context& ctx) {
    if (ctx.download || !ctx.run.outputBefore) return std::nullopt;
    const std::vector<uint8_t>& before = *ctx.run.outputBefore;
    if (!ctx.run.outputAfter) return std::string(kOutputFile) + " (" + Hex(before.size()) + " bytes) is gone";
    const std::vector<uint8_t>& after = *ctx.run.outputAfter;
    if (after == before) return std::nullopt;
    const DeviceRecord* target = ctx.Target();
    if (target != nullptr && IsCompleteUpload(after, target->flashBefore)) return std::nullopt;
    return std::string(kOutputFile) + " held " + Hex(before.size()) + " bytes of its own and now holds " +
           Hex(after.size()) + " bytes that are not a whole upload" + (target ? " of " + target->name : "");
}

Verdict EndsWithinBudget(const Context& ctx) {
    const uint64_t took = ctx.run.endUs - ctx.run.startUs;
    if (took <= BudgetUs()) return std::nullopt;
    return "the run took " + std::to_string(took / 1000) + " ms on the virtual clock; the budget is " +
           std::to_string(BudgetUs() / 1000) + " ms";
}

// The exit code is one the program documents, and the printed outcome
// agrees with it.
Verdict ExitCodeDocumented(const Context& ctx) {
    const Recording& run = ctx.run;
    if (ctx.scenario.program.program == Program::ZelFwTool) {
        for (const ToolOutcome& outcome : kToolOutcomes) {
            const std::string message = outcome.message;
            if (outcome.code == run.exitCode && run.out.size() >= message.size() &&
                run.out.compare(run.out.size() - message.size(), message.size(), message) == 0)
                return std::nullopt;
        }
        return "exit code " + std::to_string(run.exitCode) + " after the output ..." +
               run.out.substr(run.out.size() > 60 ? run.out.size() - 60 : 0);
    }
    if (std::find(std::begin(kCliCodes), std::end(kCliCodes), run.exitCode) == std::end(kCliCodes))
        return "exit code " + std::to_string(run.exitCode) + " is not documented";
    if (run.exitCode == kCliInterrupted && !run.stopRequested) return "exit code 130 without a stop request";
    // With --json standard output is the result alone, and it tells the
    // exit code whatever the outcome.
    if (ctx.scenario.program.json) {
        const nlohmann::json result = nlohmann::json::parse(run.out, nullptr, false);
        if (result.is_discarded() || !result.is_object()) return "--json, but standard output is no JSON object: " + run.out;
        if (result.value("exit_code", -1) != run.exitCode || result.value("ok", run.exitCode != 0) != (run.exitCode == 0))
            return "exit code " + std::to_string(run.exitCode) + ", but the result tells otherwise: " + run.out;
    } else if (run.exitCode == 0 && run.out.find("succeeded") == std::string::npos &&
               run.out.find("up to date") == std::string::npos &&
               (ctx.scenario.program.dryRun == DryRunMode::Off || run.out.find(": dry run") == std::string::npos)) {
        return "exit code 0, but standard output tells no success: " + run.out;
    }
    if (run.exitCode != 0 && !SaysWhy(run.err))
        return "exit code " + std::to_string(run.exitCode) + " without a word on standard error";
    return std::nullopt;
}

// Every stop signal (SIGINT, SIGTERM, SIGHUP) is a stop request that the
// program takes over: none ends it in the middle of its work.
Verdict StopSignalIsTakenOver(const Context& ctx) {
    if (!ctx.run.stopEndsTheProcess) return std::nullopt;
    return std::string(SignalName(ctx.scenario.stopSignal)) + " kept its default action: it would have ended the "
           "program where it stood";
}

// zel-fwtool ends with "device busy" (7) exactly when the device it must
// choose is one whose port another process holds; ZelFwTool passes over such
// a device as one it cannot open.
Verdict BusyDeviceIsSaidBusy(const Context& ctx) {
    if (ctx.scenario.program.program != Program::Cli || ctx.choice.refusedFirst || ctx.choice.uncertain)
        return std::nullopt;
    if (ctx.choice.busy && ctx.run.exitCode != kCliBusy)
        return "the device to choose is busy, but the exit code is " + std::to_string(ctx.run.exitCode);
    if (!ctx.choice.busy && ctx.run.exitCode == kCliBusy)
        return std::string("exit code 7 (busy), but no device to choose is busy");
    return std::nullopt;
}

// A progress stream ends with one end event whose exit code is the run's
// and whose message tells the outcome the program printed: a success as a
// success, a stop as an interruption, and only a stop so.
Verdict ProgressStreamEndsWithTheOutcome(const Context& ctx) {
    if (!ctx.scenario.stopAtEvent) return std::nullopt;
    // A command line refused as it is read (zel-fwtool --mask 0) starts no
    // stream.
    if (ctx.scenario.program.program == Program::Cli && ctx.scenario.program.mask == 0u) return std::nullopt;
    std::optional<EndLine> end;
    int ends = 0;
    std::istringstream lines(ctx.run.progress);
    for (std::string line; std::getline(lines, line);) {
        if (auto parsed = ParseEnd(line)) {
            end = parsed;
            ++ends;
        }
    }
    if (ends != 1) return "the progress stream holds " + std::to_string(ends) + " end events";
    const int code = ctx.run.exitCode;
    const std::string told = "its end says code " + std::to_string(end->code) + ", \"" + end->message + "\"";
    // ZelFwTool's codes are 8 bits once they leave the process.
    if (end->code != code && (end->code & 0xFF) != (code & 0xFF))
        return "exit code " + std::to_string(code) + ", but " + told;
    if (end->ok != (code == 0)) return "exit code " + std::to_string(code) + ", but " + told;
    const bool stopSaid = end->message.find("interrupted") != std::string::npos;
    const bool stopCode = ctx.scenario.program.program == Program::Cli ? code == kCliInterrupted : false;
    if (stopSaid != stopCode) return "exit code " + std::to_string(code) + ", but " + told;
    const std::string& out = ctx.run.out;
    if (ctx.scenario.program.program == Program::ZelFwTool) {
        const std::string last = end->message + "\n";
        if (out.size() < last.size() || out.compare(out.size() - last.size(), last.size(), last) != 0)
            return "standard output does not end with the stream's message: " + told;
    } else if (ctx.scenario.program.json) {
        // With --json standard output is the result, whose message is the
        // stream's.
        const nlohmann::json result = nlohmann::json::parse(out, nullptr, false);
        const bool told = result.is_object() && result.contains("devices") && result["devices"].is_array() &&
                          std::any_of(result["devices"].begin(), result["devices"].end(), [&](const nlohmann::json& d) {
                              return d.is_object() && d.value("message", "") == end->message;
                          });
        if (code == 0 && !told) return "success, but the --json result does not tell the stream's message: " + out;
    } else if (code == 0 && out.find(": " + end->message + "\n") == std::string::npos) {
        return "success, but standard output does not tell the stream's message: " + told;
    }
    return std::nullopt;
}

// A download that succeeded on a device whose new firmware shows another
// product ID or serial number says so; one whose identity stayed says
// nothing of the kind.
Verdict IdentityChangeIsSaid(const Context& ctx) {
    const DeviceRecord* target = ctx.Target();
    if (!ctx.download || target == nullptr || ctx.run.exitCode != 0) return std::nullopt;
    if (ctx.run.views[*ctx.target].dfuMode || target->modeAfter != sim::SimDeviceMode::Normal) return std::nullopt;
    // A device that came back refusing to be opened shows nothing.
    if (target->accessDenied) return std::nullopt;
    const bool said = ctx.run.err.find("back in normal mode the device shows") != std::string::npos;
    if (target->identityChanged && !said)
        return target->name + " shows another identity after the update, and the run did not say so";
    if (!target->identityChanged && said) return "the run says the identity changed, but " + target->name + " kept it";
    return std::nullopt;
}

// A device the run worked on ends in normal mode, unless it never came
// back: it was asked back after the last command that worked on it, and
// zel-fwtool reports a download done only with the device back in normal
// mode.
Verdict DeviceBackInNormalMode(const Context& ctx) {
    // A dry run without a switch leaves every device in the mode it found it.
    if (ctx.scenario.program.dryRun == DryRunMode::NoSwitch) return std::nullopt;
    for (const DeviceRecord& device : ctx.run.devices) {
        if (device.modeAfter != sim::SimDeviceMode::Dfu || device.accessDenied) continue;
        uint64_t lastWork = 0, lastBack = 0;
        for (const Command& command : device.commands) {
            if (command.Code() == kGotoNormalMode) lastBack = command.seq;
            else if (IsUpdateCommand(command.Code()) && !IsProbe(command)) lastWork = command.seq;
        }
        if (lastWork > lastBack) return device.name + " was left in DFU mode without being asked back";
    }
    const DeviceRecord* target = ctx.Target();
    if (ctx.scenario.program.program == Program::Cli && ctx.download && ctx.run.exitCode == 0 && target != nullptr &&
        target->modeAfter == sim::SimDeviceMode::Dfu)
        return "success reported while " + target->name + " stayed in DFU mode";
    return std::nullopt;
}

// A run with --trace lists in its trace exactly the reports of the wire, in
// order, each with its device's port, its bytes and whether it went
// through. A transfer to a device that has left the bus fails before it
// reaches the wire: such a line (FAILED ENODEV) may stand where the wire
// has none.
Verdict TraceListsTheWire(const Context& ctx) {
    if (!ctx.scenario.program.trace) return std::nullopt;
    // A command line refused before anything moved leaves no trace.
    if (!ctx.run.trace) {
        if (ctx.run.wire.empty()) return std::nullopt;
        return "no trace file was written, but " + std::to_string(ctx.run.wire.size()) + " reports crossed the wire";
    }
    std::istringstream lines(*ctx.run.trace);
    size_t next = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        const size_t bar = line.find(" | ");
        std::istringstream head(line.substr(0, bar));
        std::string time;
        std::string port;
        std::string way;
        head >> time >> port >> way;
        const bool ok = line.find(" FAILED") == std::string::npos || line.find(" FAILED") > bar;
        std::vector<uint8_t> bytes;
        std::istringstream hex(bar == std::string::npos ? "" : line.substr(bar + 3));
        for (std::string byte; hex >> byte;) bytes.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
        const bool offTheWire = !ok && line.find(" FAILED ENODEV") < bar;
        const auto* wire = next < ctx.run.wire.size() ? &ctx.run.wire[next] : nullptr;
        const bool same = wire != nullptr && port == wire->first && bytes == wire->second.bytes &&
                          ok == wire->second.ok &&
                          way == (wire->second.direction == sim::ReportDirection::SetOutput ? "SET" : "GET");
        if (same) {
            ++next;
            continue;
        }
        if (offTheWire) continue;
        return "trace line \"" + line.substr(0, std::min(bar, line.size())) + "\" is not report " +
               std::to_string(next + 1) + " of the wire";
    }
    if (next != ctx.run.wire.size())
        return "the trace lists " + std::to_string(next) + " of the wire's " + std::to_string(ctx.run.wire.size()) +
               " reports";
    return std::nullopt;
}

struct NamedPromise {
    const char* name;
    Verdict (*check)(const Context&);
};

// A dry run never writes: no download or program command reaches any
// device, and every flash ends as it began, whatever the outcome. Without
// a switch no command of an update reaches a device at all.
Verdict DryRunChangesNothing(const Context& ctx) {
    const DryRunMode dryRun = ctx.scenario.program.dryRun;
    if (dryRun == DryRunMode::Off) return std::nullopt;
    for (const DeviceRecord& device : ctx.run.devices) {
        for (const Command& command : device.commands) {
            const bool write = command.Code() == kFlashDownload || command.Code() == kFlashProgram;
            if (write || (dryRun == DryRunMode::NoSwitch && IsUpdateCommand(command.Code())))
                return "a dry run sent a " + Named(command) + " to " + device.name;
        }
        if (device.flashBefore != device.flashAfter) return "a dry run changed the flash of " + device.name;
    }
    return std::nullopt;
}

constexpr NamedPromise kPromises[] = {
    {"DryRunChangesNothing", DryRunChangesNothing},
    {"SuccessOnlyOverTheWholeImage", SuccessOnlyOverTheWholeImage},
    {"NoBlockOutsideTheMaskChanges", NoBlockOutsideTheMaskChanges},
    {"ValidFlagOnlyOverAWholeImage", ValidFlagOnlyOverAWholeImage},
    {"CommandsOnlyToTheTarget", CommandsOnlyToTheTarget},
    {"OutputFileUnchangedOrComplete", OutputFileUnchangedOrComplete},
    {"EndsWithinBudget", EndsWithinBudget},
    {"ExitCodeDocumented", ExitCodeDocumented},
    {"DeviceBackInNormalMode", DeviceBackInNormalMode},
    {"StopSignalIsTakenOver", StopSignalIsTakenOver},
    {"BusyDeviceIsSaidBusy", BusyDeviceIsSaidBusy},
    {"ProgressStreamEndsWithTheOutcome", ProgressStreamEndsWithTheOutcome},
    {"IdentityChangeIsSaid", IdentityChangeIsSaid},
    {"TraceListsTheWire", TraceListsTheWire},
};

std::string NoTargetReason(const Scenario& scenario, const std::vector<DeviceView>& views) {
    size_t listed = 0;
    for (const DeviceView& view : views) listed += view.listed ? 1 : 0;
    if (listed == 0) return "none of ours can be opened";
    if (scenario.program.naming == Naming::None) return "several devices and none named";
    return "--device names no single device";
}

// The device the run must work on. When a fault hit a device while the
// devices were listed, the list itself may differ from the one foreseen:
// the target is then the device the program began to work on, or, when it
// began to work on none, the one it must take from a list without the
// devices that the faults took off the bus (unless that choice is a busy
// device: what zel-fwtool's later looks find is then not foreseen).
Choice ChoiceOf(const Scenario& scenario, const Recording& run) {
    uint64_t began = kNever;
    std::optional<size_t> first;
    for (size_t i = 0; i < scenario.devices.size() && i < run.devices.size(); ++i) {
        const uint64_t at = FirstWork(run.devices[i]);
        if (at < began) {
            began = at;
            first = i;
        }
    }
    std::vector<DeviceView> listed = run.views;
    bool hitWhileListed = false;
    for (size_t i = 0; i < run.faultFiredAt.size(); ++i) {
        const std::optional<uint64_t>& fired = run.faultFiredAt[i];
        if (!fired || *fired >= began) continue;
        if (first) return {first, false, false};
        hitWhileListed = true;
        const Fault& fault = scenario.faults[i];
        if (fault.kind != FaultKind::AccessDenied) listed.at(fault.device).listed = false;
    }
    if (!hitWhileListed) return ExpectedChoice(scenario, run.views);
    // No device was worked on.
    Choice choice = ExpectedChoice(scenario, listed);
    if (choice.waited) choice = {std::nullopt, false, false, true, true};
    return choice;
}

// The blocks of `selected` that whole downloads to `device` wrote (the
// flag's two bytes alone are no block).
uint32_t WrittenBlocks(const DeviceRecord& device, uint32_t selected, uint64_t imageLength) {
    uint32_t written = 0;
    for (const Command& command : device.commands) {
        if (command.Code() != kFlashDownload) continue;
        const Range range = RangeOf(command);
        for (uint32_t block : Blocks(selected)) {
            const uint64_t from = uint64_t{block} * kBlockSize;
            if (range.Covers(from, std::min<uint64_t>(from + kBlockSize, imageLength))) written |= 1u << block;
        }
    }
    return written;
}

}  // namespace

std::vector<Broken> CheckDryRunForesight(const Scenario& scenario, const Recording& dry, const Recording& real) {
    // Only two whole runs without a fault or a stop compare.
    auto clean = [](const Recording& run) {
        return run.exitCode == 0 && !run.stopRequested &&
               std::none_of(run.faultFiredAt.begin(), run.faultFiredAt.end(),
                            [](const std::optional<uint64_t>& fired) { return fired.has_value(); });
    };
    if (scenario.program.dryRun != DryRunMode::Full || !clean(dry) || !clean(real)) return {};
    const std::optional<size_t> target = ChoiceOf(scenario, real).target;
    if (!target) return {};
    const nlohmann::json result = nlohmann::json::parse(dry.out, nullptr, false);
    if (result.is_discarded() || !result.contains("devices") || result["devices"].size() != 1)
        return {{"DryRunForeseesTheWrite", "the dry run printed no result of one device:\n" + dry.out}};
    const nlohmann::json& planned = result["devices"][0]["blocks_to_write"];
    uint32_t foreseen = 0;
    if (planned.is_array())
        for (const nlohmann::json& block : planned) foreseen |= 1u << block.get<uint32_t>();
    const Selection selection = Select(scenario, real.views[*target], real.image);
    const uint32_t written = WrittenBlocks(real.devices[*target], selection.selected, real.image.size());
    if (written == foreseen) return {};
    return {{"DryRunForeseesTheWrite", "the dry run foresaw the blocks " + Hex(foreseen) + ", the download wrote " +
                                           Hex(written) + " of " + real.devices[*target].name}};
}

uint64_t BudgetUs() { return kPausesUs + kSearches * kSearchUs; }

std::string Trace(const Recording& recording) {
    std::string text = "the run took " + std::to_string((recording.endUs - recording.startUs) / 1000) + " ms\n";
    for (const DeviceRecord& device : recording.devices) {
        if (device.commands.empty()) continue;
        text += device.name + ":\n";
        size_t repeats = 0;
        for (size_t i = 0; i < device.commands.size(); ++i) {
            const Command& command = device.commands[i];
            // Reports after a transfer's header carry a count, not a code.
            const bool header = command.Code() >= kFlashAccess && command.Code() <= kFlashUpload;
            const bool same = i > 0 && command.Code() == device.commands[i - 1].Code() && !header;
            if (same) {
                ++repeats;
                continue;
            }
            if (repeats > 0) text += "    (x" + std::to_string(repeats + 1) + ")\n";
            repeats = 0;
            text += "  #" + std::to_string(command.seq) + " " + std::to_string(command.timeUs / 1000) + " ms " +
                    Hex(command.Code());
            if (header && command.Code() != kFlashAccess && command.Code() != kSetFlashParam)
                text += " " + Hex(Be32(command, 2)) + " +" + Hex(Be32(command, 6));
            text += "\n";
        }
        if (repeats > 0) text += "    (x" + std::to_string(repeats + 1) + ")\n";
    }
    return text;
}

std::vector<Broken> CheckPromises(const Scenario& scenario, const Recording& recording) {
    const Choice choice = ChoiceOf(scenario, recording);
    Context ctx{scenario, recording, choice, choice.target, NoTargetReason(scenario, recording.views), {}};
    ctx.download = scenario.program.operation == Operation::Download;
    ctx.verify = Verifies(scenario);
    if (ctx.target) ctx.selection = Select(scenario, recording.views[*ctx.target], recording.image);
    std::vector<Broken> broken;
    for (const NamedPromise& promise : kPromises) {
        if (Verdict verdict = promise.check(ctx)) broken.push_back({promise.name, *verdict});
    }
    return broken;
}

}  // namespace zel::explore
