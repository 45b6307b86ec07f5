// The tool's run in process against a simulated bus, asserted on the reports
// that cross it: the order of the flash writes and the timing of retries.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>

#include "core/FirmwareTool.h"
#include "core/FlashTable.h"
#include "core/RefusingSimDevice.h"
#include "sim/ForeignDevice.h"
#include "sim/SimWorld.h"
#include "tool/TempDir.h"

namespace {

using zel::sim::ReportRecord;
using zel::test::TempDir;

constexpr uint8_t kFlashDownload = 0x87;
constexpr uint8_t kFlashProgram = 0x88;
constexpr uint8_t kSetFlashParam = 0x85;
constexpr uint8_t kFlashUpload = 0x89;
constexpr uint32_t kProbeLength = 2;
constexpr uint8_t kGotoNormalMode = 0x8A;
constexpr uint32_t kBlock = 4096;
constexpr uint32_t kFlagOffset = 0x3000;

const std::string kConfig =
    "[KnownIDs]\nNum=1\nID0=0xF0F0, 0x0F0F, 0x0001\n"
    "[DfuPatchInfos]\nNum=1\nInfo0=0xF0F0, 0x0F0F, 0x0001, 0, 0, 0\n"
    "[ChipsetInfo]\nControllerNum=3\nControllerName0=CTRL0\nControllerName1=CTRL1\nControllerName2=CTRL2\n"
    "HDCodecNum=1\nHDCodecName0=HD\nIISCodecNum=1\nIISCodecName0=IIS\n";

// A program directory for the run in process: configuration without a
// [Simulator] section (the test installs its own bus), flash table, boot
// file of the simulated boot-file device, and a flagged image of 5 blocks.
void PrepareDirectory(const TempDir& dir) {
    dir.Write("ZelDfuTool.ini", kConfig);
    std::string table = "Chip\nW25Q40, 0x00080000, 0x1000, 0x0100, EF, 40, 14, 0, 0, 9F\n";
    std::vector<uint8_t> bytes(table.begin(), table.end());
    zel::tool::CryptFlashTable(bytes.data(), bytes.size(), zel::tool::kDefaultFlashTablePassword);
    dir.Write("zel.dat", bytes);
    dir.Write("CTRL2.bin", zel::sim::MakeBootImage(2));
    std::vector<uint8_t> image(5 * kBlock, 0x5A);
    image[kFlagOffset] = image[kFlagOffset + 1] = 0xAA;
    dir.Write("fw.bin", image);
}

struct FlashWrite {
    uint8_t command;
    uint32_t address;
    uint32_t length;
    std::vector<uint8_t> firstData;  // data of the first data report
    bool operator==(const FlashWrite&) const = default;
};

std::ostream& operator<<(std::ostream& out, const FlashWrite& w) {
    out << std::hex << "{" << int(w.command) << " @" << w.address << " +" << w.length << " data";
    for (size_t i = 0; i < std::min<size_t>(w.firstData.size(), 4); ++i) out << " " << int(w.firstData[i]);
    return out << "}";
}

uint32_t Be32(const std::vector<uint8_t>& bytes, size_t at) {
    return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 | uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

std::vector<ReportRecord> Outputs(const zel::sim::SimReportLog& log) {
    std::vector<ReportRecord> outputs;
    for (const ReportRecord& r : log.Records())
        if (r.direction == zel::sim::ReportDirection::SetOutput) outputs.push_back(r);
    return outputs;
}

// Download and program headers with the start of their first data report;
// with `reads`, also the upload headers (but the probes of the searches, 2
// bytes at address 0), whose data are not looked at.
std::vector<FlashWrite> FlashWrites(const std::vector<ReportRecord>& outputs, bool reads = false) {
    std::vector<FlashWrite> writes;
    for (size_t i = 0; i < outputs.size(); ++i) {
        const std::vector<uint8_t>& r = outputs[i].bytes;
        if (reads && r[1] == kFlashUpload && (Be32(r, 2) != 0 || Be32(r, 6) != kProbeLength)) {
            writes.push_back({r[1], Be32(r, 2), Be32(r, 6), {}});
            continue;
        }
        if (r[1] != kFlashDownload && r[1] != kFlashProgram) continue;
        FlashWrite w{r[1], Be32(r, 2), Be32(r, 6), {}};
        if (i + 1 < outputs.size()) {
            const std::vector<uint8_t>& data = outputs[i + 1].bytes;
            w.firstData.assign(data.begin() + 2, data.begin() + 2 + std::min<size_t>(data[1], 32));
        }
        writes.push_back(w);
    }
    return writes;
}

TEST(ToolWireTest, FlagIsInvalidatedFirstAndWrittenLast) {
    TempDir dir;
    PrepareDirectory(dir);
    zel::sim::SimWorld world(zel::sim::SimDeviceKind::HidPatch);
    world.Install();
    std::ostringstream out;
    EXPECT_EQ(zel::tool::RunTool({L"-df", L"fw.bin"}, dir.WidePath(), out), 0);

    const std::vector<uint8_t> ff(2, 0xFF), aa(2, 0xAA), filler(32, 0x5A);
    std::vector<uint8_t> block3 = filler;
    block3[0] = block3[1] = 0xFF;  // the block carries the invalid flag
    const std::vector<FlashWrite> expected = {
        {kFlashDownload, kFlagOffset, 2, ff},
        {kFlashDownload, 0x0000, kBlock, filler},
        {kFlashDownload, 0x1000, kBlock, filler},
        {kFlashDownload, 0x2000, kBlock, filler},
        {kFlashDownload, 0x3000, kBlock, block3},
        {kFlashDownload, 0x4000, kBlock, filler},
        {kFlashProgram, kFlagOffset, 2, aa},
    };
    EXPECT_EQ(FlashWrites(Outputs(world.Log())), expected);
    EXPECT_TRUE(world.Device().HasValidFlag(kFlagOffset));
    EXPECT_EQ(world.Device().Mode(), zel::sim::SimDeviceMode::Normal);
}

// What a download sends beyond the plain sequence: the read-back before the
// flag is committed (adjoining blocks in one upload) and of the flag after
// it, and the flag's block read and written whole when the mask leaves it
// out, so that the rest of it keeps its content.
TEST(ToolWireTest, ReadBackAndAFlagBlockLeftOut) {
    const std::vector<uint8_t> ff(2, 0xFF), aa(2, 0xAA), filler(32, 0x5A);
    std::vector<uint8_t> old(0x8000);
    for (size_t i = 0; i < old.size(); ++i) old[i] = static_cast<uint8_t>(i * 7 + 1);
    std::vector<uint8_t> keptInvalid(old.begin() + kFlagOffset, old.begin() + kFlagOffset + 32);
    std::vector<uint8_t> keptValid = keptInvalid;
    keptInvalid[0] = keptInvalid[1] = 0xFF;
    keptValid[0] = keptValid[1] = 0xAA;
    std::vector<uint8_t> block3 = filler;
    block3[0] = block3[1] = 0xFF;
    struct Case {
        const char* what;
        std::vector<std::wstring> args;
        std::vector<FlashWrite> expected;
    };
    const Case cases[] = {
        {"verified",
         {L"-df", L"fw.bin", L"--verify"},
         {{kFlashDownload, kFlagOffset, 2, ff},
          {kFlashDownload, 0x0000, kBlock, filler},
          {kFlashDownload, 0x1000, kBlock, filler},
          {kFlashDownload, 0x2000, kBlock, filler},
          {kFlashDownload, 0x3000, kBlock, block3},
          {kFlashDownload, 0x4000, kBlock, filler},
          {kFlashUpload, 0x0000, 5 * kBlock, {}},
          {kFlashProgram, kFlagOffset, 2, aa},
          {kFlashUpload, kFlagOffset, 2, {}}}},
        {"flag block left out",
         {L"-m", L"fffffff7", L"-df", L"fw.bin"},
         {{kFlashUpload, kFlagOffset, kBlock, {}},
          {kFlashDownload, kFlagOffset, kBlock, keptInvalid},
          {kFlashDownload, 0x0000, kBlock, filler},
          {kFlashDownload, 0x1000, kBlock, filler},
          {kFlashDownload, 0x2000, kBlock, filler},
          {kFlashDownload, 0x4000, kBlock, filler},
          {kFlashProgram, kFlagOffset, kBlock, keptValid}}},
        {"flag block left out, verified",
         {L"-m", L"-9", L"-df", L"fw.bin", L"--verify"},
         {{kFlashUpload, kFlagOffset, kBlock, {}},
          {kFlashDownload, kFlagOffset, kBlock, keptInvalid},
          {kFlashDownload, 0x0000, kBlock, filler},
          {kFlashDownload, 0x1000, kBlock, filler},
          {kFlashDownload, 0x2000, kBlock, filler},
          {kFlashDownload, 0x4000, kBlock, filler},
          {kFlashUpload, 0x0000, 5 * kBlock, {}},
          {kFlashProgram, kFlagOffset, kBlock, keptValid},
          {kFlashUpload, kFlagOffset, 2, {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        PrepareDirectory(dir);
        zel::sim::SimWorld world(zel::sim::SimDeviceKind::HidPatch);
        world.Device().Flash().SetBytes(old);
        world.Install();
        std::ostringstream out;
        EXPECT_EQ(zel::tool::RunTool(c.args, dir.WidePath(), out), 0);
        EXPECT_EQ(FlashWrites(Outputs(world.Log()), true), c.expected);
        EXPECT_TRUE(world.Device().HasValidFlag(kFlagOffset));
        if (c.args[1] == L"fffffff7" || c.args[1] == L"-9") {
            std::vector<uint8_t> keptBlock(old.begin() + kFlagOffset, old.begin() + kFlagOffset + kBlock);
            keptBlock[0] = keptBlock[1] = 0xAA;
            EXPECT_EQ(world.Device().Flash().Read(kFlagOffset, kBlock), keptBlock);
        }
    }
}

// With skipping, the selected blocks are read first (adjoining ones in one
// upload) and only those that differ are written. Whenever anything is
// written the flag is invalidated first and committed last, and the flag's
// block goes with the writes: invalidating the flag erases its sector. The
// read-back checks only what was written. With the flag's block left out of
// the mask, the flag is read on its own and the block kept whole as before.
// A device that holds the image under a valid flag gets no write at all.
TEST(ToolWireTest, SkippingWritesOnlyTheBlocksThatDiffer) {
    const std::vector<uint8_t> ff(2, 0xFF), aa(2, 0xAA), filler(32, 0x5A);
    std::vector<uint8_t> block3 = filler;
    block3[0] = block3[1] = 0xFF;
    std::vector<uint8_t> image(5 * kBlock, 0x5A);
    image[kFlagOffset] = image[kFlagOffset + 1] = 0xAA;
    // Where the mask leaves out the flag's block, the device keeps its own
    // bytes there (a serial number, say) under the flag.
    std::vector<uint8_t> serial = image;
    for (uint32_t i = 2; i < kBlock; ++i) serial[kFlagOffset + i] = static_cast<uint8_t>(i * 7 + 1);
    std::vector<uint8_t> keptInvalid(serial.begin() + kFlagOffset, serial.begin() + kFlagOffset + 32);
    keptInvalid[0] = keptInvalid[1] = 0xFF;
    std::vector<uint8_t> keptValid(serial.begin() + kFlagOffset, serial.begin() + kFlagOffset + 32);
    auto changed = [](std::vector<uint8_t> flash, uint32_t at, uint8_t value) {
        flash[at] = value;
        return flash;
    };
    const std::vector<std::wstring> skip = {L"-df", L"fw.bin", L"--skip-unchanged"};
    const std::vector<std::wstring> skipLeavingOutFlagBlock = {L"-m", L"fffffff7", L"-df", L"fw.bin",
                                                               L"--skip-unchanged"};
    const FlashWrite compareAll = {kFlashUpload, 0, 5 * kBlock, {}};
    const std::vector<FlashWrite> compareAroundFlagBlock = {{kFlashUpload, 0, 3 * kBlock, {}},
                                                            {kFlashUpload, 0x4000, kBlock, {}},
                                                            {kFlashUpload, kFlagOffset, 2, {}}};
    const std::vector<FlashWrite> flagBlockAlone = {compareAll,
                                                    {kFlashDownload, kFlagOffset, 2, ff},
                                                    {kFlashDownload, 0x3000, kBlock, block3},
                                                    {kFlashProgram, kFlagOffset, 2, aa}};
    auto then = [](std::vector<FlashWrite> first, const std::vector<FlashWrite>& rest) {
        first.insert(first.end(), rest.begin(), rest.end());
        return first;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> flash;
        std::vector<std::wstring> args;
        std::vector<FlashWrite> expected;
        const std::vector<uint8_t>& after;
    };
    const Case cases[] = {
        {"up to date: nothing written", image, skip, {compareAll}, image},
        {"block 1 differs: it and the flag's block",
         changed(image, 0x1000 + 100, 0x00),
         skip,
         {compareAll,
          {kFlashDownload, kFlagOffset, 2, ff},
          {kFlashDownload, 0x1000, kBlock, filler},
          {kFlashDownload, 0x3000, kBlock, block3},
          {kFlashProgram, kFlagOffset, 2, aa}},
         image},
        {"the flag's block differs: it alone",
         changed(image, kFlagOffset + 100, 0x00),
         skip,
         flagBlockAlone,
         image},
        {"blocks whole but the flag invalid: the flag's block",
         changed(image, kFlagOffset, 0xFF),
         skip,
         flagBlockAlone,
         image},
        {"verified: only the written blocks read back",
         changed(image, 0x1000 + 100, 0x00),
         {L"-df", L"fw.bin", L"--skip-unchanged", L"--verify"},
         {compareAll,
          {kFlashDownload, kFlagOffset, 2, ff},
          {kFlashDownload, 0x1000, kBlock, filler},
          {kFlashDownload, 0x3000, kBlock, block3},
          {kFlashUpload, 0x1000, kBlock, {}},
          {kFlashUpload, 0x3000, kBlock, {}},
          {kFlashProgram, kFlagOffset, 2, aa},
          {kFlashUpload, kFlagOffset, 2, {}}},
         image},
        {"flag's block left out, up to date", serial, skipLeavingOutFlagBlock, compareAroundFlagBlock, serial},
        {"flag's block left out, block 1 differs",
         changed(serial, 0x1000 + 100, 0x00),
         skipLeavingOutFlagBlock,
         then(compareAroundFlagBlock,
              {{kFlashUpload, kFlagOffset, kBlock, {}},
               {kFlashDownload, kFlagOffset, kBlock, keptInvalid},
               {kFlashDownload, 0x1000, kBlock, filler},
               {kFlashProgram, kFlagOffset, kBlock, keptValid}}),
         serial},
        {"flag's block left out, its flag invalid",
         changed(serial, kFlagOffset, 0xFF),
         skipLeavingOutFlagBlock,
         then(compareAroundFlagBlock,
              {{kFlashUpload, kFlagOffset, kBlock, {}},
               {kFlashDownload, kFlagOffset, kBlock, keptInvalid},
               {kFlashProgram, kFlagOffset, kBlock, keptValid}}),
         serial},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        PrepareDirectory(dir);
        zel::sim::SimWorld world(zel::sim::SimDeviceKind::HidPatch);
        world.Device().Flash().SetBytes(c.flash);
        world.Install();
        std::ostringstream out;
        EXPECT_EQ(zel::tool::RunTool(c.args, dir.WidePath(), out), 0);
        EXPECT_EQ(FlashWrites(Outputs(world.Log()), true), c.expected);
        EXPECT_EQ(world.Device().Flash().Read(0, 5 * kBlock), c.after);
        EXPECT_EQ(world.Device().Mode(), zel::sim::SimDeviceMode::Normal);
    }
}

// A report in the second block of the first try of a clean download by a
// device of this config: where a cut leaves a half-written image.
int ReportInTheSecondBlock(const zel::sim::ZelSimDeviceConfig& config, const TempDir& dir) {
    zel::sim::SimWorld clean(config);
    clean.Install();
    std::ostringstream out;
    if (zel::tool::RunTool({L"-df", L"fw.bin"}, dir.WidePath(), out) != 0) return 0;
    std::vector<ReportRecord> records = clean.Log().Records();
    int headers = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        const std::vector<uint8_t>& r = records[i].bytes;
        if (records[i].direction == zel::sim::ReportDirection::SetOutput && r[1] == kFlashDownload && ++headers == 3)
            return static_cast<int>(i) + 1 + 40;
    }
    return 0;
}

// The codes of the commands the device got after the report that failed.
std::vector<uint8_t> CommandsAfterTheCut(const zel::sim::SimReportLog& log) {
    std::vector<uint8_t> codes;
    bool cut = false;
    for (const ReportRecord& r : log.Records()) {
        if (!cut) {
            cut = !r.ok;
            continue;
        }
        if (r.direction == zel::sim::ReportDirection::SetOutput) codes.push_back(r.bytes[1]);
    }
    return codes;
}

// A try cut short by a power loss after which the device comes back in
// normal mode, its firmware answering zeros to what it does not know: the
// next try comes only after the device was taken into DFU mode again the way
// it first went (the boot file), and nothing is sent to the normal-mode
// firmware but the probe and the way in.
TEST(ToolWireTest, DeviceBackInNormalModeIsTakenIntoDfuModeAgain) {
    TempDir dir;
    PrepareDirectory(dir);
    zel::sim::ZelSimDeviceConfig config = zel::sim::MakeDeviceConfig(zel::sim::SimDeviceKind::HidPatch);
    config.zeroFillsUnknownCommands = true;
    config.comesBackInNormalMode = true;
    const int cutAt = ReportInTheSecondBlock(config, dir);
    ASSERT_GT(cutAt, 0);
    zel::sim::SimWorld world(config);
    world.Install();
    world.Device().DropOffAtReport(cutAt, 1000);
    std::ostringstream out;
    EXPECT_EQ(zel::tool::RunTool({L"-df", L"fw.bin"}, dir.WidePath(), out), 0);

    std::vector<ReportRecord> outputs = Outputs(world.Log());
    // The reports the normal-mode firmware got after the cut, by command
    // code: everything up to the probe of the device back in DFU mode.
    std::vector<uint8_t> toNormalFirmware;
    bool cut = false, backInDfu = false;
    for (const ReportRecord& r : world.Log().Records()) {
        if (!cut) {
            cut = !r.ok;
            continue;
        }
        if (r.direction != zel::sim::ReportDirection::SetOutput) continue;
        backInDfu = backInDfu || r.bytes[1] == kFlashUpload;
        if (!backInDfu) toNormalFirmware.push_back(r.bytes[1]);
    }
    ASSERT_TRUE(cut);
    ASSERT_FALSE(toNormalFirmware.empty());
    // The probe (0x03), then the HID patch: support word, 0x82, 0x83 chunks,
    // the register read-back of the first 16 bytes, and the empty 0x83.
    EXPECT_EQ(toNormalFirmware.front(), 0x03);
    for (uint8_t code : toNormalFirmware)
        EXPECT_TRUE(code == 0x03 || code == 0x06 || code == 0x82 || code == 0x83 || code == 0x01) << int(code);
    std::vector<FlashWrite> writes = FlashWrites(outputs);
    EXPECT_EQ(std::count_if(writes.begin(), writes.end(),
                            [](const FlashWrite& w) { return w.command == kFlashProgram; }),
              1);
    EXPECT_TRUE(world.Device().HasValidFlag(kFlagOffset));
    EXPECT_EQ(world.Device().Mode(), zel::sim::SimDeviceMode::Normal);
}

// The same cut, but another unit is back on the port, in normal mode, with
// another serial number: the search's probe is all it gets. It is neither
// taken into DFU mode nor written, and the download fails with the flag of
// the half-written image left invalid.
TEST(ToolWireTest, AnotherUnitBackOnThePortGetsNothingButTheProbe) {
    TempDir dir;
    PrepareDirectory(dir);
    zel::sim::ZelSimDeviceConfig config = zel::sim::MakeDeviceConfig(zel::sim::SimDeviceKind::HidPatch);
    const int cutAt = ReportInTheSecondBlock(config, dir);
    ASSERT_GT(cutAt, 0);
    config.otherUnitAfterDropOff = zel::sim::UnitIdentity{config.vendorId, config.productId, L"OTHER-9"};
    zel::sim::SimWorld world(config);
    world.Install();
    world.Device().DropOffAtReport(cutAt, 1000);
    std::ostringstream out, err;
    EXPECT_EQ(zel::tool::RunTool({L"-df", L"fw.bin"}, dir.WidePath(), out, err), -5);

    constexpr uint8_t kGetSubVersion = 0x03;
    EXPECT_EQ(CommandsAfterTheCut(world.Log()), std::vector<uint8_t>{kGetSubVersion});
    EXPECT_FALSE(world.Device().HasValidFlag(kFlagOffset));
    EXPECT_EQ(world.Device().Mode(), zel::sim::SimDeviceMode::Normal);
    EXPECT_NE(err.str().find("another device is on the port: it shows 1209:0002, serial OTHER-9"), std::string::npos)
        << err.str();
}

// The report (counted as DropOffAtReport counts them) `plus` reports after
// the first output report of a clean run of `args` that `is` picks.
int ReportAfter(const zel::sim::ZelSimDeviceConfig& config, const TempDir& dir, const std::vector<std::wstring>& args,
                const std::function<bool(const std::vector<uint8_t>&)>& is, int plus) {
    zel::sim::SimWorld clean(config);
    clean.Install();
    std::ostringstream out;
    if (zel::tool::RunTool(args, dir.WidePath(), out) != 0) return 0;
    const std::vector<ReportRecord> records = clean.Log().Records();
    for (size_t i = 0; i < records.size(); ++i) {
        if (records[i].direction == zel::sim::ReportDirection::SetOutput && is(records[i].bytes))
            return static_cast<int>(i) + 1 + plus;
    }
    return 0;
}

// A device that leaves in the middle of a command and is back in DFU mode
// only once the procedure is ending (its searches for the device gave up, or
// it left while the flash was being configured) is still asked back into
// normal mode: the last search looks for it in either mode, so it gets the
// probe of DFU mode and the switch. A search for the normal-mode device alone
// passed over it and left it in DFU mode.
TEST(ToolWireTest, DeviceBackInDfuModeAsTheProcedureEndsIsAskedBackToNormalMode) {
    constexpr uint8_t kFlashAccess = 0x84;
    constexpr uint32_t kUploadLength = 0x10000;
    constexpr uint32_t kAfterTheSearch = 400'000;
    struct Case {
        const char* what;
        std::vector<std::wstring> args;
        std::function<bool(const std::vector<uint8_t>&)> cutAt;
        int plus;
        uint32_t awayMs;
        int code;
    };
    const Case cases[] = {
        {"download cut in a block, back after the search for it",
         {L"-df", L"fw.bin"},
         [](const std::vector<uint8_t>& r) { return r[1] == kFlashDownload && Be32(r, 2) == kBlock; }, 20,
         kAfterTheSearch, -5},
        {"cut while the flash is configured on the way in",
         {L"-df", L"fw.bin"},
         [](const std::vector<uint8_t>& r) { return r[1] == kFlashAccess; }, 0, 5000, -5},
        {"upload cut, back after the search for it",
         {L"-uf", L"up.bin"},
         [](const std::vector<uint8_t>& r) { return r[1] == kFlashUpload && Be32(r, 6) == kUploadLength; }, 40,
         kAfterTheSearch, -7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        PrepareDirectory(dir);
        const zel::sim::ZelSimDeviceConfig config = zel::sim::MakeDeviceConfig(zel::sim::SimDeviceKind::HidPatch);
        const int cutAt = ReportAfter(config, dir, c.args, c.cutAt, c.plus);
        ASSERT_GT(cutAt, 0);
        zel::sim::SimWorld world(config);
        const std::vector<uint8_t> flag = world.Device().Flash().Read(kFlagOffset, 2);
        world.Install();
        world.Device().DropOffAtReport(cutAt, c.awayMs);
        std::ostringstream out;
        EXPECT_EQ(zel::tool::RunTool(c.args, dir.WidePath(), out), c.code);

        const std::vector<uint8_t> after = CommandsAfterTheCut(world.Log());
        const std::vector<uint8_t> first(after.begin(), after.begin() + std::min<std::ptrdiff_t>(2, after.size()));
        EXPECT_EQ(first, (std::vector<uint8_t>{kFlashUpload, kGotoNormalMode}));
        EXPECT_EQ(world.Device().Mode(), zel::sim::SimDeviceMode::Normal);
        if (c.args[0] == L"-df" && c.plus > 0) {
            EXPECT_FALSE(world.Device().HasValidFlag(kFlagOffset));
        }
        if (c.plus == 0) {
            EXPECT_EQ(world.Device().Flash().Read(kFlagOffset, 2), flag);
        }
    }
}

// Restores the library's own platform when a test ends.
struct InstalledPlatform {
    explicit InstalledPlatform(zel::platform::Platform& platform) { zel::platform::SetCurrent(&platform); }
    ~InstalledPlatform() { zel::platform::SetCurrent(nullptr); }
};

TEST(ToolWireTest, DownloadFailingEveryTimeTriesTenTimesWithGrowingPauses) {
    TempDir dir;
    PrepareDirectory(dir);
    zel::sim::SimClock clock;
    zel::sim::SimBus bus(clock);
    zel::sim::SimPlatform platform(bus);
    zel::sim::NodeId hub = bus.PlugHub(bus.AddRootHub(4), 1, 4);
    zel::tool::RefusingSimDevice device(bus, hub, 3, zel::sim::MakeDeviceConfig(zel::sim::SimDeviceKind::HidPatch));
    InstalledPlatform installed(platform);

    std::ostringstream out;
    EXPECT_EQ(zel::tool::RunTool({L"-df", L"fw.bin"}, dir.WidePath(), out), -5);

    // Each try starts with a download header; each failed one is followed by
    // a pause, a search for the device and a new flash configuration. The
    // tenth failure, too, gets its pause and search before the device is
    // sent back to normal mode.
    std::vector<ReportRecord> outputs = Outputs(bus.Log());
    std::vector<uint64_t> marks;
    int configurationsAfterTries = 0;
    for (const ReportRecord& r : outputs) {
        if (r.bytes[1] == kFlashDownload) marks.push_back(r.timeUs);
        if (r.bytes[1] == kSetFlashParam && !marks.empty()) ++configurationsAfterTries;
    }
    ASSERT_EQ(marks.size(), 10u);
    EXPECT_EQ(configurationsAfterTries, 10);
    auto backToNormal = std::find_if(outputs.rbegin(), outputs.rend(),
                                     [](const ReportRecord& r) { return r.bytes[1] == kGotoNormalMode; });
    ASSERT_NE(backToNormal, outputs.rend());
    ASSERT_GT(backToNormal->timeUs, marks.back());
    marks.push_back(backToNormal->timeUs);
    // Tries and searches take the same time each; only the pause grows.
    uint64_t firstGap = marks[1] - marks[0];
    EXPECT_LT(firstGap, 5000'000u);
    for (size_t k = 1; k < 10; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(marks[k + 1] - marks[k], firstGap + k * 5000'000u);
    }
    EXPECT_EQ(device.Mode(), zel::sim::SimDeviceMode::Normal);
}

// Devices of other makes attached before ours, each of which would claim
// both ways into DFU mode if asked: the tool updates ours, and the others
// are never opened and never get a report.
TEST(ToolWireTest, DevicesOfOtherMakesAttachedFirstAreLeftAlone) {
    TempDir dir;
    PrepareDirectory(dir);
    zel::sim::SimClock clock;
    zel::sim::SimBus bus(clock);
    zel::sim::SimPlatform platform(bus);
    const zel::sim::NodeId root = bus.AddRootHub(4);
    const zel::sim::NodeId hub = bus.PlugHub(root, 1, 4);
    using zel::sim::ForeignKind;
    const struct {
        zel::sim::NodeId hub;
        int port;
        ForeignKind kind;
    } foreignPlugs[] = {{hub, 1, ForeignKind::KeyboardReceiver}, {hub, 2, ForeignKind::SecurityKey},
                        {root, 2, ForeignKind::Mouse},           {root, 3, ForeignKind::VendorPageNumbered},
                        {root, 4, ForeignKind::VendorPageShort}};
    zel::sim::ForeignDevice foreign[std::size(foreignPlugs)];
    std::set<std::wstring> foreignPaths;
    for (size_t i = 0; i < std::size(foreignPlugs); ++i) {
        const auto& plug = foreignPlugs[i];
        const zel::sim::NodeId node = bus.Plug(plug.hub, plug.port, zel::sim::ForeignShape(plug.kind), &foreign[i]);
        ASSERT_NE(node, 0u);
        for (const std::wstring& path : bus.PathsOfDevice(node)) foreignPaths.insert(path);
    }
    zel::sim::ZelSimDevice ours(bus, hub, 3, zel::sim::MakeDeviceConfig(zel::sim::SimDeviceKind::HidPatch));
    InstalledPlatform installed(platform);

    std::ostringstream out;
    EXPECT_EQ(zel::tool::RunTool({L"-df", L"fw.bin"}, dir.WidePath(), out), 0);

    EXPECT_TRUE(ours.HasValidFlag(kFlagOffset));
    EXPECT_EQ(ours.Mode(), zel::sim::SimDeviceMode::Normal);
    for (size_t i = 0; i < std::size(foreignPlugs); ++i) {
        EXPECT_EQ(foreign[i].ReportsReceived(), 0u) << zel::sim::ToString(foreignPlugs[i].kind);
    }
    ASSERT_FALSE(bus.OpenedPaths().empty());
    for (const std::wstring& path : bus.OpenedPaths()) {
        EXPECT_EQ(foreignPaths.count(path), 0u) << zel::platform::ToUtf8(path);
    }
    for (const auto& plug : foreignPlugs) bus.Unplug(plug.hub, plug.port);
}

}  // namespace
