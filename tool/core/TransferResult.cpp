/*
 * Turns the outcome of a transfer into the JSON result that the command prints. DescribeDevice,
 * AddDownloadCounts and AddStateAfter fill one DeviceResult in stages. DeviceJson then writes
 * every std::optional field as its value or null and writes IDs and versions as hex text.
 * CTransferResult stores each device already converted, together with the device elements taken
 * unchecked from a worker's output. ToJson wraps them in the command-level fields, and
 * ordered_json keeps the keys in the order they are written here.
 */
#include "core/TransferResult.h"

#include "core/Explain.h"
#include "platform/Platform.h"

namespace zel::tool {

namespace {

using Json = nlohmann::ordered_json;

constexpr uint32_t kMaskBits = 32;

std::string Utf8(const std::wstring& text) { return platform::ToUtf8(text); }

template <typename T, typename Make>
Json Optional(const std::optional<T>& value, Make make) {
    // An empty optional becomes null, so each of these keys is present in every device element.
    return value ? Json(make(*value)) : Json(nullptr);
}

std::string Hex8(uint32_t value) { return Hex(value, 8); }
std::string Hex4(uint16_t value) { return Hex(value, 4); }

Json BlockNumbers(uint32_t mask) {
    Json blocks = Json::array();
    // Set bits are listed from the lowest upward; for example, mask 0x0000000B gives [0, 1, 3].
    for (uint32_t block = 0; block < kMaskBits; ++block)
        if (((mask >> block) & 1) != 0) blocks.push_back(block);
    return blocks;
}

Json IdentityJson(const DeviceIdentity& identity) {
    return {{"vendor_id", Hex4(identity.vendorId)},
            {"product_id", Hex4(identity.productId)},
            {"serial", Utf8(identity.serialNumber)}};
}

const char* DryRunWord(DryRun dryRun) {
    switch (dryRun) {
        // Null here makes ToJson write false for "dry_run" instead of a word.
        case DryRun::Off: return nullptr;
        case DryRun::Full: return "full";
        case DryRun::NoSwitch: return "no-switch";
    }
    return nullptr;
}

}  // namespace

const char* OutcomeWord(DeviceOutcome outcome) {
    switch (outcome) {
        case DeviceOutcome::Written: return "written";
        case DeviceOutcome::UpToDate: return "up-to-date";
        case DeviceOutcome::WouldWrite: return "would-write";
        case DeviceOutcome::NotCompared: return "not-compared";
        case DeviceOutcome::Uploaded: return "uploaded";
        case DeviceOutcome::Refused: return "refused";
        case DeviceOutcome::Busy: return "busy";
        case DeviceOutcome::Interrupted: return "interrupted";
        case DeviceOutcome::Failed: return "failed";
    }
    // A value outside the enum is reported as "failed".
    return "failed";
}

std::optional<bool> DeviceResult::Changed() const {
    switch (outcome) {
        case DeviceOutcome::Written: return true;
        case DeviceOutcome::WouldWrite: return true;
        case DeviceOutcome::NotCompared: return std::nullopt;
        case DeviceOutcome::UpToDate:
        case DeviceOutcome::Uploaded:
        case DeviceOutcome::Refused:
        case DeviceOutcome::Busy: return false;
        // A failed or interrupted download may have written blocks.
        case DeviceOutcome::Interrupted:
        // A dry run writes nothing, so a failed or interrupted dry run counts as unchanged.
        case DeviceOutcome::Failed: return !dryRun;
    }
    return std::nullopt;
}

DeviceResult DescribeDevice(CZelUsbDevice& device) {
    DeviceResult result;
    result.port = Utf8(device.GetPortPath());
    result.hidraw = Utf8(device.GetDevicePath());
    result.serial = Utf8(device.GetSerialNumber());
    result.vendorId = device.GetVendorID();
    result.productId = device.GetProductID();
    const bool dfu = device.GetCurrentMode() == kDfuMode;
    result.mode = dfu ? "dfu" : "normal";
    // A device in DFU mode does not tell its firmware's sub-version.
    if (!dfu) result.subVersionBefore = device.GetSubVersion();
    return result;
}

void AddDownloadCounts(DeviceResult& result, const DownloadOutcome& outcome, uint32_t selected) {
    result.blockMask = outcome.blockMask;
    result.blocksSelected = selected;
    result.blocksWritten = outcome.blocksWritten;
    result.blocksSkipped = outcome.blocksSkipped;
    result.writtenMask = outcome.writtenMask;
    result.verified = outcome.verified;
    result.identityAfter = outcome.identityAtEnd;
}

void AddStateAfter(DeviceResult& result, CZelUsbDevice& device, const DownloadOutcome* outcome) {
    // For a device that is gone or still in DFU mode, the fields stay unset and print as null.
    if (!device.IsDeviceAvailable() || device.GetCurrentMode() == kDfuMode) return;
    result.subVersionAfter = device.GetSubVersion();
    // This sets the same identityAfter that AddDownloadCounts sets, from the same outcome field.
    if (outcome != nullptr) result.identityAfter = outcome->identityAtEnd;
}

Json DeviceJson(const DeviceResult& device) {
    const std::optional<bool> changed = device.Changed();
    // The blocks a dry run would write, or those a download wrote.
    Json blocks = Optional(device.writtenMask, BlockNumbers);
    // This keeps the block list null whenever Changed() is unknown, even if a mask was recorded.
    if (device.outcome == DeviceOutcome::NotCompared) blocks = nullptr;
    // The block list's key depends on dryRun: "blocks_to_write" for a dry run and "written_blocks"
    // otherwise. An empty hint becomes null, while cause is copied as it is.
    return {{"port", device.port},
            {"hidraw", device.hidraw},
            {"serial", device.serial},
            {"vendor_id", Optional(device.vendorId, Hex4)},
            {"product_id", Optional(device.productId, Hex4)},
            {"mode", Optional(device.mode, [](const std::string& mode) { return mode; })},
            {"sub_version_before", Optional(device.subVersionBefore, Hex8)},
            {"sub_version_after", Optional(device.subVersionAfter, Hex8)},
            {"identity_after", Optional(device.identityAfter, IdentityJson)},
            {"mask", Optional(device.blockMask, Hex8)},
            {"blocks_selected", Optional(device.blocksSelected, [](uint32_t n) { return n; })},
            {"blocks_written", Optional(device.blocksWritten, [](uint32_t n) { return n; })},
            {"blocks_skipped", Optional(device.blocksSkipped, [](uint32_t n) { return n; })},
            {device.dryRun ? "blocks_to_write" : "written_blocks", blocks},
            {"verified", device.verified},
            {"changed", changed ? Json(*changed) : Json(nullptr)},
            {"result", OutcomeWord(device.outcome)},
            {"exit_code", device.exitCode},
            {"message", device.message},
            {"hint", device.hint.empty() ? Json(nullptr) : Json(device.hint)},
            {"cause", device.cause}};
}

void CTransferResult::SetImage(const std::string& path, const ImageIdentity& identity) {
    // An empty digest is written as null rather than as an empty string.
    image_ = {{"path", path},
              {"length", identity.length},
              {"sha256", identity.sha256.empty() ? Json(nullptr) : Json(identity.sha256)}};
}

// The device is converted at once, so the stored element is fixed from this point on.
void CTransferResult::Add(DeviceResult device) { devices_.push_back(DeviceJson(device)); }

bool CTransferResult::AddFrom(const std::string& text) {
    // With exceptions turned off, malformed text yields a discarded value instead of throwing.
    const Json result = Json::parse(text, nullptr, false);
    if (result.is_discarded() || !result.is_object() || !result.contains("devices") || !result["devices"].is_array())
        return false;
    // The elements are appended after those already held, in their order and without checks.
    for (const Json& device : result["devices"]) devices_.push_back(device);
    return true;
}

Json CTransferResult::ToJson(int exitCode) const {
    const char* dryRun = DryRunWord(dryRun_);
    // "ok" follows only the exit code passed in, not the outcomes of the devices.
    return {{"command", command_},
            {"ok", exitCode == 0},
            {"exit_code", exitCode},
            {"simulated", simulated_},
            {"dry_run", dryRun != nullptr ? nlohmann::ordered_json(dryRun) : nlohmann::ordered_json(false)},
            {"image", image_},
            {"devices", devices_}};
}

std::string CTransferResult::Text(int exitCode) const {
    // With ensure_ascii off, non-ASCII text is written as UTF-8, and invalid UTF-8 is replaced
    // with U+FFFD instead of making dump throw.
    return ToJson(exitCode).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace zel::tool
