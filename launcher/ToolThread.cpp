#include "ToolThread.h"

#include <utility>

#include "ToolRun.h"

CToolThread::CToolThread(std::wstring programDir) : m_strAppDir(std::move(programDir)) {}

void CToolThread::run() {
    emit OutcomeReady(QString::fromStdWString(zel::launcher::RunFirmwareTool(m_strAppDir)));
}
