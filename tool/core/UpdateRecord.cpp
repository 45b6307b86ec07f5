/*
 * Writes, reads and checks update records, which are small JSON files in state folders, one per
 * port. RecordText builds the JSON with the format name and version first, and WriteRecord stores
 * it under the name that RecordFileName gives. ReadRecordFile reads a file after checking its type
 * and size, ParseRecord checks the format and version, and ReadFields checks each field; the file
 * name must then match the port the record names. FindRecord and ListRecords search the folders in
 * order, and StateOf uses the device lock and the record's process ID to tell a running update
 * from an interrupted one.
 */
#include "core/UpdateRecord.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/Explain.h"
#include "core/UtcTime.h"
#include "platform/Platform.h"

namespace zel::tool {

namespace {

using Json = nlohmann::ordered_json;

// The first two keys of every record: a file without them is not one.
constexpr char kFormatKey[] = "format";
constexpr char kFormatName[] = "zel-fwtool update record";
constexpr char kVersionKey[] = "version";
constexpr int kFormatVersion = 1;

constexpr char kRecordPrefix[] = "update-";
constexpr char kSimulatedPrefix[] = "sim-";
constexpr char kRecordSuffix[] = ".json";
// A record is a few hundred bytes; anything much larger is not one.
constexpr off_t kMaxRecordBytes = 64 * 1024;
// The number of hex digits in a SHA-256 digest.
constexpr size_t kSha256Digits = 64;

std::string Utf8(const std::wstring& text) { return platform::ToUtf8(text); }
std::wstring Wide(const std::string& text) { return platform::FromUtf8Lossless(text); }

// The fields of a record, read one by one; the first missing or malformed
// one is the problem.
class FieldReader {
public:
    // Keeps a reference, so the JSON must outlive the reader. After the first failure every read
    // returns an empty default and leaves the message alone, so the problem reported is always the
    // earliest one.
    explicit FieldReader(const Json& json) : json_(json) {}

    const std::string& Problem() const { return problem_; }

    std::string Text(const char* key) {
        const Json* value = Find(key, Json::value_t::string);
        return value != nullptr ? value->get<std::string>() : "";
    }
    bool Flag(const char* key) {
        const Json* value = Find(key, Json::value_t::boolean);
        return value != nullptr && value->get<bool>();
    }
    // A number of 1 to `digits` hex digits, at most `max`.
    uint32_t HexNumber(const char* key, int digits, uint32_t max) {
        // The digit limit keeps stoul in range before `max` is checked: "1a2b" with 4 digits gives
        // 0x1A2B, while "12345" fails; upper and lower case are both accepted.
        const std::string text = Text(key);
        if (!problem_.empty()) return 0;
        const bool hex = !text.empty() && text.size() <= static_cast<size_t>(digits) &&
                         text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
        const unsigned long value = hex ? std::stoul(text, nullptr, 16) : 0;
        if (!hex || value > max) Fail(key, "is not a hex number of at most " + std::to_string(digits) + " digits");
        return static_cast<uint32_t>(value);
    }
    // A whole number from `min` to `max`.
    int64_t Integer(const char* key, int64_t min, int64_t max) {
        // nlohmann parses a non-negative number as unsigned and a negative one as signed; a
        // floating-point value has neither type and fails as the wrong type.
        const Json* value = Find(key, Json::value_t::number_unsigned, Json::value_t::number_integer);
        if (value == nullptr) return 0;
        // A negative number is parsed as a signed one, any other as unsigned.
        const bool negative = value->is_number_integer() && !value->is_number_unsigned();
        const uint64_t number = negative ? 0 : value->get<uint64_t>();
        // With a minimum of 1, both 0 and -3 are out of range.
        if (negative || number < static_cast<uint64_t>(min) || number > static_cast<uint64_t>(max)) {
            Fail(key, "is out of range");
            return 0;
        }
        return static_cast<int64_t>(number);
    }
    void Fail(const char* key, const std::string& what) {
        if (problem_.empty()) problem_ = std::string("\"") + key + "\" " + what;
    }

private:
    const Json* Find(const char* key, Json::value_t type, Json::value_t alsoType = Json::value_t::discarded) {
        // Once a problem is recorded, no further key is looked up.
        if (!problem_.empty()) return nullptr;
        const auto found = json_.find(key);
        if (found == json_.end()) {
            Fail(key, "is missing");
            return nullptr;
        }
        if (found->type() != type && found->type() != alsoType) {
            Fail(key, "has the wrong type");
            return nullptr;
        }
        return &*found;
    }

    const Json& json_;
    std::string problem_;
};

bool IsSha256(const std::string& text) {
    // Only lower-case digits pass, in exactly the 64 places of a digest.
    return text.size() == kSha256Digits && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::optional<UpdateRecord> ReadFields(const Json& json, std::string& problem) {
    FieldReader fields(json);
    UpdateRecord record;
    record.port = Wide(fields.Text("port"));
    // Each extra check runs only when no earlier field failed, so the message names the first
    // fault.
    if (fields.Problem().empty() && record.port.empty()) fields.Fail("port", "is empty");
    record.simulated = fields.Flag("simulated");
    record.vendorId = static_cast<uint16_t>(fields.HexNumber("vendor_id", 4, 0xFFFF));
    record.productId = static_cast<uint16_t>(fields.HexNumber("product_id", 4, 0xFFFF));
    record.serial = Wide(fields.Text("serial"));
    record.chipsetType = static_cast<uint16_t>(fields.HexNumber("chipset_type", 4, 0xFFFF));
    record.subVersion = fields.HexNumber("sub_version", 8, UINT32_MAX);
    record.blockMask = fields.HexNumber("block_mask", 8, UINT32_MAX);
    record.flagOffset = fields.HexNumber("flag_offset", 8, UINT32_MAX);
    record.dfuBootLoader = fields.Flag("dfu_boot_loader");
    record.bootFile = Wide(fields.Text("boot_file"));
    record.imagePath = Wide(fields.Text("image"));
    if (fields.Problem().empty() && (record.imagePath.empty() || record.imagePath.front() != L'/'))
        fields.Fail("image", "is not an absolute path");
    record.imageLength = static_cast<uint64_t>(fields.Integer("image_length", 1, INT64_MAX));
    record.imageSha256 = fields.Text("image_sha256");
    if (fields.Problem().empty() && !IsSha256(record.imageSha256))
        fields.Fail("image_sha256", "is not 64 lower-case hex digits");
    record.verify = fields.Flag("verify");
    record.skipUnchanged = fields.Flag("skip_unchanged");
    const std::string started = fields.Text("started");
    if (fields.Problem().empty()) {
        // The same format that RecordText uses with FormatUtc to write the time.
        if (std::optional<std::chrono::sys_seconds> time = ParseUtc(started, kUtcTimeFormat))
            record.started = *time;
        else
            fields.Fail("started", "is not a time like 2024-05-01T12:34:56Z");
    }
    // The range keeps the number within pid_t for the kill call in ProcessExists.
    record.pid = fields.Integer("pid", 1, INT_MAX);
    problem = fields.Problem();
    if (!problem.empty()) return std::nullopt;
    return record;
}

// The bytes of a record file; refuses what a record file cannot be (a link,
// a FIFO, a folder, a large file) before reading it.
bool ReadSmallFile(const std::string& path, std::string& text, std::string& problem) {
    // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps the open of a FIFO
    // from waiting for a writer.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        problem = std::string("cannot be read: ") + std::strerror(errno);
        return false;
    }
    struct stat status {};
    // The size is checked from fstat and again while reading, because the file can grow between
    // the two.
    bool ok = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size <= kMaxRecordBytes;
    if (!ok) problem = "is not a record file (not a small regular file)";
    char buffer[4096];
    while (ok) {
        const ssize_t count = read(fd, buffer, sizeof(buffer));
        // A read interrupted by a signal is tried again.
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            problem = std::string("cannot be read: ") + std::strerror(errno);
            ok = false;
        }
        // 0 is the end of the file; an error also leaves the loop, with ok already false.
        if (count <= 0) break;
        text.append(buffer, static_cast<size_t>(count));
        if (text.size() > static_cast<size_t>(kMaxRecordBytes)) {
            problem = "is not a record file (too large)";
            ok = false;
        }
    }
    close(fd);
    return ok;
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsRecordFileName(const std::string& name) {
    const size_t prefix = std::strlen(kRecordPrefix);
    const size_t suffix = std::strlen(kRecordSuffix);
    // The name must be strictly longer, so "update-.json", with nothing between prefix and suffix,
    // is not a record.
    return name.size() > prefix + suffix && name.compare(0, prefix, kRecordPrefix) == 0 &&
           name.compare(name.size() - suffix, suffix, kRecordSuffix) == 0;
}

std::vector<std::string> RecordFilesIn(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    // A folder that is missing or cannot be opened gives no names.
    if (dir == nullptr) return names;
    while (const dirent* entry = readdir(dir)) {
        if (IsRecordFileName(entry->d_name)) names.push_back(entry->d_name);
    }
    closedir(dir);
    // readdir gives no set order, so sorting makes listings repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

std::string RecordFileName(const std::wstring& port, bool simulated) {
    // "sim-" after "update-" keeps the simulated record and the USB record of one port apart.
    return std::string(kRecordPrefix) + (simulated ? kSimulatedPrefix : "") + FileNamePart(Utf8(port)) +
           kRecordSuffix;
}

std::string RecordText(const UpdateRecord& record) {
    // ordered_json keeps insertion order, so the format name and version come first in the written
    // file.
    const Json json = {
        {kFormatKey, kFormatName},
        {kVersionKey, kFormatVersion},
        {"port", Utf8(record.port)},
        {"simulated", record.simulated},
        {"vendor_id", Hex(record.vendorId, 4)},
        {"product_id", Hex(record.productId, 4)},
        {"serial", Utf8(record.serial)},
        {"chipset_type", Hex(record.chipsetType, 4)},
        {"sub_version", Hex(record.subVersion, 8)},
        {"block_mask", Hex(record.blockMask, 8)},
        {"flag_offset", Hex(record.flagOffset, 8)},
        {"dfu_boot_loader", record.dfuBootLoader},
        {"boot_file", Utf8(record.bootFile)},
        {"image", Utf8(record.imagePath)},
        {"image_length", record.imageLength},
        {"image_sha256", record.imageSha256},
        {"verify", record.verify},
        {"skip_unchanged", record.skipUnchanged},
        {"started", FormatUtc(record.started, kUtcTimeFormat)},
        {"pid", record.pid},
    };
    // File names are bytes; one that is not UTF-8 is kept readable rather
    // than failing the update (its image is still known by its digest).
    return json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::optional<UpdateRecord> ParseRecord(const std::string& text, std::string& problem) {
    // With exceptions off, text that is malformed or cut short parses to a discarded value instead
    // of throwing.
    const Json json = Json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        problem = "is not a JSON object (damaged or cut short)";
        return std::nullopt;
    }
    const auto format = json.find(kFormatKey);
    if (format == json.end() || *format != kFormatName) {
        problem = "is not an update record of zel-fwtool";
        return std::nullopt;
    }
    const auto version = json.find(kVersionKey);
    // Only version 1 is read; any other value is refused before the fields are looked at.
    if (version == json.end() || *version != kFormatVersion) {
        problem = "is an update record of another version of zel-fwtool";
        return std::nullopt;
    }
    return ReadFields(json, problem);
}

FileResult WriteRecord(const StateFolder& folder, const UpdateRecord& record) {
    // The folder is made first, and a failure to make it is returned as it is.
    if (FileResult made = MakeStateFolder(folder); !made.Ok()) return made;
    const std::string text = RecordText(record);
    return WriteFileDurably(folder.path, RecordFileName(record.port, record.simulated), text.data(), text.size(),
                            folder.FileMode());
}

StoredRecord ReadRecordFile(const std::string& path) {
    StoredRecord stored;
    stored.path = path;
    std::string text;
    // An unreadable file gives a result with its path and problem and no record.
    if (!ReadSmallFile(path, text, stored.problem)) return stored;
    stored.record = ParseRecord(text, stored.problem);
    // A record copied or renamed to another port's name must not pass for
    // that port's.
    if (stored.record && BaseName(path) != RecordFileName(stored.record->port, stored.record->simulated)) {
        stored.problem = "names port " + Utf8(stored.record->port) + ", not the port of its file name";
        stored.record.reset();
    }
    return stored;
}

std::optional<StoredRecord> FindRecord(const std::vector<StateFolder>& folders, const std::wstring& port,
                                       bool simulated) {
    const std::string name = RecordFileName(port, simulated);
    for (const StateFolder& folder : folders) {
        const std::string path = folder.path + name;
        struct stat status {};
        // lstat counts any entry with the name, a link included, and ReadRecordFile then refuses
        // what is not a record. The first folder that holds the name wins, and later folders are
        // not searched.
        if (lstat(path.c_str(), &status) == 0) return ReadRecordFile(path);
    }
    return std::nullopt;
}

std::vector<StoredRecord> ListRecords(const std::vector<StateFolder>& folders) {
    std::vector<StoredRecord> records;
    for (const StateFolder& folder : folders) {
        // Files with problems are listed too, with no record and the problem set.
        for (const std::string& name : RecordFilesIn(folder.path)) records.push_back(ReadRecordFile(folder.path + name));
    }
    return records;
}

FileResult RemoveRecord(const std::string& path) { return RemoveFileDurably(path); }

bool ProcessExists(int64_t pid) {
    // The range is checked before narrowing to pid_t; signal 0 sends nothing and only tests
    // whether the process exists.
    if (pid <= 0 || pid > INT_MAX) return false;
    // EPERM: it exists, as another user's process.
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// InProgress needs both the held lock and a living process with the record's ID; either one alone
// gives Interrupted.
RecordState StateOf(const UpdateRecord& record, bool deviceLockHeld) {
    // A lock held by some other process (a `list` opening the device, for
    // one) is no sign that the update goes on.
    return deviceLockHeld && ProcessExists(record.pid) ? RecordState::InProgress : RecordState::Interrupted;
}

}  // namespace zel::tool
