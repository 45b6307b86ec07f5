// zel-sim-boot-files: writes the boot files that the simulated device
// accepts, one per controller name of a configuration, for trying the tool
// without hardware. They are made-up programs in the simulated device's boot
// image format and must never reach a real device.
//
//   zel-sim-boot-files DIR   DIR holds "ZelDfuTool.ini" and "zel.dat"; each
//                            <ControllerNameN>.bin is written into DIR for
//                            chip family N
#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "core/DfuToolConfig.h"
#include "core/FirmwareTransfer.h"
#include "platform/Platform.h"
#include "sim/BootImage.h"

namespace {

constexpr size_t kPayloadSize = 512;

bool WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    file.close();
    return !file.fail();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "Usage: zel-sim-boot-files DIR\n";
        return 2;
    }
    std::string dir = argv[1];
    if (dir.empty() || dir.back() != '/') dir += '/';
    zel::tool::CDfuToolConfig config;
    if (!config.Load(zel::platform::FromUtf8(dir))) {
        std::cerr << "zel-sim-boot-files: " << dir << ": the configuration does not load\n";
        return 1;
    }
    const std::vector<std::wstring>& names = config.m_pControllerNames->names;
    for (size_t family = 0; family < names.size() && family <= UINT8_MAX; ++family) {
        if (names[family].empty()) continue;
        std::string path = dir + zel::platform::ToUtf8(names[family] + zel::tool::kBootFileSuffix);
        if (!WriteFile(path, zel::sim::MakeBootImage(static_cast<uint8_t>(family), kPayloadSize))) {
            std::cerr << "zel-sim-boot-files: cannot write " << path << "\n";
            return 1;
        }
    }
    return 0;
}
