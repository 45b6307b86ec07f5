// The result of a transfer command (download, upload, resume, restore) as
// one JSON object, for scripts and configuration management:
//   {"command", "ok", "exit_code", "simulated", "dry_run", "image",
//    "devices": [...]}
// with one element per device. Its schema ships as
// zel-fwtool-result.schema.json; every field is described there.
//
// A command fills one CTransferResult: a DeviceResult per device it worked
// on (DescribeDevice before the transfer, then the outcome's counts, then
// the end with its exit code, message and hint), and prints Json() once, on
// standard output, at the end.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ZelHidApi.h"
#include "core/FirmwareTransfer.h"
#include "core/ImageDigest.h"

namespace zel::tool {

// What became of one device. The words are the schema's "result" values.
enum class DeviceOutcome {
    Written,      // the download wrote the image
    UpToDate,     // the flash held the image: nothing was written
    WouldWrite,   // a dry run found blocks that a download would write
    NotCompared,  // a dry run that did not switch the device: unknown
    Uploaded,     // the upload read the flash into the file
    Refused,      // the command refused before the device was touched
    Busy,         // another process is using the device
    Interrupted,  // stopped by a signal
    Failed,
};
const char* OutcomeWord(DeviceOutcome outcome);

struct DeviceResult {
    std::string port;
    std::string hidraw;
    std::string serial;
    std::optional<uint16_t> vendorId;
    std::optional<uint16_t> productId;
    std::optional<std::string> mode;  // "normal" or "dfu" as found
    std::optional<uint32_t> subVersionBefore;
    std::optional<uint32_t> subVersionAfter;
    // Of a download: the mask used, its blocks of the image, and what the
    // try that succeeded (or the dry run) did with them.
    std::optional<uint32_t> blockMask;
    std::optional<uint32_t> blocksSelected;
    std::optional<uint32_t> blocksWritten;
    std::optional<uint32_t> blocksSkipped;
    std::optional<uint32_t> writtenMask;
    bool dryRun = false;
    bool verified = false;
    // The identity the device showed after the update when it changed.
    std::optional<DeviceIdentity> identityAfter;
    DeviceOutcome outcome = DeviceOutcome::Failed;
    int exitCode = 1;
    std::string message;
    std::string hint;  // empty: none
    // Why the device failed, as the library tells it (the last failed
    // command); null until one is known.
    nlohmann::ordered_json cause = nullptr;

    // Whether the device's flash changed (or would change, in a dry run);
    // unknown (nullopt) for a dry run that could not compare.
    std::optional<bool> Changed() const;
};

// Port, node, IDs, serial number, mode and sub-version of a device as found.
DeviceResult DescribeDevice(CZelUsbDevice& device);

// The counts of a download's outcome; `selected` is the number of blocks of
// the image that the mask selects.
void AddDownloadCounts(DeviceResult& result, const DownloadOutcome& outcome, uint32_t selected);

// The sub-version after the transfer and a changed identity, of a device
// that is back in normal mode.
void AddStateAfter(DeviceResult& result, CZelUsbDevice& device, const DownloadOutcome* outcome);

class CTransferResult {
public:
    CTransferResult(std::string command, bool simulated) : command_(std::move(command)), simulated_(simulated) {}

    void SetDryRun(DryRun dryRun) { dryRun_ = dryRun; }
    // The image of a download, restore or resume.
    void SetImage(const std::string& path, const ImageIdentity& identity);
    void Add(DeviceResult device);
    // Devices of another process's result (an --all worker's output): its
    // "devices" elements are taken as they are. False when `text` is no
    // result object.
    bool AddFrom(const std::string& text);
    size_t DeviceCount() const { return devices_.size(); }

    nlohmann::ordered_json ToJson(int exitCode) const;
    // ToJson() as text, with a final newline.
    std::string Text(int exitCode) const;

private:
    std::string command_;
    bool simulated_;
    DryRun dryRun_ = DryRun::Off;
    nlohmann::ordered_json image_ = nullptr;
    std::vector<nlohmann::ordered_json> devices_;
};

// The JSON element of one device.
nlohmann::ordered_json DeviceJson(const DeviceResult& device);

}  // namespace zel::tool
