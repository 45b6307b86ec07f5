/*
 * Folds the tool's progress events into the dialog's bar and status line. Apply is the only
 * writer: most events start a new activity through BeginActivity, which zeroes the counts and so
 * turns the bar busy, while Progress events update the byte counts of the current activity. The
 * time left is derived from the bytes moved since the rate window began, measured on the caller's
 * clock.
 */
#include "ProgressStatus.h"

#include <QLatin1String>
#include <algorithm>
#include <cmath>

namespace zel::launcher {

namespace {
struct PhaseName {
    const char* name;
    const char* text;
};

// Matched by exact name in PhaseText: the tool's names on the left, the words shown for them on
// the right.
constexpr PhaseName kPhases[] = {
    {"entering-dfu", "switching the device to update mode"},
    {"comparing", "comparing the flash with the image"},
    {"writing", "writing the image"},
    {"verifying", "verifying the image"},
    {"committing", "marking the image valid"},
    {"reading", "reading the flash"},
    {"returning-normal", "switching the device back to normal mode"},
};

// A phase this launcher does not know yet (from a newer tool) is shown
// without its name: the tool's names are not meant for people.
QString PhaseText(const QString& phase) {
    for (const PhaseName& known : kPhases) {
        if (phase == QLatin1String(known.name)) return QString::fromLatin1(known.text);
    }
    return QStringLiteral("working");
}

// Exact multiples of 1024 show no fraction, others one decimal; e.g. 1536 bytes gives "1.5 KiB".
QString SizeText(int64_t bytes) {
    if (bytes < 1024) return QStringLiteral("%1 bytes").arg(bytes);
    if (bytes % 1024 == 0) return QStringLiteral("%1 KiB").arg(bytes / 1024);
    return QStringLiteral("%1 KiB").arg(static_cast<double>(bytes) / 1024, 0, 'f', 1);
}

QString TimeLeftText(int64_t seconds) {
    if (seconds < 60) return QStringLiteral("about %1 s left").arg(seconds);
    // Minutes round up, so 61 seconds shows as "about 2 min left".
    return QStringLiteral("about %1 min left").arg((seconds + 59) / 60);
}
}  // namespace

void CProgressStatus::Apply(const ProgressEvent& event, int64_t nowMs) {
    switch (event.type) {
        case ProgressEventType::Start:
            m_bUpload = event.upload;
            // Once any start says the device is simulated, the flag stays set for the rest of the
            // run.
            m_bSimulated = m_bSimulated || event.simulated;
            m_nTry = m_nTries = 0;
            BeginActivity(m_bUpload ? QStringLiteral("starting the upload") : QStringLiteral("starting the download"));
            break;
        case ProgressEventType::Phase:
            m_strPhase = event.phase;
            BeginActivity(PhaseText(event.phase));
            break;
        case ProgressEventType::Progress:
            // The rate is measured from the first bytes of a phase on, so the
            // time spent before them (a device coming back) does not count.
            if (Busy() || event.phase != m_strPhase || event.total != m_nTotal || event.done < m_nDone) {
                // A new phase, a changed total or counts going backwards restart both the activity
                // and the rate window from these bytes.
                m_strPhase = event.phase;
                BeginActivity(PhaseText(event.phase));
                m_nRateStartMs = nowMs;
                m_nRateStartDone = event.done;
            }
            m_nDone = event.done;
            m_nTotal = event.total;
            m_bBytes = true;
            // An estimate needs a full rate window, some bytes moved since its start, and bytes
            // still left.
            if (nowMs - m_nRateStartMs >= kRateWindowMs && m_nDone > m_nRateStartDone && m_nDone < m_nTotal) {
                // Whole seconds, rounded up: "0 s left" would be wrong while bytes remain.
                int64_t moved = m_nDone - m_nRateStartDone;
                // Remaining bytes times the elapsed time per moved byte; e.g. 3000 bytes left
                // after 1000 moved in 2000 ms gives 6000 ms, shown as 6 s.
                double msLeft = static_cast<double>(m_nTotal - m_nDone) * static_cast<double>(nowMs - m_nRateStartMs) /
                                static_cast<double>(moved);
                m_nSecondsLeft = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(msLeft / 1000)));
            } else if (m_nDone == m_nTotal) {
                m_nSecondsLeft = -1;
            }
            break;
        case ProgressEventType::Waiting:
            BeginActivity(QStringLiteral("waiting for the device to come back (%1 s)").arg(event.seconds));
            break;
        case ProgressEventType::Try:
            m_nTry = event.number;
            m_nTries = event.of;
            // An empty activity: Text then shows only the try count, and only from the second try
            // on.
            BeginActivity(QString());
            break;
        case ProgressEventType::Pause:
            BeginActivity(QStringLiteral("pausing %1 s before the next try").arg(event.seconds));
            break;
        case ProgressEventType::UpToDate:
            BeginActivity(QStringLiteral("the device already holds this firmware"));
            // One of one, so the bar shows full rather than busy.
            m_nDone = m_nTotal = 1;
            break;
        case ProgressEventType::End:
            BeginActivity(event.ok ? QStringLiteral("finished") : QStringLiteral("failed"));
            m_bEndedOk = event.ok;
            // A failed end leaves the bar empty, a successful one full.
            m_nDone = event.ok ? 1 : 0;
            m_nTotal = 1;
            break;
    }
}

int CProgressStatus::BarValue() const {
    // A busy bar has no value; returning here also keeps a zero total out of the division below.
    if (Busy()) return 0;
    // Example: 512 of 2048 bytes gives 512 * 1000 / 2048 = 250.
    return static_cast<int>(static_cast<double>(m_nDone) * kBarRange / static_cast<double>(m_nTotal));
}

QString CProgressStatus::Text() const {
    QString text = m_strActivity;
    if (m_bBytes) text += QStringLiteral(": ") + BytesText();
    if (m_nTry >= 2) {
        if (!text.isEmpty()) text += QStringLiteral("; ");
        text += QStringLiteral("try %1 of %2").arg(m_nTry).arg(m_nTries);
    }
    return text;
}

void CProgressStatus::BeginActivity(const QString& activity) {
    m_strActivity = activity;
    m_nDone = m_nTotal = 0;
    m_bBytes = false;
    m_nSecondsLeft = -1;
}

QString CProgressStatus::BytesText() const {
    QString text = SizeText(m_nDone) + QStringLiteral(" of ") + SizeText(m_nTotal);
    if (m_nSecondsLeft >= 0) text += QStringLiteral(", ") + TimeLeftText(m_nSecondsLeft);
    return text;
}

}  // namespace zel::launcher
