// zel-vm-data: the files of the test on a real kernel, made on the host.
//
//   zel-vm-data make DIR
//     The tool's configuration ("ZelDfuTool.ini"), its flash table
//     ("zel.dat"), a boot file per chip family of the simulated devices, and
//     the firmware image "fw.bin" (flagged, with a new sub-version), and
//     "fw-old.bin", a flagged image of the firmware the devices run.
//   zel-vm-data check FLASH IMAGE MASK FLAG_OFFSET valid|invalid
//     Whether the flag at FLAG_OFFSET of a flash dump reads as expected and,
//     when it should be valid, whether the dump holds the blocks of IMAGE
//     that MASK selects. Prints what differs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/FlashTable.h"
#include "sim/BootImage.h"
#include "sim/ZelSimDeviceConfig.h"

namespace {

constexpr uint32_t kImageSize = 64 * 1024;
constexpr uint32_t kBlockSize = 4096;
constexpr uint32_t kFlagOffset = 0x3000;
constexpr uint8_t kFlagByte = 0xAA;
// Same high 24 bits as the devices' own sub-version, so that every setting
// that served the old firmware serves the new one.
constexpr uint32_t kNewSubVersion = 0x00010207;
// What the simulated devices run before the download.
const uint32_t kOldSubVersion = zel::sim::ZelSimDeviceConfig{}.subVersion;

// Boot file base names, indexed by chip family (high byte of the chipset type).
const char* const kControllers[] = {"ZC7100", "ZC7120", "ZC7126", "ZC7130"};

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

bool WriteText(const std::string& path, const std::string& text) {
    return WriteFile(path, std::vector<uint8_t>(text.begin(), text.end()));
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

// The register-patch devices are known by the patch table; the others are
// found by their answers. The known-ID entry names no simulated device.
std::string Configuration() {
    using zel::sim::SimDeviceKind;
    std::string ini = "[KnownIDs]\nNum=1\nID0=1209, 00ff, 100\n\n[DfuPatchInfos]\n";
    const SimDeviceKind patched[] = {SimDeviceKind::RegisterPatch7120, SimDeviceKind::RegisterPatch7126};
    ini += "Num=" + std::to_string(std::size(patched)) + "\n";
    int index = 0;
    for (auto kind : patched) {
        const auto c = zel::sim::MakeDeviceConfig(kind);
        ini += "Info" + std::to_string(index++) + "=" + Hex(c.vendorId) + ", " + Hex(c.productId) + ", " +
               Hex(c.release) + ", " + Hex((c.subVersion & 0xFFFFFF00) | 0xFF) + ", " +
               Hex(c.chipsetType >> 8) + ", " + Hex(c.chipsetType & 0xFF) + "\n";
    }
    ini += "\n[ChipsetInfo]\nControllerNum=" + std::to_string(std::size(kControllers)) + "\n";
    for (size_t i = 0; i < std::size(kControllers); ++i) {
        ini += "ControllerName" + std::to_string(i) + "=" + kControllers[i] + "\n";
    }
    ini += "HDCodecNum=1\nHDCodecName0=ZH1\nIISCodecNum=1\nIISCodecName0=ZI1\n";
    return ini;
}

// One line per chip: the simulated devices' chip, by its read-ID answer.
std::vector<uint8_t> FlashTable() {
    const zel::sim::FlashConfig chip;
    std::string text = "Chip table\n";
    text += "ZEL25Q40, " + Hex(chip.size) + ", 1000, 100";
    for (size_t i = 0; i < 3; ++i) {
        text += ", " + Hex(i < chip.id.size() ? chip.id[i] : 0);
    }
    text += ", 0, " + Hex(chip.readIdArgLen) + ", " + Hex(chip.readIdOpcode);
    for (int i = 0; i < 13; ++i) {
        text += ", 0";
    }
    text += "\n";
    std::vector<uint8_t> bytes(text.begin(), text.end());
    zel::tool::CryptFlashTable(bytes.data(), bytes.size(), zel::tool::kDefaultFlashTablePassword);
    return bytes;
}

// A flagged image whose bytes differ from block to block and from one seed
// to another.
std::vector<uint8_t> FirmwareImage(uint32_t subVersion, uint32_t seed) {
    std::vector<uint8_t> image(kImageSize);
    for (uint32_t i = 0; i < kImageSize; ++i) {
        image[i] = static_cast<uint8_t>((i * 13 + (i >> 12) * 29 + seed) & 0xFF);
    }
    const zel::sim::FlashConfig chip;
    for (int i = 0; i < 4; ++i) {
        image[chip.subVersionOffset + i] = static_cast<uint8_t>(subVersion >> (8 * i));
    }
    image[kFlagOffset] = image[kFlagOffset + 1] = kFlagByte;
    return image;
}

int Make(const std::string& dir) {
    bool ok = WriteText(dir + "/ZelDfuTool.ini", Configuration()) &&
              WriteFile(dir + "/zel.dat", FlashTable()) && WriteFile(dir + "/fw.bin", FirmwareImage(kNewSubVersion, 1)) &&
              WriteFile(dir + "/fw-old.bin", FirmwareImage(kOldSubVersion, 7));
    for (size_t family = 0; family < std::size(kControllers); ++family) {
        ok = ok && WriteFile(dir + "/" + kControllers[family] + ".bin",
                             zel::sim::MakeBootImage(static_cast<uint8_t>(family)));
    }
    if (!ok) {
        std::fprintf(stderr, "zel-vm-data: cannot write to %s\n", dir.c_str());
        return 1;
    }
    std::printf("new_subversion=%08x\n", kNewSubVersion);
    return 0;
}

int Check(const std::string& flashPath, const std::string& imagePath, uint32_t mask, uint32_t flag,
          bool flagValid) {
    const auto flash = ReadFile(flashPath);
    const auto image = ReadFile(imagePath);
    if (flash.size() < image.size() || image.size() <= flag + 2) {
        std::printf("flash dump %s: %zu bytes, image %zu bytes\n", flashPath.c_str(), flash.size(),
                    image.size());
        return 1;
    }
    const bool valid = flash[flag] == kFlagByte && flash[flag + 1] == kFlagByte;
    std::printf("flag at 0x%x: %02x %02x (%s)", flag, flash[flag], flash[flag + 1],
                valid ? "valid" : "not valid");
    if (!flagValid) {
        // A download that was cut off leaves partly written blocks: only its
        // flag is looked at.
        std::printf("\n");
        return valid ? 1 : 0;
    }
    int differences = 0;
    for (uint32_t block = 0; block < 32 && block * kBlockSize < image.size(); ++block) {
        if ((mask >> block & 1) == 0) {
            continue;
        }
        for (uint32_t i = block * kBlockSize; i < image.size() && i < (block + 1) * kBlockSize; ++i) {
            if ((i == flag || i == flag + 1) || flash[i] == image[i]) {
                continue;
            }
            if (differences++ == 0) {
                std::printf("; first difference at 0x%05x: %02x, image %02x", i, flash[i], image[i]);
            }
        }
    }
    std::printf("; %d bytes of the selected blocks differ from the image\n", differences);
    return valid && differences == 0 ? 0 : 1;
}
}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "make" && argc == 3) {
        return Make(argv[2]);
    }
    if (command == "check" && argc == 7) {
        return Check(argv[2], argv[3], static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 0)),
                     static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 0)),
                     std::string(argv[6]) == "valid");
    }
    std::fprintf(stderr,
                 "usage: zel-vm-data make DIR\n"
                 "       zel-vm-data check FLASH IMAGE MASK FLAG_OFFSET valid|invalid\n");
    return 2;
}
