// A configuration folder for runs of the built zel-fwtool against simulated
// devices: "ZelDfuTool.ini" with [Simulator] sections, "zel.dat", the boot
// files, and a working folder of its own ("cwd") where images lie.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "sim/BootImage.h"
#include "tool/TempDir.h"
#include "tool/ToolDir.h"
#include "tool/ToolProcess.h"

namespace zel::test {

class CliDir {
public:
    CliDir() {
        std::filesystem::create_directories(dir_.File("cwd"));
        for (size_t family = 0; family < kControllerCount; ++family)
            dir_.Write("CTRL" + std::to_string(family) + ".bin", sim::MakeBootImage(static_cast<uint8_t>(family)));
    }

    const TempDir& Dir() const { return dir_; }
    std::string Config() const { return dir_.Path(); }
    std::string Cwd() const { return dir_.File("cwd"); }
    std::string CwdFile(const std::string& name) const { return dir_.File("cwd/" + name); }

    // The simulator sections (each with its own keys), then `sections`.
    // Every device's flash file is named explicitly: sim-1.bin, sim-2.bin...
    void WriteConfig(const std::vector<std::string>& devices, const std::string& sections = "") const {
        std::string text = kConfigSections + sections;
        for (size_t i = 0; i < devices.size(); ++i) {
            std::string name = i == 0 ? "Simulator" : "Simulator" + std::to_string(i + 1);
            text += "[" + name + "]\nFlashFile=" + FlashFile(i + 1) + "\n" + devices[i];
        }
        dir_.Write("ZelDfuTool.ini", text);
        dir_.Write("table.txt", kFlashTableText);
        RunProcess(ZEL_FLASH_TABLE_PATH,
                   {"--ini", dir_.File("ZelDfuTool.ini"), "encrypt", dir_.File("table.txt"), dir_.File("zel.dat")},
                   dir_.Path());
    }

    static std::string FlashFile(size_t device) { return "sim-" + std::to_string(device) + ".bin"; }

    // zel-fwtool ARGS run from the working folder, with --config first.
    // The state folder (history, records) is the folder's own "state",
    // unless the options name another XDG_STATE_HOME.
    ProcessResult Run(std::vector<std::string> args, const ProcessOptions& options = {}) const {
        args.insert(args.begin(), {"--config", Config()});
        ProcessOptions withState = options;
        withState.environment.insert(withState.environment.begin(), "XDG_STATE_HOME=" + StateHome());
        return RunProcess(ZEL_CLI_PATH, args, Cwd(), withState);
    }
    std::string StateHome() const { return dir_.File("state"); }
    // The folder where zel-fwtool keeps its state in runs of Run().
    std::string StateFolder() const { return dir_.File("state/zel-fwtool/"); }
    // Without --config: the folder comes from the environment or elsewhere.
    ProcessResult RunBare(const std::vector<std::string>& args, const ProcessOptions& options = {}) const {
        return RunProcess(ZEL_CLI_PATH, args, Cwd(), options);
    }

private:
    TempDir dir_;
};

}  // namespace zel::test
