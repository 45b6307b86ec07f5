/*
 * Reads the history entries from the state folders and keeps those of the device --device names.
 * It prints them as a JSON array or as a table with one row per update. Fields are read leniently:
 * a missing object, a missing key or a null gives an empty string, so an incomplete entry still
 * prints.
 */
#include "cli/HistoryCommand.h"

#include "cli/Commands.h"
#include "core/Explain.h"
#include "core/History.h"

namespace zel::cli {

namespace {

using Json = nlohmann::ordered_json;

// Values that are not strings, such as numbers or booleans, come back as their JSON text, so a
// simulated flag of true reads as "true".
std::string Field(const Json& object, const char* key) {
    if (!object.is_object() || !object.contains(key) || object[key].is_null()) return "";
    const Json& value = object[key];
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// An entry of the device that --device names: by port path, hidraw node or
// serial number, as the other commands take it.
bool OfDevice(const Json& line, const std::string& device) {
    // No --device keeps every entry. The match is by exact text, so a hidraw node matches only
    // when written as the entry stores it.
    if (device.empty()) return true;
    const Json& entry = line.contains("device") ? line["device"] : Json();
    return Field(entry, "port") == device || Field(entry, "serial") == device || Field(entry, "hidraw") == device;
}

std::string ShortDigest(const Json& line) {
    const std::string digest = Field(line.contains("image") ? line["image"] : Json(), "sha256");
    // The first 12 characters of the image digest stand for it in the table; an entry without one
    // shows "-".
    return digest.empty() ? "-" : digest.substr(0, 12);
}

}  // namespace

int RunHistory(const CliOptions& options, std::ostream& out, std::ostream& err) {
    std::vector<Json> lines = tool::ReadHistory(tool::ReadingStateFolders(tool::CurrentStateEnvironment()));
    std::erase_if(lines, [&](const Json& line) { return !OfDevice(line, options.device); });
    if (options.json) {
        // The replace handler keeps invalid UTF-8 in a stored entry from throwing during the dump.
        out << Json(lines).dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
        return kOk;
    }
    if (lines.empty()) {
        err << "zel-fwtool: no update in the history" << (options.device.empty() ? "" : " of " + options.device)
            << "\n";
        return kOk;
    }
    std::vector<std::vector<std::string>> rows{{"TIME", "COMMAND", "PORT", "SERIAL", "RESULT", "WRITTEN", "IMAGE",
                                                "SHA-256"}};
    for (const Json& line : lines) {
        const Json& device = line.contains("device") ? line["device"] : Json();
        const Json& image = line.contains("image") ? line["image"] : Json();
        std::string written = Field(device, "blocks_written");
        rows.push_back({Field(line, "time"), Field(line, "command") + (Field(line, "simulated") == "true" ? " (sim)" : ""),
                        tool::Printable(Field(device, "port")), tool::Printable(Field(device, "serial")),
                        Field(device, "result"), written.empty() ? "-" : written,
                        tool::Printable(Field(image, "path")), ShortDigest(line)});
    }
    PrintTable(out, rows);
    return kOk;
}

}  // namespace zel::cli
