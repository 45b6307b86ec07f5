// The launcher's progress dialog: a fixed text, a progress bar and a status
// line while the firmware tool runs, then one message box with the outcome,
// then it closes.
#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <QIcon>
#include <QPointer>
#include <QThread>
#include <string>

#include "ProgressStatus.h"

class CToolThread;
class QKeyEvent;
class QLabel;
class QProgressBar;
class QShowEvent;

namespace zel::launcher {
class CProgressPipe;
}

inline constexpr char kApplicationName[] = "ZelFwUpd";  // caption of the message box
inline constexpr char kDialogCaption[] = "Firmware Update Tool v0.3";
inline constexpr char kProgressText[] = "Upgrading firmware...\nPlease keep device connected!";

class CZelFwUpdDlg : public QDialog {
    Q_OBJECT
public:
    // programDir: where the configuration file and the tool are, ending with '/'.
    explicit CZelFwUpdDlg(std::wstring programDir, QWidget* parent = nullptr);

    // The thread that runs the tool, until it has ended; null before the
    // dialog is first shown. Once the dialog has ended, a tool still running
    // runs on to its end unobserved, and so does this thread.
    QPointer<QThread> Worker() const;

    // Ends the dialog; an outcome that arrives afterwards is not shown.
    void done(int result) override;

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private slots:
    void ShowOutcome(const QString& message);
    void ShowProgress(const zel::launcher::ProgressEvent& event);

private:
    void StartWorker();

    std::wstring m_strAppDir;
    QIcon m_hIcon;
    QProgressBar* m_pBar = nullptr;
    QLabel* m_pStatus = nullptr;
    zel::launcher::CProgressPipe* m_pProgress = nullptr;
    zel::launcher::CProgressStatus m_status;
    QElapsedTimer m_clock;
    QPointer<CToolThread> m_pWorker;
    bool m_bWorkerStarted = false;
    bool m_bEnded = false;
};
