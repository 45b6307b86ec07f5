// Copies of the firmware an update replaced: the first 128 KiB of a
// device's flash (all that a block mask can select), read before the first
// write of an update that starts from normal mode, and kept beside the
// update records (StateFolder.h) as "DEVICE-TIME.bin". DEVICE is the
// device's serial number, or its port path when it has none, made safe as
// a file name; TIME is when the copy was taken, in UTC ("20240501T123456Z"),
// followed by "-2", "-3"... when a copy of that device and second exists.
// The three newest copies of a device are kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/DurableFile.h"
#include "core/StateFolder.h"

namespace zel::tool {

inline constexpr size_t kBackupsKept = 3;

// The DEVICE part of the device's backups.
std::string BackupDeviceName(const std::wstring& serial, const std::wstring& port);

struct Backup {
    std::string path;
    std::string device;  // the DEVICE part of its name
    std::chrono::sys_seconds taken{};
    unsigned sequence = 1;  // 2, 3... for further copies of the same second
};

// Writes the copy durably (DurableFile.h) under a name no other copy has,
// creating the folder on the first write, and then removes the device's
// copies in that folder beyond the kBackupsKept newest (as far as it can:
// a copy that cannot be removed leaves the new one stored). `stored`, when
// given, tells where the copy went.
FileResult StoreBackup(const StateFolder& folder, const std::string& device, std::chrono::sys_seconds taken,
                       const std::vector<uint8_t>& bytes, Backup* stored = nullptr);

// The backups in the folders, newest first: every device's, or only those of
// `device` when it is not empty. Files of other names are passed over.
std::vector<Backup> ListBackups(const std::vector<StateFolder>& folders, const std::string& device = {});

}  // namespace zel::tool
