// The launcher's worker: runs the firmware tool and waits for it off the
// user-interface thread, then hands the message for the outcome back.
#pragma once

#include <QString>
#include <QThread>
#include <string>

class CToolThread : public QThread {
    Q_OBJECT
public:
    // progressFd: the write end of the progress pipe, or -1; the thread owns it.
    CToolThread(std::wstring programDir, int progressFd);
    ~CToolThread() override;

signals:
    // Emitted once, from the worker, when the tool has ended (or could not run).
    void OutcomeReady(const QString& message);

protected:
    void run() override;

private:
    std::wstring m_strAppDir;
    int m_nProgressFd;
};
