/*
 * Runs the firmware tool on the worker thread and emits its outcome message; the progress
 * descriptor goes to that run, or the destructor closes it.
 */
#include "ToolThread.h"

#include <unistd.h>

#include <utility>

#include "ToolRun.h"

CToolThread::CToolThread(std::wstring programDir, int progressFd)
    : m_strAppDir(std::move(programDir)), m_nProgressFd(progressFd) {}

CToolThread::~CToolThread() {
    if (m_nProgressFd >= 0) close(m_nProgressFd);  // never run
}

void CToolThread::run() {
    // Leaves -1 behind so the destructor does not close a descriptor that RunFirmwareTool now owns
    // and closes.
    int progressFd = std::exchange(m_nProgressFd, -1);
    emit OutcomeReady(QString::fromStdWString(zel::launcher::RunFirmwareTool(m_strAppDir, progressFd)));
}
