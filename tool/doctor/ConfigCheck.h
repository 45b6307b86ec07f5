// The configuration as zel-fwtool uses it: which folder and why, whether
// ZelDfuTool.ini loads, whether zel.dat decrypts, and whether every
// configured controller has its boot file.
#pragma once

#include <string>
#include <vector>

#include "core/DfuToolConfig.h"
#include "doctor/Check.h"

namespace zel::doctor {

// The folder zel-fwtool's lookup chose.
struct ConfigChoice {
    std::string dir;     // ends with '/'; empty when --config names no folder
    std::string reason;  // why this one, in words
    std::string option;  // the --config value
};

// Loads the configuration into `config`, which publishes its tables to the
// library for the device checks, and tells what it found: one check each
// for the configuration file, the flash table and the boot files.
std::vector<Check> CheckConfiguration(const ConfigChoice& choice, tool::CDfuToolConfig& config);

}  // namespace zel::doctor
