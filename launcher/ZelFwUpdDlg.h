// The launcher's progress dialog: a fixed text while the firmware tool runs,
// then one message box with the outcome, then it closes.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QPointer>
#include <QThread>
#include <string>

class CToolThread;
class QKeyEvent;
class QShowEvent;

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

private:
    void StartWorker();

    std::wstring m_strAppDir;
    QIcon m_hIcon;
    QPointer<CToolThread> m_pWorker;
    bool m_bWorkerStarted = false;
    bool m_bEnded = false;
};
