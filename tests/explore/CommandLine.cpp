/*
 * Builds the argument list that a scenario passes to one of two programs: ZelFwTool, which takes
 * short flags such as -df and -m, or the command-line tool, which takes a subcommand followed by
 * long options. Arguments picks the builder from scenario.program.program. Each option is added
 * only when its ProgramSetup field is set, and always in the same order. A RunPlace supplies the
 * run's folder, the hidraw node of each device and a closed descriptor. JoinedCommandLine fills a
 * RunPlace with fixed descriptive text, so a scenario can be shown as one line without running it.
 */
#include "explore/CommandLine.h"

#include <cstdio>

namespace zel::explore {

namespace {

// Lower-case hex with a 0x prefix and no padding: 255 gives "0xff", 0x1000 gives "0x1000". Sixteen
// bytes hold "0x", eight digits and the terminator.
std::string HexArgument(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%x", value);
    return text;
}

// Devices sit on ports of hub 1-1: port 3 gives "1-1.3".
std::string PortPath(int port) { return "1-1." + std::to_string(port); }

std::vector<std::string> ZelFwToolArguments(const Scenario& scenario, const RunPlace& place) {
    const ProgramSetup& program = scenario.program;
    std::vector<std::string> args;
    if (program.operation == Operation::Download)
        args = {"-df", kImageFile};
    else
        args = {"-uf", kOutputFile};
    if (program.bootFamily) args.insert(args.end(), {"-b", BootFileName(*program.bootFamily)});
    if (program.mask) args.insert(args.end(), {"-m", HexArgument(*program.mask)});
    if (program.flagOffset) args.insert(args.end(), {"-g", HexArgument(*program.flagOffset)});
    if (program.verify) args.push_back("--verify");
    if (program.skipUnchanged) args.push_back("--skip-unchanged");
    // When both fields are set, --progress-fd appears twice, first with the closed descriptor and
    // then with kStreamFd.
    if (program.progressToClosedFd) args.insert(args.end(), {"--progress-fd", place.closedFd});
    if (scenario.stopAtEvent) args.insert(args.end(), {"--progress-fd", kStreamFd});
    return args;
}

std::string DeviceName(const Scenario& scenario, const RunPlace& place) {
    const ProgramSetup& program = scenario.program;
    // at() throws std::out_of_range when named is past the last device. This lookup happens even
    // for Naming::None.
    const DeviceSetup& device = scenario.devices.at(program.named);
    switch (program.naming) {
        case Naming::Port: return PortPath(device.port);
        // An index with no node gives an empty argument, which JoinedCommandLine prints as ''.
        case Naming::Node: return program.named < place.nodes.size() ? place.nodes[program.named] : "";
        case Naming::Serial: return device.serial;
        case Naming::None: break;
    }
    return "";
}

std::vector<std::string> CliArguments(const Scenario& scenario, const RunPlace& place) {
    const ProgramSetup& program = scenario.program;
    const bool download = program.operation == Operation::Download;
    std::vector<std::string> args;
    // --trace has to come before the subcommand, so it starts the list.
    if (program.trace) args = {"--trace", kTraceFile};
    args.insert(args.end(), {download ? "download" : "upload", download ? kImageFile : kOutputFile});
    if (program.naming != Naming::None) args.insert(args.end(), {"--device", DeviceName(scenario, place)});
    if (program.bootFamily) args.insert(args.end(), {"--boot", BootFileName(*program.bootFamily)});
    // Mask, flag offset, skip, verify, truncate and dry-run are passed only with download; --force
    // is passed only with upload.
    if (download) {
        if (program.mask) args.insert(args.end(), {"--mask", HexArgument(*program.mask)});
        if (program.flagOffset) args.insert(args.end(), {"--flag-offset", HexArgument(*program.flagOffset)});
        if (program.noSkip) args.push_back("--no-skip");
        if (program.noVerify) args.push_back("--no-verify");
        if (program.truncate) args.push_back("--truncate");
        if (program.dryRun != DryRunMode::Off)
            args.push_back(program.dryRun == DryRunMode::Full ? "--dry-run" : "--dry-run=no-switch");
    } else if (program.force) {
        args.push_back("--force");
    }
    if (program.json) args.push_back("--json");
    if (scenario.stopAtEvent) args.insert(args.end(), {"--progress", "json"});
    // The configuration folder always comes last.
    args.insert(args.end(), {"--config", place.dir});
    return args;
}

}  // namespace

// Family 2 gives "CTRL2" and its boot file "CTRL2.bin".
std::string ControllerName(uint8_t family) { return "CTRL" + std::to_string(family); }
std::string BootFileName(uint8_t family) { return ControllerName(family) + ".bin"; }

std::vector<std::string> Arguments(const Scenario& scenario, const RunPlace& place) {
    if (scenario.program.program == Program::ZelFwTool) return ZelFwToolArguments(scenario, place);
    return CliArguments(scenario, place);
}

std::string JoinedCommandLine(const Scenario& scenario) {
    // Fills the folder, one node per device and the closed descriptor with descriptive text, so
    // that every naming choice yields a readable argument.
    RunPlace place{"DIR", {}, "<a closed descriptor>"};
    for (size_t i = 0; i < scenario.devices.size(); ++i) place.nodes.push_back("<hidraw of device " + std::to_string(i) + ">");
    std::string line = scenario.program.program == Program::ZelFwTool ? "ZelFwTool" : kCliName;
    // Empty arguments are printed as '' so that their position stays visible in the line.
    for (const std::string& arg : Arguments(scenario, place)) line += " " + (arg.empty() ? "''" : arg);
    return line;
}

}  // namespace zel::explore
