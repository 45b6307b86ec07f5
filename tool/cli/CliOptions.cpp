#include "cli/CliOptions.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <CLI/CLI.hpp>

#ifndef ZEL_SYSTEM_CONFIG_DIR
#define ZEL_SYSTEM_CONFIG_DIR "/etc/zel-fwtool"
#endif

namespace zel::cli {

namespace {

constexpr char kVersion[] = "zel-fwtool 0.3";
constexpr char kConfigVariable[] = "ZEL_FWTOOL_CONFIG";

// Hexadecimal numbers as ZelFwTool reads them for -m and -g: an
// optional 0x, then digits; 32 bits at most.
std::string ReadHex(const std::string& text, std::optional<uint32_t>& value) {
    std::string digits = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0 ? text.substr(2) : text;
    if (digits.empty() || digits.size() > 8 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return "'" + text + "' is not a hexadecimal number of 32 bits";
    value = static_cast<uint32_t>(std::stoul(digits, nullptr, 16));
    return {};
}

std::string WithSlash(std::string dir) {
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir;
}

bool IsDirectory(const std::string& path) {
    std::error_code error;
    return !path.empty() && std::filesystem::is_directory(path, error);
}

void AddCommonOptions(CLI::App& app, CliOptions& options) {
    app.add_option("--config", options.configDir,
                   "folder of ZelDfuTool.ini, zel.dat and the boot files (default: $ZEL_FWTOOL_CONFIG, "
                   ZEL_SYSTEM_CONFIG_DIR ", the program folder)");
    app.add_flag("-q,--quiet", options.quiet, "no progress on standard error");
    app.add_option("--trace", options.traceFile,
                   "add every report to and from the devices to FILE as it crosses, decoded, with time and port")
        ->type_name("FILE");
}

void AddDeviceOption(CLI::App& app, CliOptions& options) {
    app.add_option("-d,--device", options.device, "the device: port path (1-2.3), hidraw node or serial number");
}

void AddProgressOption(CLI::App& app, std::string& progress) {
    app.add_option("--progress", progress,
                   "json: the progress as one JSON object per line on standard error, for programs; "
                   "auto (default): a bar when standard error is a terminal")
        ->check(CLI::IsMember({"auto", "json"}));
}

void AddTransferOptions(CLI::App& app, CliOptions& options, std::string& mask, std::string& flag) {
    app.add_option("-b,--boot", options.bootFile, "boot file to use instead of the one chosen by the chip");
    app.add_option("-m,--mask", mask, "4 KiB blocks to write (hex, bit n = block n; default: from the configuration)");
    app.add_option("-g,--flag-offset", flag, "offset of the image flag (hex; default: from the configuration)");
}

std::string Usage(const CLI::App& app) { return app.help("", CLI::AppFormatMode::Normal); }

}  // namespace

ParsedCommandLine ParseCommandLine(int argc, char** argv) {
    CliOptions options;
    CLI::App app{"Updates the firmware of USB devices that take vendor commands in HID reports.", "zel-fwtool"};
    app.set_version_flag("--version", kVersion);
    app.require_subcommand(1);
    app.footer("Exit status: 0 done, 1 the update failed, 2 usage error, 3 a file cannot be used, "
               "4 configuration error, 5 no device (or no access), 6 several devices and none named, "
               "7 device busy, 130 interrupted;\ndoctor: 0 all ok, 1 a problem found.\nSee zel-fwtool(1).");
    AddCommonOptions(app, options);

    CLI::App* list = app.add_subcommand("list", "list the devices, in normal and in DFU mode");
    list->add_flag("--json", options.json, "print JSON for scripts");
    CLI::App* info = app.add_subcommand("info", "show one device in detail");
    info->add_flag("--json", options.json, "print JSON for scripts");
    AddDeviceOption(*info, options);

    std::string mask;
    std::string flag;
    std::string progress = "auto";
    bool noVerify = false;
    bool noSkip = false;
    CLI::App* download = app.add_subcommand("download", "write a firmware image into the device's flash");
    download->add_option("FILE", options.file, "the image, relative to the current folder")->required();
    AddDeviceOption(*download, options);
    download->add_flag("--all", options.all, "update every device that can be updated, in parallel");
    download->add_flag("--no-verify", noVerify, "do not read back what was written");
    download->add_flag("--no-skip", noSkip, "write every selected block, also those the flash holds already");
    download->add_flag("--truncate", options.truncate, "write the first 128 KiB of a longer image");
    AddTransferOptions(*download, options, mask, flag);
    AddProgressOption(*download, progress);

    CLI::App* upload = app.add_subcommand("upload", "read the first 64 KiB of the device's flash into a file");
    upload->add_option("FILE", options.file, "the file to write, relative to the current folder")->required();
    AddDeviceOption(*upload, options);
    upload->add_option("-b,--boot", options.bootFile, "boot file to use instead of the one chosen by the chip");
    upload->add_flag("-f,--force", options.force,
                     "replace an existing file (only once the whole upload has succeeded)");
    AddProgressOption(*upload, progress);
    CLI::App* doctor =
        app.add_subcommand("doctor", "check what finding and opening the devices needs, and say what to fix");
    doctor->add_flag("--json", options.json, "print JSON for scripts");
    for (CLI::App* sub : {list, info, download, upload, doctor}) AddCommonOptions(*sub, options);

    try {
        app.parse(argc, argv);
        options.verify = !noVerify;
        options.skipUnchanged = !noSkip;
        options.progress = progress == "json" ? ProgressMode::Json : ProgressMode::Auto;
        std::string error;
        if (!mask.empty()) error = ReadHex(mask, options.mask);
        if (error.empty() && !flag.empty()) error = ReadHex(flag, options.flagOffset);
        if (error.empty() && options.mask && *options.mask == 0) error = "--mask 0 selects no block";
        if (error.empty() && options.all && !options.device.empty()) error = "--all and --device exclude each other";
        if (!error.empty()) throw CLI::ValidationError(error);
    } catch (const CLI::CallForHelp&) {
        std::cout << Usage(app);
        return {std::nullopt, kOk};
    } catch (const CLI::CallForVersion&) {
        std::cout << kVersion << "\n";
        return {std::nullopt, kOk};
    } catch (const CLI::ParseError& e) {
        std::cerr << "zel-fwtool: " << e.what() << "\n\n" << Usage(app);
        return {std::nullopt, kUsage};
    }
    if (list->parsed()) options.command = Command::List;
    if (info->parsed()) options.command = Command::Info;
    if (download->parsed()) options.command = Command::Download;
    if (upload->parsed()) options.command = Command::Upload;
    if (doctor->parsed()) options.command = Command::Doctor;
    return {options, kOk};
}

std::string FindConfigDir(const std::string& configOption, const std::string& programDir, std::string* reason) {
    const std::string variableName = std::string("$") + kConfigVariable;
    const char* variable = std::getenv(kConfigVariable);
    std::string dir;
    std::string why;
    if (!configOption.empty()) {
        dir = IsDirectory(configOption) ? WithSlash(configOption) : std::string();
        why = "given with --config";
    } else if (variable != nullptr && IsDirectory(variable)) {
        dir = WithSlash(variable);
        why = "named by " + variableName;
    } else {
        const std::string unset = variable != nullptr ? variableName + " names no folder"
                                                      : "neither --config nor " + variableName + " is given";
        if (IsDirectory(ZEL_SYSTEM_CONFIG_DIR)) {
            dir = WithSlash(ZEL_SYSTEM_CONFIG_DIR);
            why = "the system folder; " + unset;
        } else {
            dir = WithSlash(programDir);
            why = "the program folder; " + unset + " and " ZEL_SYSTEM_CONFIG_DIR " does not exist";
        }
    }
    if (reason != nullptr) *reason = why;
    return dir;
}

}  // namespace zel::cli
