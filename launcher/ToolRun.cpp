#include "ToolRun.h"

#include <QProcess>
#include <QStringList>

#include "LaunchPlan.h"
#include "Outcome.h"

namespace zel::launcher {

namespace {
constexpr int kNoTimeout = -1;

// Starts the plan's program directly, without a shell, so every argument
// reaches the tool exactly as it stands. The tool gets no terminal: its
// input is empty and its messages are dropped, as the launcher reports the
// outcome from the exit status alone.
void StartTool(QProcess& process, const LaunchPlan& plan) {
    QStringList arguments;
    for (const std::wstring& argument : plan.arguments) arguments << QString::fromStdWString(argument);
    process.setProgram(QString::fromStdWString(plan.program));
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start();
}

// How the started tool ended; an end that cannot be read is never taken
// for success.
ToolEnd WaitForTool(QProcess& process) {
    if (!process.waitForFinished(kNoTimeout) || process.exitStatus() != QProcess::NormalExit)
        return ToolEnd::Crashed;
    return ToolEnd::Exited;
}
}  // namespace

std::wstring RunFirmwareTool(const std::wstring& programDir) {
    std::wstring firmware = ReadFirmwareName(programDir);
    if (firmware.empty()) return kIncorrectFirmwareFile;
    QProcess process;
    StartTool(process, MakeLaunchPlan(programDir, firmware));
    if (!process.waitForStarted(kNoTimeout)) return MessageForToolEnd(ToolEnd::NotStarted, 0);
    ToolEnd end = WaitForTool(process);
    return MessageForToolEnd(end, process.exitCode());
}

}  // namespace zel::launcher
