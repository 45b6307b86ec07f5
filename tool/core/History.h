// The history of updates: every download, resume and restore, successful
// or not, as one JSON line appended to "history.jsonl" in the state folder
// and, where journald runs, as an entry of the systemd journal with a fixed
// MESSAGE_ID (journalctl MESSAGE_ID=... lists them).
//
// A line is appended with one write() to a file opened with O_APPEND, so
// lines of processes that update devices at the same time never mix; a
// last line that a crash tore off is skipped by the reader.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/DurableFile.h"
#include "core/StateFolder.h"
#include "core/TransferResult.h"

namespace zel::tool {

inline constexpr char kHistoryFileName[] = "history.jsonl";
// The journal entries' MESSAGE_ID.
inline constexpr char kHistoryMessageId[] = "6c2f3b8e0d9a4f4c9b1e7a5d3c2b1a09";

// One device's update as a history line: the time (UTC), the command, the
// program, whether the device is simulated, the image and the device's
// element of the command's result.
nlohmann::ordered_json HistoryLine(const std::string& time, const std::string& command, const std::string& program,
                                   bool simulated, const nlohmann::ordered_json& image,
                                   const nlohmann::ordered_json& device);

// Adds one device's download, resume or restore to the history: the
// journal, and the history file of this process's state folder. Empty, or
// why the file could not be appended to. `imagePath` is made absolute.
std::string RecordInHistory(const std::string& command, const std::string& program, bool simulated,
                            const std::string& imagePath, const DeviceResult& device);

// Appends the line to the history file of the folder (made when missing).
FileResult AppendHistory(const StateFolder& folder, const nlohmann::ordered_json& line);

// Sends the line to the journal. False when journald does not take it
// (it does not run here, for one); nothing else is said.
bool SendHistoryToJournal(const nlohmann::ordered_json& line);

// The lines of the history files of the folders, oldest first; lines that
// are not whole JSON objects are skipped.
std::vector<nlohmann::ordered_json> ReadHistory(const std::vector<StateFolder>& folders);

}  // namespace zel::tool
