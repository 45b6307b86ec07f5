/*
 * Builds zel-fwtool's command line with CLI11, turns it into CliOptions, and finds the
 * configuration folder. ParseCommandLine first declares the top-level and per-subcommand options,
 * all bound to one CliOptions and a few local strings. Unless --help, -h or --version appears,
 * MisplacedWord then checks the words before the subcommand and suggests a near name through
 * Nearest and EditDistance. After CLI11 parses, the first extra word of the parsed subcommand is
 * reported, the string options are converted and cross-checked, and every failure ends as a usage
 * error with kUsage. FindConfigDir stands apart and reads only the environment and the file
 * system.
 */
#include "cli/CliOptions.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#ifndef ZEL_SYSTEM_CONFIG_DIR
// The build may override this folder; it appears in the --config help and is FindConfigDir's third
// choice.
#define ZEL_SYSTEM_CONFIG_DIR "/etc/zel-fwtool"
#endif

namespace zel::cli {

namespace {

constexpr char kVersion[] = "zel-fwtool 0.3";
constexpr char kConfigVariable[] = "ZEL_FWTOOL_CONFIG";

// Hexadecimal numbers as ZelFwTool reads them for -m and -g: an
// optional 0x, then digits; 32 bits at most.
std::string ReadHex(const std::string& text, std::optional<uint32_t>& value) {
    // rfind with position 0 tests for a prefix, so only a leading 0x or 0X is stripped.
    std::string digits = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0 ? text.substr(2) : text;
    // At most eight hex digits always fit in 32 bits, so stoul cannot overflow here. For example,
    // "0x1FFFF" passes, while "0x" alone, "123456789" and "0xG1" are refused.
    if (digits.empty() || digits.size() > 8 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return "'" + text + "' is not a hexadecimal number of 32 bits";
    // The value is set only on success; an empty returned string means no error.
    value = static_cast<uint32_t>(std::stoul(digits, nullptr, 16));
    return {};
}

std::string WithSlash(std::string dir) {
    // An empty folder stays empty so that callers can still test for failure; "conf" becomes
    // "conf/".
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir;
}

bool IsDirectory(const std::string& path) {
    std::error_code error;
    // The error_code overload makes a path that cannot be examined count as no folder instead of
    // throwing.
    return !path.empty() && std::filesystem::is_directory(path, error);
}

// This is added to the app and again to every subcommand, bound to the same fields, so these
// options are accepted on either side of the subcommand word.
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
    // IsMember makes CLI11 reject any other value during parsing, which ends as a usage error.
    app.add_option("--progress", progress,
                   "json: the progress as one JSON object per line on standard error, for programs; "
                   "auto (default): a bar when standard error is a terminal")
        ->check(CLI::IsMember({"auto", "json"}));
}

void AddTransferOptions(CLI::App& app, CliOptions& options, std::string& mask, std::string& flag) {
    app.add_option("-b,--boot", options.bootFile, "boot file to use instead of the one chosen by the chip");
    // The mask and the offset are kept as strings here and converted by ReadHex after parsing, so
    // a bad value is reported with the text as typed.
    app.add_option("-m,--mask", mask, "4 KiB blocks to write (hex, bit n = block n; default: from the configuration)");
    app.add_option("-g,--flag-offset", flag, "offset of the image flag (hex; default: from the configuration)");
}

std::string Usage(const CLI::App& app) { return app.help("", CLI::AppFormatMode::Normal); }

// Edits from one word to the other: a letter added, dropped or changed, or
// two neighbours swapped, each counting one.
size_t EditDistance(const std::string& a, const std::string& b) {
    // The table holds the distance between every prefix of a and every prefix of b, (a+1) by (b+1)
    // cells.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    // Turning a prefix into an empty word takes one deletion per letter.
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            // The cheapest of a deletion, an insertion, or a substitution (free when the letters
            // match).
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            // Swapping two neighbours counts as one edit, so "lsit" is one edit from "list", not
            // two.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// The candidate a mistyped word most likely meant; empty when none is near.
// A short option ("-V") is taken for the long one that starts with its
// letter in either case ("--version"); anything else for the candidate
// within a quarter of its length of edits (at least one).
std::string Nearest(const std::string& word, const std::vector<std::string>& candidates) {
    // A short option is matched only by letter: "-v" or "-V" both give the first "--v..."
    // candidate in list order.
    if (word.size() == 2 && word[0] == '-' && word[1] != '-') {
        for (const std::string& candidate : candidates)
            if (candidate.size() > 2 && candidate.rfind("--", 0) == 0 && Lower(candidate[2]) == Lower(word[1]))
                return candidate;
        return {};
    }
    std::string best;
    // Starting just above the limit accepts only distances up to max(1, length/4). "downlaod" (8
    // letters) allows 2 edits, and "lsit" (4) allows 1. Because the comparison below is strict,
    // the earlier candidate wins a tie.
    size_t bestDistance = std::max<size_t>(1, word.size() / 4) + 1;
    for (const std::string& candidate : candidates) {
        const size_t distance = EditDistance(word, candidate);
        if (distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
        }
    }
    return best;
}

// The options a (sub)command takes, as they are typed.
std::vector<std::string> OptionNames(const CLI::App& app) {
    std::vector<std::string> names;
    for (const CLI::Option* option : app.get_options()) {
        // CLI11 keeps the names without their dashes; they are restored so they compare with typed
        // words.
        for (const std::string& name : option->get_snames()) names.push_back("-" + name);
        for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    }
    return names;
}

// A usage error: what was wrong, what was probably meant, and where the
// usage is; not the usage itself, which would push the line that matters
// off the screen.
int UsageError(const std::string& what, const std::string& nearest, const std::string& helpCommand) {
    std::cerr << "zel-fwtool: " << what;
    if (!nearest.empty()) std::cerr << "; did you mean '" << nearest << "'?";
    std::cerr << "\nsee " << helpCommand << " --help\n";
    // The usage exit code is returned so that callers can return this call directly.
    return kUsage;
}

// The word on the command line before the subcommand that is wrong, if
// any: an option the program does not take, or a subcommand it does not
// have. Values of options that take one are skipped.
std::optional<std::pair<std::string, std::string>> MisplacedWord(int argc, char** argv, const CLI::App& app,
                                                                  const std::vector<std::string>& subcommands) {
    const std::vector<std::string> options = OptionNames(app);
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        // After "--" every word is positional, so nothing further is checked here.
        if (word == "--") return std::nullopt;
        // The first word that is not an option is taken as the subcommand. Once it is a known one,
        // the rest belongs to the subcommand and CLI11 checks it.
        if (word.empty() || word[0] != '-') {
            if (std::find(subcommands.begin(), subcommands.end(), word) != subcommands.end()) return std::nullopt;
            return std::make_pair("unknown subcommand '" + word + "'", Nearest(word, subcommands));
        }
        // "--config=/x" is looked up as "--config".
        const std::string name = word.substr(0, word.find('='));
        // Options that only a subcommand takes, such as --json given before "list", are reported
        // here as unknown.
        if (std::find(options.begin(), options.end(), name) == options.end()) {
            std::vector<std::string> known = options;
            known.insert(known.end(), {"--help", "--version"});
            return std::make_pair("unknown option '" + name + "'", Nearest(name, known));
        }
        // The value of an option that takes one follows it, unless given
        // with '='.
        const CLI::Option* option = app.get_option_no_throw(name);
        // A flag takes no item and skips nothing. For "--config /x list", the "/x" is skipped, so
        // "list" is then read as the subcommand. An option written with '=' carries its value in
        // the same word.
        if (option != nullptr && option->get_items_expected_min() > 0 && name == word) ++i;
    }
    return std::nullopt;
}

}  // namespace

ParsedCommandLine ParseCommandLine(int argc, char** argv) {
    CliOptions options;
    CLI::App app{"Updates the firmware of USB devices that take vendor commands in HID reports.", "zel-fwtool"};
    app.set_version_flag("--version", kVersion);
    // Exactly one subcommand is required; when none is given, CLI11 raises a RequiredError, which
    // is handled below.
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
    std::string dryRun;
    // A flag, so that "--dry-run FILE" leaves FILE to be the image; it takes
    // a value only as "--dry-run=no-switch".
    CLI::Option* dryRunOption =
        download->add_flag("--dry-run{full}", dryRun,
                           "go as far as the first write and say which blocks would be written, writing nothing "
                           "(the device is switched into DFU mode and back to compare); --dry-run=no-switch: "
                           "leave the device in its mode and tell only the masks and the image");
    download->add_flag("--json", options.json, "print the result as one JSON object on standard output");

    CLI::App* upload = app.add_subcommand("upload", "read the first 64 KiB of the device's flash into a file");
    upload->add_option("FILE", options.file, "the file to write, relative to the current folder")->required();
    AddDeviceOption(*upload, options);
    upload->add_option("-b,--boot", options.bootFile, "boot file to use instead of the one chosen by the chip");
    upload->add_flag("-f,--force", options.force,
                     "replace an existing file (only once the whole upload has succeeded)");
    AddProgressOption(*upload, progress);
    upload->add_flag("--json", options.json, "print the result as one JSON object on standard output");
    CLI::App* doctor =
        app.add_subcommand("doctor", "check what finding and opening the devices needs, and say what to fix");
    doctor->add_flag("--json", options.json, "print JSON for scripts");
    CLI::App* history = app.add_subcommand("history", "show the updates made so far: every download, successful or not");
    history->add_option("-d,--device", options.device, "only the updates of this device: port path or serial number");
    history->add_flag("--json", options.json, "print JSON for scripts: an array of the history's entries");
    CLI::App* udevRules = app.add_subcommand(
        "udev-rules", "print the udev rules that let the user at the seat open the configured devices");
    // This list drives adding the common options, reporting extras, and naming the subcommand in
    // the help hint.
    const std::vector<CLI::App*> subcommands{list, info, download, upload, doctor, udevRules, history};
    std::vector<std::string> subcommandNames;
    for (CLI::App* sub : subcommands) {
        AddCommonOptions(*sub, options);
        // Words a subcommand does not take are reported below, one at a time.
        sub->allow_extras();
        subcommandNames.push_back(sub->get_name());
    }

    bool askedForHelp = false;
    // When any word is --help, -h or --version, the pre-check is skipped and CLI11 alone decides
    // what to print.
    for (int i = 1; i < argc; ++i) askedForHelp = askedForHelp || argv[i] == std::string("--help") ||
                                                  argv[i] == std::string("-h") || argv[i] == std::string("--version");
    if (!askedForHelp) {
        if (auto wrong = MisplacedWord(argc, argv, app, subcommandNames))
            return {std::nullopt, UsageError(wrong->first, wrong->second, "zel-fwtool"), std::nullopt};
    }
    try {
        // Parsing may throw CallForHelp, CallForVersion or a ParseError, each handled below.
        app.parse(argc, argv);
        for (CLI::App* sub : subcommands) {
            if (!sub->parsed()) continue;
            // The "--" before a file name that begins with '-' is kept among
            // the extras; it is no mistake.
            std::vector<std::string> extras = sub->remaining();
            extras.erase(std::remove(extras.begin(), extras.end(), "--"), extras.end());
            // Only the first remaining word is reported, one mistake at a time.
            if (extras.empty()) continue;
            const std::string word = extras.front();
            const std::string helpCommand = "zel-fwtool " + sub->get_name();
            // A stray positional word gets no suggestion, since there is nothing it could be near.
            if (word.empty() || word[0] != '-')
                return {std::nullopt, UsageError("unexpected argument '" + word + "'", "", helpCommand), std::nullopt};
            const std::string name = word.substr(0, word.find('='));
            // An unknown option is compared with the subcommand's own option names and --help, not
            // the top-level ones.
            std::vector<std::string> known = OptionNames(*sub);
            known.push_back("--help");
            return {std::nullopt, UsageError("unknown option '" + name + "'", Nearest(name, known), helpCommand), std::nullopt};
        }
        options.verify = !noVerify;
        options.skipUnchanged = !noSkip;
        options.progress = progress == "json" ? ProgressMode::Json : ProgressMode::Auto;
        // count() tells whether --dry-run was given at all, whatever value it stored.
        options.dryRun = dryRunOption->count() > 0;
        options.dryRunNoSwitch = dryRun == "no-switch";
        std::string error;
        if (!mask.empty()) error = ReadHex(mask, options.mask);
        if (error.empty() && !flag.empty()) error = ReadHex(flag, options.flagOffset);
        // A zero mask would write nothing, so it is refused up front.
        if (error.empty() && options.mask && *options.mask == 0) error = "--mask 0 selects no block";
        if (error.empty() && options.all && !options.device.empty()) error = "--all and --device exclude each other";
        // A bare --dry-run stores "full" from its {full} default, so only an explicit other value
        // reaches this check, such as "--dry-run=yes".
        if (error.empty() && options.dryRun && dryRun != "full" && dryRun != "no-switch")
            error = "--dry-run takes no value or =no-switch, not '" + dryRun + "'";
        // Throwing this error sends these checks through the same ParseError path, which names the
        // subcommand in the help hint and keeps the JSON result.
        if (!error.empty()) throw CLI::ValidationError(error);
    } catch (const CLI::CallForHelp&) {
        std::cout << Usage(app);
        // No options with kOk tells the caller to end successfully without running anything.
        return {std::nullopt, kOk, std::nullopt};
    } catch (const CLI::CallForVersion&) {
        std::cout << kVersion << "\n";
        return {std::nullopt, kOk, std::nullopt};
    } catch (const CLI::ParseError& e) {
        std::string helpCommand = "zel-fwtool";
        // The help hint names the subcommand that was reached, for example "zel-fwtool download
        // --help".
        for (CLI::App* sub : subcommands)
            if (sub->parsed()) helpCommand += " " + sub->get_name();
        ParsedCommandLine failed{std::nullopt, kUsage, std::nullopt};
        // A RequiredError with no parsed subcommand means the subcommand word was missing. A
        // missing FILE of download or upload also raises RequiredError, but then the hint names
        // the subcommand and CLI11's own message is used.
        if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr && helpCommand == "zel-fwtool")
            failed.code = UsageError("a subcommand is needed: list, info, download, upload, doctor, udev-rules or history",
                                     "", helpCommand);
        else
            failed.code = UsageError(e.what(), "", helpCommand);
        // A download or upload given --json still gets a JSON result (without a device) printed by
        // the caller, even for a usage error.
        if (options.json && download->parsed()) failed.jsonResultOf = Command::Download;
        if (options.json && upload->parsed()) failed.jsonResultOf = Command::Upload;
        return failed;
    }
    // Since exactly one subcommand was required, at most one of these assignments applies.
    if (list->parsed()) options.command = Command::List;
    if (info->parsed()) options.command = Command::Info;
    if (download->parsed()) options.command = Command::Download;
    if (upload->parsed()) options.command = Command::Upload;
    if (doctor->parsed()) options.command = Command::Doctor;
    if (udevRules->parsed()) options.command = Command::UdevRules;
    if (history->parsed()) options.command = Command::History;
    return {options, kOk, std::nullopt};
}

std::string FindConfigDir(const std::string& configOption, const std::string& programDir, std::string* reason) {
    const std::string variableName = std::string("$") + kConfigVariable;
    const char* variable = std::getenv(kConfigVariable);
    std::string dir;
    std::string why;
    // A --config that names no folder gives an empty result with no fallback, and the caller
    // reports it.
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
            // The program folder is the last resort and is not checked for existence.
            dir = WithSlash(programDir);
            why = "the program folder; " + unset + " and " ZEL_SYSTEM_CONFIG_DIR " does not exist";
        }
    }
    // The reason is written only when the caller asked for it.
    if (reason != nullptr) *reason = why;
    return dir;
}

}  // namespace zel::cli
