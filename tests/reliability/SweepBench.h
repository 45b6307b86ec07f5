// The stage of the crash-consistency sweeps: a program directory for the
// tool run in process (configuration, flash table, boot files), two flagged
// images of 64 KiB, and a fresh simulated world per run whose flash holds
// the older image.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/FirmwareTool.h"
#include "core/FlashTable.h"
#include "sim/BootImage.h"
#include "sim/SimWorld.h"
#include "tool/TempDir.h"

namespace zel::test {

inline constexpr uint32_t kSweepImageSize = 64 * 1024;
inline constexpr uint32_t kSweepFlagOffset = 0x3000;
inline constexpr uint8_t kSweepFlagByte = 0xAA;
inline constexpr size_t kSweepControllerCount = 4;

inline const std::string kSweepConfig =
    "[KnownIDs]\nNum=1\nID0=0xF0F0, 0x0F0F, 0x0001\n"
    "[DfuPatchInfos]\nNum=1\nInfo0=0xF0F0, 0x0F0F, 0x0001, 0, 0, 0\n"
    "[ChipsetInfo]\nControllerNum=4\n"
    "ControllerName0=CTRL0\nControllerName1=CTRL1\nControllerName2=CTRL2\nControllerName3=CTRL3\n"
    "HDCodecNum=1\nHDCodecName0=HD\nIISCodecNum=1\nIISCodecName0=IIS\n";

inline const std::string kSweepFlashTable = "Chip\nW25Q40, 0x00080000, 0x1000, 0x0100, EF, 40, 14, 0, 0, 9F\n";

// A flagged image of pseudo-random bytes. It holds no 0xFF at all, so no
// 64-byte chunk of an upload ends in the eight 0xFF bytes that stop reading
// early, and every block differs from the same block of an image made from
// another seed.
inline std::vector<uint8_t> MakeSweepImage(uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> image(kSweepImageSize);
    for (uint8_t& byte : image) byte = static_cast<uint8_t>(random() % 0xFF);
    image[kSweepFlagOffset] = image[kSweepFlagOffset + 1] = kSweepFlagByte;
    return image;
}

// How the device loses power in a run: gone for the rest of the run, or a
// short break after which it comes back (in the mode it had, unless its
// quirks say otherwise).
struct PowerLoss {
    std::optional<uint32_t> comeBackMs;
};

// Ways in which a device differs from the well-behaved one.
struct DeviceQuirks {
    // Its normal-mode firmware answers a command it does not know with zeros.
    bool zeroFillsUnknownCommands = false;
    // It comes back in normal mode when power returns, whatever its flag.
    bool comesBackInNormalMode = false;
    // Flash from..to keeps its content and acknowledges writes.
    uint32_t writeProtectedFrom = 0;
    uint32_t writeProtectedTo = 0;
    // After a mode command it stays on the bus this long, answering nothing,
    // before it leaves.
    uint32_t leaveAfterMs = 0;
};

// Blocks of the 64 KiB images, one bit each.
inline constexpr uint32_t kEverySweepBlock = 0xFFFF;

class SweepBench {
public:
    static constexpr char kNewImage[] = "new.bin";
    static constexpr char kUploadFile[] = "uploaded.bin";

    // The new image differs from the old one in `changedBlocks` and holds
    // the old one's bytes in the others.
    explicit SweepBench(sim::SimDeviceKind kind, DeviceQuirks quirks = {}, uint32_t changedBlocks = kEverySweepBlock)
        : kind_(kind), quirks_(quirks) {
        for (uint32_t block = 0; block * sim::kFlashSectorSize < kSweepImageSize; ++block) {
            if ((changedBlocks >> block) & 1) continue;
            const auto at = static_cast<std::ptrdiff_t>(block * sim::kFlashSectorSize);
            std::copy(oldImage_.begin() + at, oldImage_.begin() + at + sim::kFlashSectorSize, newImage_.begin() + at);
        }
        dir_.Write("ZelDfuTool.ini", kSweepConfig);
        std::vector<uint8_t> table(kSweepFlashTable.begin(), kSweepFlashTable.end());
        tool::CryptFlashTable(table.data(), table.size(), tool::kDefaultFlashTablePassword);
        dir_.Write("zel.dat", table);
        for (size_t family = 0; family < kSweepControllerCount; ++family)
            dir_.Write("CTRL" + std::to_string(family) + ".bin", sim::MakeBootImage(static_cast<uint8_t>(family)));
        dir_.Write(kNewImage, newImage_);
    }

    const std::vector<uint8_t>& OldImage() const { return oldImage_; }
    const std::vector<uint8_t>& NewImage() const { return newImage_; }
    const TempDir& Dir() const { return dir_; }

    // A world with the device of this bench, its firmware starting only on a
    // valid flag, and the older image in its flash. Installed as the
    // library's platform until it is destroyed.
    std::unique_ptr<sim::SimWorld> MakeWorld(bool writeProtected = true) const {
        sim::ZelSimDeviceConfig config = sim::MakeDeviceConfig(kind_);
        config.flash.bootFlagOffset = kSweepFlagOffset;
        config.zeroFillsUnknownCommands = quirks_.zeroFillsUnknownCommands;
        config.comesBackInNormalMode = quirks_.comesBackInNormalMode;
        config.switching.leaveAfterMs = quirks_.leaveAfterMs;
        if (writeProtected) {
            config.flash.writeProtectedFrom = quirks_.writeProtectedFrom;
            config.flash.writeProtectedTo = quirks_.writeProtectedTo;
        }
        auto world = std::make_unique<sim::SimWorld>(config);
        world->Device().Flash().SetBytes(oldImage_);
        world->Install();
        return world;
    }

    // The download, with read-back verification, a block mask ("-m") and
    // skipping of unchanged blocks when they are given.
    int Download(bool verify = false, const wchar_t* mask = nullptr, bool skipUnchanged = false) const {
        std::vector<std::wstring> args = {L"-df", Wide(kNewImage)};
        if (verify) args.push_back(L"--verify");
        if (mask != nullptr) args.insert(args.end(), {L"-m", mask});
        if (skipUnchanged) args.push_back(L"--skip-unchanged");
        return Run(args);
    }
    // A device found in DFU mode has no chipset type to choose its boot file
    // by: the user names one.
    int DownloadNamingBootFile(const std::string& bootFile, bool skipUnchanged = false) const {
        std::vector<std::wstring> args = {L"-df", Wide(kNewImage), L"-b", Wide(bootFile)};
        if (skipUnchanged) args.push_back(L"--skip-unchanged");
        return Run(args);
    }
    // The file of an earlier upload goes first, so that only this run's can
    // be found afterwards.
    int Upload() const {
        std::filesystem::remove(dir_.File(kUploadFile));
        return Run({L"-uf", Wide(kUploadFile)});
    }
    std::vector<uint8_t> Uploaded() const { return dir_.Read(kUploadFile); }

private:
    static std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

    int Run(const std::vector<std::wstring>& args) const {
        std::ostringstream out;
        return tool::RunTool(args, dir_.WidePath(), out);
    }

    sim::SimDeviceKind kind_;
    DeviceQuirks quirks_;
    TempDir dir_;
    std::vector<uint8_t> oldImage_ = MakeSweepImage(1);
    std::vector<uint8_t> newImage_ = MakeSweepImage(2);
};

// Which report boundaries a sweep cuts at: all of them when ZEL_SWEEP_FULL
// is set, otherwise the first and last `edge` reports (identification, mode
// switches, flag invalidation, the flag's commit) and every `stride`-th one
// in between. A block takes 257 reports (header, then 128 chunks and their
// answers), a prime, so any shorter stride moves the cut through both
// directions and every chunk position from one block to the next.
struct CutPlan {
    int total = 0;
    int stride = 1;
    int edge = 0;

    static CutPlan For(int total, int stride, int edge) {
        const char* full = std::getenv("ZEL_SWEEP_FULL");
        if (full != nullptr && *full != '\0' && *full != '0') return {total, 1, 0};
        return {total, stride, edge};
    }
    bool Cuts(int n) const { return stride <= 1 || n <= edge || n > total - edge || n % stride == 0; }
    bool Full() const { return stride <= 1; }
};

}  // namespace zel::test
