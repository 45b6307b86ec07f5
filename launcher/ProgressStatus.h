// What the dialog shows of a running update: the state of its progress bar
// and its status line, built from the tool's progress events. The rate, and
// so the time left, is measured on the launcher's own clock.
#pragma once

#include <QString>
#include <cstdint>

#include "ProgressStream.h"

namespace zel::launcher {

class CProgressStatus {
public:
    // The determinate bar runs from 0 to this.
    static constexpr int kBarRange = 1000;
    // The rate is first told after data has moved for this long.
    static constexpr int64_t kRateWindowMs = 1000;

    // nowMs: the launcher's monotonic clock when the event arrived.
    void Apply(const ProgressEvent& event, int64_t nowMs);

    // True while the bar only shows that something is going on: until bytes
    // of the current phase have moved.
    bool Busy() const { return m_nTotal == 0; }
    // The bar's value from 0 to kBarRange, when not Busy().
    int BarValue() const;
    // The status line; empty until the tool has said something.
    QString Text() const;
    // Whether the tool said it drove a simulated device.
    bool Simulated() const { return m_bSimulated; }
    // Whether the tool's last word was a success.
    bool EndedOk() const { return m_bEndedOk; }

private:
    void BeginActivity(const QString& activity);
    QString BytesText() const;

    bool m_bUpload = false;
    QString m_strPhase;     // the tool's name of the current phase
    QString m_strActivity;  // what is happening, in words
    int64_t m_nDone = 0;
    int64_t m_nTotal = 0;  // 0: the bar is busy
    bool m_bBytes = false;  // done and total are bytes of the current phase
    int64_t m_nRateStartMs = 0;
    int64_t m_nRateStartDone = 0;
    int64_t m_nSecondsLeft = -1;  // -1: not known yet
    int64_t m_nTry = 0;
    int64_t m_nTries = 0;
    bool m_bSimulated = false;
    bool m_bEndedOk = false;
};

}  // namespace zel::launcher
