// The firmware tool's progress stream: one JSON object per line, each with
// the key "event". The launcher must never fail on it, whatever the tool
// writes: lines that are not JSON objects, unknown events, and events that
// lack a key the launcher needs or carry it with the wrong type are skipped.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace zel::launcher {

// The option that asks the tool to write the stream to a descriptor.
inline constexpr wchar_t kProgressFdOption[] = L"--progress-fd";

enum class ProgressEventType {
    Start,     // the procedure begins
    Phase,     // a new phase begins
    Progress,  // data moved in the current phase
    Waiting,   // the tool waits for the device to come back
    Try,       // a retry begins
    Pause,     // the pause before a retry begins
    UpToDate,  // nothing needed writing
    End,       // the run is over
};

struct ProgressEvent {
    ProgressEventType type = ProgressEventType::Start;
    bool upload = false;   // Start: the operation is an upload
    bool simulated = false;  // Start: the tool drives a simulated device, not hardware
    QString phase{};       // Phase, Progress: the tool's name of the phase
    int64_t done = 0;      // Progress: bytes so far in the phase, at most total
    int64_t total = 0;     // Progress: bytes of the phase, at least 1
    int64_t seconds = 0;   // Waiting: seconds waited so far; Pause: its length
    int64_t number = 0;    // Try: the try that begins, 1 to of
    int64_t of = 0;        // Try: the most tries there will be
    bool ok = false;       // End: the run succeeded
};

// One line of the stream, without its "\n"; nothing for a line to skip.
std::optional<ProgressEvent> ParseProgressLine(const QByteArray& line);

// Cuts the bytes read from the stream into lines. A line longer than
// kMaxLineLength is dropped as it arrives, so a tool that writes without end
// costs no memory; a last line without its "\n" is never handed out.
class CProgressLineSplitter {
public:
    static constexpr size_t kMaxLineLength = 4096;

    // The lines that these bytes complete, each without its "\n".
    std::vector<QByteArray> Append(const char* data, size_t size);

private:
    QByteArray m_pending;
    bool m_bSkipping = false;  // inside a line that is too long
};

}  // namespace zel::launcher
