/*
 * Stores and finds firmware copies named DEVICE-TIME.bin or DEVICE-TIME-N.bin in state folders.
 * StoreBackup finds a free name for one second by letting WriteFileDurably refuse any existing
 * file and moving on to the next sequence number, then prunes that device's older copies.
 * BackupsIn reads one folder and keeps only names that ParseBackupName accepts. Newer orders
 * copies newest first, both for pruning and for listing.
 */
#include "core/FirmwareBackup.h"

#include <dirent.h>

#include <algorithm>
#include <optional>

#include "core/UtcTime.h"
#include "platform/Platform.h"

namespace zel::tool {

namespace {

constexpr char kBackupSuffix[] = ".bin";
// sizeof counts the terminating null, so the length is 4.
constexpr size_t kSuffixLength = sizeof(kBackupSuffix) - 1;
// "20240501T123456Z"
constexpr size_t kTimeLength = 16;
// Further copies of one second; more than this many is no longer a person
// updating a device.
constexpr unsigned kMaxSequence = 1000;

// The cap of four digits keeps stoul below from overflowing, and it still covers every sequence up
// to kMaxSequence; a longer run of digits is not read as a sequence.
bool AllDigits(const std::string& text) {
    return !text.empty() && text.size() <= 4 && text.find_first_not_of("0123456789") == std::string::npos;
}

std::string BackupName(const std::string& device, std::chrono::sys_seconds taken, unsigned sequence) {
    // Sequence 1 adds nothing, so the first copy of a second has no suffix and the second copy
    // ends in "-2.bin".
    return device + "-" + FormatUtc(taken, kUtcTimeFileFormat) + (sequence > 1 ? "-" + std::to_string(sequence) : "") + kBackupSuffix;
}

// DEVICE-TIME.bin or DEVICE-TIME-N.bin, read from the right: a name ends in
// a time or in digits, never both, so each name reads one way only.
std::optional<Backup> ParseBackupName(const std::string& name) {
    // A name must be longer than the suffix, so a bare ".bin" is refused.
    if (name.size() <= kSuffixLength || name.compare(name.size() - kSuffixLength, kSuffixLength, kBackupSuffix) != 0)
        return std::nullopt;
    std::string stem = name.substr(0, name.size() - kSuffixLength);
    Backup backup;
    const size_t dash = stem.find_last_of('-');
    if (dash != std::string::npos && AllDigits(stem.substr(dash + 1))) {
        backup.sequence = static_cast<unsigned>(std::stoul(stem.substr(dash + 1)));
        // "-0" and "-1" are never written, so they are refused, which keeps each file to one
        // reading.
        if (backup.sequence < 2) return std::nullopt;
        stem.resize(dash);
    }
    // The stem needs at least one device character, a dash and the 16 time characters.
    if (stem.size() < kTimeLength + 2 || stem[stem.size() - kTimeLength - 1] != '-') return std::nullopt;
    const std::optional<std::chrono::sys_seconds> taken = ParseUtc(stem.substr(stem.size() - kTimeLength), kUtcTimeFileFormat);
    if (!taken) return std::nullopt;
    backup.taken = *taken;
    backup.device = stem.substr(0, stem.size() - kTimeLength - 1);
    // Only names this program makes: a hidden or otherwise unsafe part is
    // not one of them.
    if (FileNamePart(backup.device) != backup.device) return std::nullopt;
    return backup;
}

bool Newer(const Backup& a, const Backup& b) {
    // Ties on time and sequence fall back to the path, so copies from several folders always sort
    // the same way.
    if (a.taken != b.taken) return a.taken > b.taken;
    if (a.sequence != b.sequence) return a.sequence > b.sequence;
    return a.path < b.path;
}

std::vector<Backup> BackupsIn(const std::string& folder, const std::string& device) {
    std::vector<Backup> backups;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return backups;
    while (const dirent* entry = readdir(dir)) {
        std::optional<Backup> backup = ParseBackupName(entry->d_name);
        // An empty device matches every device.
        if (!backup || (!device.empty() && backup->device != device)) continue;
        // The folder is joined without a separator, so its path must already end in one.
        backup->path = folder + entry->d_name;
        backups.push_back(*backup);
    }
    closedir(dir);
    return backups;
}

void RemoveOldBackups(const StateFolder& folder, const std::string& device) {
    std::vector<Backup> backups = BackupsIn(folder.path, device);
    std::sort(backups.begin(), backups.end(), Newer);
    // Everything from index 3 on goes, so with five copies the two oldest are removed. The result
    // of a removal is not looked at, so the new copy stays stored.
    for (size_t k = kBackupsKept; k < backups.size(); ++k) RemoveFileDurably(backups[k].path);
}

}  // namespace

std::string BackupDeviceName(const std::wstring& serial, const std::wstring& port) {
    return FileNamePart(platform::ToUtf8(serial.empty() ? port : serial));
}

FileResult StoreBackup(const StateFolder& folder, const std::string& device, std::chrono::sys_seconds taken,
                       const std::vector<uint8_t>& bytes, Backup* stored) {
    if (FileResult made = MakeStateFolder(folder); !made.Ok()) return made;
    const std::string part = FileNamePart(device);
    for (unsigned sequence = 1; sequence <= kMaxSequence; ++sequence) {
        const std::string name = BackupName(part, taken, sequence);
        bool nameTaken = false;
        FileResult written = WriteFileDurably(folder.path, name, bytes.data(), bytes.size(), folder.FileMode(),
                                              Existing::Keep, &nameTaken);
        // Checked before the result, so an existing name moves on to the next number instead of
        // ending the store.
        if (nameTaken) continue;
        if (!written.Ok()) return written;
        if (stored != nullptr) *stored = {folder.path + name, part, taken, sequence};
        // Pruning uses the same name part, so the new copy counts among the kept ones.
        RemoveOldBackups(folder, part);
        return {};
    }
    // Reached only when all 1000 names of that second exist.
    return {"cannot store a backup of " + part + ": " + std::to_string(kMaxSequence) +
            " copies of the same second exist in " + folder.path};
}

std::vector<Backup> ListBackups(const std::vector<StateFolder>& folders, const std::string& device) {
    std::vector<Backup> backups;
    // An empty device stays empty so that every device matches; any other is turned into a name
    // part the same way StoreBackup names its files.
    const std::string part = device.empty() ? device : FileNamePart(device);
    for (const StateFolder& folder : folders) {
        std::vector<Backup> found = BackupsIn(folder.path, part);
        backups.insert(backups.end(), found.begin(), found.end());
    }
    // One sort over all the folders together, so the newest copy comes first wherever it lies.
    std::sort(backups.begin(), backups.end(), Newer);
    return backups;
}

}  // namespace zel::tool
