// zel-fwtool's command line: subcommands, options and where the
// configuration comes from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zel::cli {

// Exit codes, documented in zel-fwtool(1).
enum ExitCode : int {
    kOk = 0,
    kUpdateFailed = 1,      // the download or upload failed on the device
    kUsage = 2,             // unknown option, missing value, bad argument; a mask
                            // that selects no block of the image; a device
                            // found in DFU mode without a mask
    kFileError = 3,         // image, output or boot file cannot be used
    kConfigError = 4,       // the configuration cannot be loaded
    kNoDevice = 5,          // no device to work on, or no access to it
    kSeveralDevices = 6,    // several devices qualify and none was named, or
                            // --device names several
    kBusy = 7,              // another process is using the device
    kInterrupted = 130,     // stopped by Ctrl-C (SIGINT), SIGTERM or SIGHUP
};

enum class Command { List, Info, Download, Upload, Doctor, UdevRules, History };
enum class ProgressMode { Auto, Json };

struct CliOptions {
    Command command = Command::List;
    std::string file;          // download: image; upload: output
    std::string device;        // --device: port path, hidraw node or serial
    std::string configDir;     // --config
    std::string bootFile;      // --boot
    std::optional<uint32_t> mask;        // --mask (hex)
    std::optional<uint32_t> flagOffset;  // --flag-offset (hex)
    bool json = false;         // list, info, doctor, download, upload: --json
    bool quiet = false;
    ProgressMode progress = ProgressMode::Auto;
    bool verify = true;        // --no-verify turns it off
    bool skipUnchanged = true; // --no-skip writes every selected block
    bool truncate = false;
    bool all = false;          // download --all
    bool force = false;        // upload --force: replace an existing file
    // download --dry-run: as far as the first write, nothing written;
    // --dry-run=no-switch: without switching the device either.
    bool dryRun = false;
    bool dryRunNoSwitch = false;
    std::string traceFile;     // --trace: every report, decoded, added to this file
};

struct ParsedCommandLine {
    std::optional<CliOptions> options;  // none: end with `code`
    int code = kOk;
    // A usage error of a transfer command given --json: its result (with
    // no device) is still printed.
    std::optional<Command> jsonResultOf;
};

// Reads the command line. --help and --version print to standard output
// and end with 0; a usage error prints the cause and the usage to standard
// error and ends with kUsage.
ParsedCommandLine ParseCommandLine(int argc, char** argv);

// The folder the configuration comes from: the first of --config,
// $ZEL_FWTOOL_CONFIG, the system folder and the program folder that exists.
// Ends with '/'. Empty when --config names a folder that does not exist.
// `reason`, when given, receives why that folder was taken.
std::string FindConfigDir(const std::string& configOption, const std::string& programDir,
                          std::string* reason = nullptr);

}  // namespace zel::cli
