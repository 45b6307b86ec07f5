/*
 * Parses the tool's progress stream: CProgressLineSplitter cuts raw pipe bytes into complete
 * lines, and ParseProgressLine turns each line into an event by reading it as a JSON object and
 * dispatching on its "event" string through a table of readers. Each reader checks the keys its
 * event needs and yields nothing when one is absent or of the wrong type, so bad lines are dropped
 * rather than reported.
 */
#include "ProgressStream.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace zel::launcher {

namespace {
// JSON numbers arrive as doubles; counts beyond 2^53 are no longer exact.
constexpr double kMaxCount = 9007199254740992.0;

// A whole number from 0 to kMaxCount; nothing for any other value.
std::optional<int64_t> Count(const QJsonObject& object, const char* key) {
    QJsonValue value = object.value(QLatin1String(key));
    if (!value.isDouble()) return std::nullopt;
    double number = value.toDouble();
    // The negated range test also rejects NaN; fractions such as 2.5 fail the floor test.
    if (!(number >= 0 && number <= kMaxCount) || std::floor(number) != number) return std::nullopt;
    return static_cast<int64_t>(number);
}

std::optional<QString> Text(const QJsonObject& object, const char* key) {
    QJsonValue value = object.value(QLatin1String(key));
    if (!value.isString()) return std::nullopt;
    return value.toString();
}

std::optional<ProgressEvent> Start(const QJsonObject& object) {
    ProgressEvent event{.type = ProgressEventType::Start};
    // A missing or non-string operation compares unequal, so it counts as a download.
    event.upload = Text(object, "operation") == QStringLiteral("upload");
    // Anything but a JSON boolean counts as false.
    event.simulated = object.value(QLatin1String("simulated")).toBool(false);
    return event;
}

std::optional<ProgressEvent> Phase(const QJsonObject& object) {
    std::optional<QString> phase = Text(object, "phase");
    if (!phase) return std::nullopt;
    return ProgressEvent{.type = ProgressEventType::Phase, .phase = *phase};
}

std::optional<ProgressEvent> Progress(const QJsonObject& object) {
    std::optional<QString> phase = Text(object, "phase");
    std::optional<int64_t> done = Count(object, "done");
    std::optional<int64_t> total = Count(object, "total");
    // A zero total is refused, since the status reads a zero total as a busy bar.
    if (!phase || !done || !total || *total == 0) return std::nullopt;
    // A block counted once too often still means the phase is through.
    return ProgressEvent{
        .type = ProgressEventType::Progress, .phase = *phase, .done = std::min(*done, *total), .total = *total};
}

std::optional<ProgressEvent> Waiting(const QJsonObject& object) {
    std::optional<int64_t> elapsed = Count(object, "elapsed_s");
    if (!elapsed) return std::nullopt;
    return ProgressEvent{.type = ProgressEventType::Waiting, .seconds = *elapsed};
}

std::optional<ProgressEvent> Try(const QJsonObject& object) {
    std::optional<int64_t> number = Count(object, "number");
    std::optional<int64_t> of = Count(object, "of");
    // Try numbers count from 1 and cannot exceed the number of tries; e.g. number 3 of 2 is
    // dropped.
    if (!number || !of || *number == 0 || *number > *of) return std::nullopt;
    return ProgressEvent{.type = ProgressEventType::Try, .number = *number, .of = *of};
}

std::optional<ProgressEvent> Pause(const QJsonObject& object) {
    std::optional<int64_t> seconds = Count(object, "seconds");
    if (!seconds) return std::nullopt;
    return ProgressEvent{.type = ProgressEventType::Pause, .seconds = *seconds};
}

std::optional<ProgressEvent> End(const QJsonObject& object) {
    QJsonValue ok = object.value(QLatin1String("ok"));
    if (!ok.isBool()) return std::nullopt;
    return ProgressEvent{.type = ProgressEventType::End, .ok = ok.toBool()};
}

using Reader = std::optional<ProgressEvent> (*)(const QJsonObject&);

struct EventReader {
    const char* name;
    Reader read;
};

// Looked up by exact name; an event name missing from here gets the line skipped.
constexpr EventReader kReaders[] = {
    {"start", Start},
    {"phase", Phase},
    {"progress", Progress},
    {"waiting", Waiting},
    {"try", Try},
    {"pause", Pause},
    {"up-to-date", [](const QJsonObject&) -> std::optional<ProgressEvent> {
         return ProgressEvent{.type = ProgressEventType::UpToDate};
     }},
    {"end", End},
};
}  // namespace

std::optional<ProgressEvent> ParseProgressLine(const QByteArray& line) {
    QJsonParseError error;
    QJsonDocument document = QJsonDocument::fromJson(line, &error);
    // Arrays, scalars and malformed JSON are all skipped.
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    QJsonObject object = document.object();
    std::optional<QString> name = Text(object, "event");
    if (!name) return std::nullopt;
    for (const EventReader& reader : kReaders) {
        // The reader may still refuse the object, which drops the whole line.
        if (*name == QLatin1String(reader.name)) return reader.read(object);
    }
    return std::nullopt;
}

std::vector<QByteArray> CProgressLineSplitter::Append(const char* data, size_t size) {
    std::vector<QByteArray> lines;
    while (size > 0) {
        const char* newline = static_cast<const char*>(std::memchr(data, '\n', size));
        // Without a newline, the whole rest of the chunk belongs to the current line.
        size_t length = newline != nullptr ? static_cast<size_t>(newline - data) : size;
        if (!m_bSkipping) {
            // A line that would pass kMaxLineLength is discarded and the rest of it ignored up to
            // its newline; e.g. 4000 pending bytes plus 200 more start skipping, while exactly
            // 4096 is kept.
            if (static_cast<size_t>(m_pending.size()) + length > kMaxLineLength) {
                m_pending.clear();
                m_bSkipping = true;
            } else {
                m_pending.append(data, static_cast<qsizetype>(length));
            }
        }
        // The unfinished tail stays pending for the next chunk.
        if (newline == nullptr) break;
        // The newline of a skipped line only ends the skipping and yields nothing.
        if (!m_bSkipping) lines.push_back(std::exchange(m_pending, QByteArray()));
        m_bSkipping = false;
        // Step over the line and its newline.
        data += length + 1;
        size -= length + 1;
    }
    return lines;
}

}  // namespace zel::launcher
