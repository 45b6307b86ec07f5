// The record of an update: written and synced to disk before a device leaves
// normal mode for a download, removed once it is back after a successful
// one, kept after a failure or a stop. With it, a device found in DFU mode
// can be finished with the masks, flag offset and boot file the update was
// started with, from the same image.
//
// One record per port, as "update-PORT.json" (simulated devices:
// "update-sim-PORT.json") in the state folder (StateFolder.h); the README
// describes the format.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/DurableFile.h"
#include "core/StateFolder.h"

namespace zel::tool {

struct UpdateRecord {
    std::wstring port;          // port path of the device: "1-1.3"
    bool simulated = false;     // a device of the [Simulator] section
    uint16_t vendorId = 0;      // normal-mode identity
    uint16_t productId = 0;
    std::wstring serial;        // serial-number string; empty when none
    uint16_t chipsetType = 0;
    uint32_t subVersion = 0;
    uint32_t blockMask = 0;     // the mask the update writes with
    uint32_t flagOffset = 0;    // the flag offset it uses
    // The device went into DFU mode through its boot loader, not through
    // the boot file (a device in DFU mode cannot be asked any more).
    bool dfuBootLoader = false;
    std::wstring bootFile;      // empty when none was needed
    std::wstring imagePath;     // absolute
    uint64_t imageLength = 0;
    std::string imageSha256;    // ImageSha256 (ImageDigest.h)
    bool verify = false;        // the choices of the download
    bool skipUnchanged = false;
    std::chrono::sys_seconds started{};
    int64_t pid = 0;            // the process that runs the update

    bool operator==(const UpdateRecord&) const = default;
};

// The record's file name for a port.
std::string RecordFileName(const std::wstring& port, bool simulated);

// The record as the file holds it, and back. ParseRecord refuses anything
// but a complete record of this format; `problem` says what is wrong, in
// the words of StoredRecord::problem.
std::string RecordText(const UpdateRecord& record);
std::optional<UpdateRecord> ParseRecord(const std::string& text, std::string& problem);

// A record file as found: the record, or why it cannot be trusted (not a
// record, damaged, or naming another port than its file name). `problem`
// goes on from the file's path: path + " " + problem reads as a sentence
// ("/x/update-1-2.json is not a JSON object (damaged or cut short)").
struct StoredRecord {
    std::string path;
    std::optional<UpdateRecord> record;
    std::string problem;
};

// Writes the record durably (DurableFile.h), in place of the port's earlier
// one, creating the folder on the first write.
FileResult WriteRecord(const StateFolder& folder, const UpdateRecord& record);

StoredRecord ReadRecordFile(const std::string& path);

// The port's record in the first folder that holds one; nothing when no
// folder does. A damaged file is returned with its problem.
std::optional<StoredRecord> FindRecord(const std::vector<StateFolder>& folders, const std::wstring& port,
                                       bool simulated);

// Every record file of the folders, damaged ones included, by folder and
// then by file name.
std::vector<StoredRecord> ListRecords(const std::vector<StateFolder>& folders);

// Removes a record file (one that is gone already counts as removed).
FileResult RemoveRecord(const std::string& path);

// While the device's lock is held by the process the record names, the
// update is in progress; otherwise it was interrupted. The lock question is
// the caller's (a held lock of the device's port).
enum class RecordState { InProgress, Interrupted };
RecordState StateOf(const UpdateRecord& record, bool deviceLockHeld);

// Whether a process of that ID exists (of any user).
bool ProcessExists(int64_t pid);

}  // namespace zel::tool
