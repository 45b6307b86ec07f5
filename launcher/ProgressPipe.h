// The pipe that carries the firmware tool's progress stream to the dialog.
// The tool inherits the write end as a descriptor of its own; the dialog
// reads the other end whenever data are there, never waiting for them.
#pragma once

#include <QObject>
#include <QSocketNotifier>

#include "ProgressStream.h"

namespace zel::launcher {

class CProgressPipe : public QObject {
    Q_OBJECT
public:
    explicit CProgressPipe(QObject* parent = nullptr);
    ~CProgressPipe() override;
    CProgressPipe(const CProgressPipe&) = delete;
    CProgressPipe& operator=(const CProgressPipe&) = delete;

    // Hands the write end over, once; the taker closes it when the tool has
    // its copy. -1 when the pipe could not be made.
    int TakeWriteEnd();

    // Reads what the pipe holds now and stops reading: once the tool has
    // ended, that is the rest of its stream. A process that the tool left
    // behind with the descriptor cannot hold the dialog up.
    void Finish();

signals:
    // For each line of the stream that is an event the launcher knows.
    void EventArrived(const zel::launcher::ProgressEvent& event);

private:
    void Read(int maxReads);
    void CloseReadEnd();

    int m_nReadFd = -1;
    int m_nWriteFd = -1;
    QSocketNotifier* m_pNotifier = nullptr;
    CProgressLineSplitter m_lines;
};

}  // namespace zel::launcher
