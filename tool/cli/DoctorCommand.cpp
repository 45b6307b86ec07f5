/*
 * Runs the system checks against the program folder and the configuration folder, prints them as
 * text or as JSON, and turns them into the exit code.
 */
#include "cli/DoctorCommand.h"

#include "doctor/Doctor.h"
#include "platform/Platform.h"

namespace zel::cli {

int RunDoctor(const CliOptions& options, std::ostream& out) {
    doctor::DoctorInput input;
    input.programDir = platform::ToUtf8(platform::ProgramDirectory());
    input.config.option = options.configDir;
    // FindConfigDir also fills in its reason, which the checks receive along with the folder and
    // the --config value.
    input.config.dir = FindConfigDir(options.configDir, input.programDir, &input.config.reason);
    const std::vector<doctor::Check> checks = doctor::RunChecks(input, doctor::SystemHost());
    if (options.json)
        out << doctor::ToJson(checks) << "\n";
    else
        doctor::PrintText(out, checks);
    return doctor::ExitCode(checks);
}

}  // namespace zel::cli
