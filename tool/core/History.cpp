/*
 * Records each device update as one JSON object line and reads those lines back. RecordInHistory
 * stamps the UTC time, identifies the image file, builds the line with HistoryLine, sends it to
 * the journal and appends it to the history file of the writing state folder. ReadHistory merges
 * the files of several folders, skips unreadable or overly nested lines and sorts by the time
 * text. The Text helpers flatten JSON values into the strings that journal fields take.
 */
#include "core/History.h"

#include <fcntl.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/ImageDigest.h"
#include "core/UtcTime.h"
#include "platform/Platform.h"

namespace zel::tool {

namespace {

using Json = nlohmann::ordered_json;

// Missing or null gives "", a string gives its content, and any other value its JSON text: true
// gives "true", 12 gives "12".
std::string Text(const Json& line, const char* key) {
    if (!line.contains(key)) return "";
    const Json& value = line[key];
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "";
    return value.dump();
}

std::string Text(const Json& line, const char* object, const char* key) {
    // "" when the object is missing or is not an object.
    return line.contains(object) && line[object].is_object() ? Text(line[object], key) : "";
}

Json ImageJson(const std::string& path) {
    std::error_code error;
    // The error_code form does not throw. lexically_normal turns "/a/./b/../c.bin" into
    // "/a/c.bin"; on failure the path is kept as given.
    const std::filesystem::path absolute = std::filesystem::absolute(path, error).lexically_normal();
    const ImageIdentity identity = IdentifyImageFile(platform::FromUtf8Lossless(path));
    return {{"path", error ? path : absolute.string()},
            {"length", identity.length},
            {"sha256", identity.sha256.empty() ? Json(nullptr) : Json(identity.sha256)}};
}

}  // namespace

std::string RecordInHistory(const std::string& command, const std::string& program, bool simulated,
                            const std::string& imagePath, const DeviceResult& device) {
    // Cut to whole seconds; ReadHistory's sort depends on every line using this one format.
    const std::string time =
        FormatUtc(std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()), kUtcTimeFormat);
    const Json line = HistoryLine(time, command, program, simulated, ImageJson(imagePath), DeviceJson(device));
    // The journal's outcome is ignored: only the file's error is returned.
    SendHistoryToJournal(line);
    return AppendHistory(WritingStateFolder(CurrentStateEnvironment()), line).error;
}

Json HistoryLine(const std::string& time, const std::string& command, const std::string& program, bool simulated,
                 const Json& image, const Json& device) {
    return {{"time", time},         {"command", command}, {"program", program},
            {"simulated", simulated}, {"image", image},     {"device", device}};
}

FileResult AppendHistory(const StateFolder& folder, const Json& line) {
    if (folder.path.empty()) return {"no state folder can be named (neither XDG_STATE_HOME nor HOME is set)"};
    if (FileResult made = MakeStateFolder(folder); !made.Ok()) return made;
    const std::string path = folder.path + kHistoryFileName;
    // Read as well: the last byte tells whether the last line is whole.
    const int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, folder.FileMode());
    if (fd < 0) return {"cannot open " + path + ": " + std::strerror(errno)};
    // One write: concurrent appends stay whole lines. A line that a crash
    // leaves unfinished is followed by a newline first, so only it is lost.
    std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    char last = '\n';
    const off_t end = lseek(fd, 0, SEEK_END);
    // A file ending in "...}" without a line feed gets "\n" first, so the torn fragment becomes a
    // line of its own that ReadHistory discards.
    if (end > 0 && pread(fd, &last, 1, end - 1) == 1 && last != '\n') text.insert(text.begin(), '\n');
    const ssize_t written = write(fd, text.data(), text.size());
    // Saved at once, before later calls can change errno.
    const int error = errno;
    FileResult result;
    if (written != static_cast<ssize_t>(text.size()))
        result.error = "cannot append to " + path + ": " + (written < 0 ? std::strerror(error) : "short write");
    // A sync failure is reported only when the write went well, so the first error is kept.
    if (fsync(fd) != 0 && result.Ok()) result.error = "cannot sync " + path + ": " + std::strerror(errno);
    close(fd);
    return result;
}

bool SendHistoryToJournal(const Json& line) {
    // Only where journald listens: elsewhere sd_journal_send fails anyway.
    if (access("/run/systemd/journal/socket", W_OK) != 0) return false;
    const std::string result = Text(line, "device", "result");
    const std::string port = Text(line, "device", "port");
    const std::string message = "zel-fwtool " + Text(line, "command") + " of " + port + ": " + result;
    // The argument list ends with nullptr; every field is sent as text, including numbers and
    // booleans.
    const int status = sd_journal_send(
        "MESSAGE=%s", message.c_str(), "MESSAGE_ID=%s", kHistoryMessageId,
        "PRIORITY=%i", result == "failed" || result == "interrupted" ? LOG_WARNING : LOG_INFO,
        "ZEL_COMMAND=%s", Text(line, "command").c_str(), "ZEL_PROGRAM=%s", Text(line, "program").c_str(),
        "ZEL_DEVICE=%s", port.c_str(), "ZEL_SERIAL=%s", Text(line, "device", "serial").c_str(),
        "ZEL_VENDOR_ID=%s", Text(line, "device", "vendor_id").c_str(),
        "ZEL_PRODUCT_ID=%s", Text(line, "device", "product_id").c_str(),
        "ZEL_IMAGE=%s", Text(line, "image", "path").c_str(), "ZEL_IMAGE_SHA256=%s", Text(line, "image", "sha256").c_str(),
        "ZEL_BLOCKS_WRITTEN=%s", Text(line, "device", "blocks_written").c_str(), "ZEL_RESULT=%s", result.c_str(),
        "ZEL_EXIT_CODE=%s", Text(line, "device", "exit_code").c_str(),
        "ZEL_SIMULATED=%s", Text(line, "simulated").c_str(), nullptr);
    // sd_journal_send returns a negative errno value on failure.
    return status >= 0;
}

constexpr int kMaxHistoryDepth = 16;

std::vector<Json> ReadHistory(const std::vector<StateFolder>& folders) {
    std::vector<Json> lines;
    // A missing file opens as a failed stream and adds no lines.
    for (const StateFolder& folder : folders) {
        std::ifstream file(folder.path + kHistoryFileName);
        for (std::string text; std::getline(file, text);) {
            // Our lines nest a few levels deep; a line nested deeper is no
            // line of ours, and printing it would recurse without bound.
            bool tooDeep = false;
            Json line = Json::parse(
                text,
                [&tooDeep](int depth, Json::parse_event_t, Json&) {
                    if (depth > kMaxHistoryDepth) tooDeep = true;
                    return !tooDeep;
                },
                false);
            if (!tooDeep && !line.is_discarded() && line.is_object()) lines.push_back(std::move(line));
        }
    }
    // Times are UTC in one format: as text they sort in time order.
    std::stable_sort(lines.begin(), lines.end(),
                     [](const Json& a, const Json& b) { return Text(a, "time") < Text(b, "time"); });
    // stable_sort keeps lines with equal times in folder order, then file order.
    return lines;
}

}  // namespace zel::tool
