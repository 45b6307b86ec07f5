// The built ZelFwTool run as a user runs it, against a simulated device
// described in its configuration: its output, its exit code and what ends up
// in the device's flash.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>

#include "tool/FlashImages.h"
#include "tool/HeldLock.h"
#include "tool/ToolDir.h"

namespace {

using zel::test::ExpectedFlash;
using zel::test::FirstDifference;
using zel::test::Image;
using zel::test::InitialFlash;
using zel::test::kFlashFile;
using zel::test::kFlashTableText;
using zel::test::ProcessResult;
using zel::test::ToolDir;
using zel::test::WithoutBanner;

constexpr uint32_t kBlock = 4096;
constexpr uint32_t kMaskedSize = 32 * kBlock;
constexpr uint32_t kFlagOffset = 0x3000;

const std::string kUsage =
    "Usage: ZelFwTool [options] ...\n"
    "  -h Print this help message\n"
    "  -df Filename Download specified firmware BIN file to device\n"
    "  -uf Filename Upload firmware to specified BIN file\n"
    "For example:\n"
    "  ZelFwTool -df Firmware_ToBeDownloaded.bin\n"
    "  ZelFwTool -uf Firmware_ToBeUploaded.bin\n";
const std::string kDownloadOk = "start downloading ...\ndownload firmware succeeded!\n";
const std::string kDownloadFailed = "start downloading ...\ndownload firmware failed!\n";
const std::string kUploadOk = "start uploading ...\nupload firmware succeeded!\n";
const std::string kUploadFailed = "start uploading ...\nupload firmware failed!\n";
const std::string kInvalidConfig = "Invalid INI file setting!";

class ToolProcessTest : public testing::Test {
protected:
    void SetUp() override {
        tool_.WriteConfig("Kind=HidPatch\n");
        ASSERT_EQ(tool_.WriteFlashTable(kFlashTableText).code, 0);
        tool_.Dir().Write(kFlashFile, InitialFlash());
        tool_.Dir().Write("fw.bin", Image(kMaskedSize));
    }
    std::vector<uint8_t> Flash() const { return tool_.Dir().Read(kFlashFile); }

    ToolDir tool_;
};

// Every exit code, reached from the command line and the files beside the tool.
TEST_F(ToolProcessTest, ExitCodesAndMessages) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string out;
        int code = 0;
        std::string simulator = "Kind=HidPatch\n";
        std::optional<std::string> wholeConfig = std::nullopt;
        std::vector<std::string> removeFiles = {};
        bool flashChanged = false;
    };
    const Case cases[] = {
        {.what = "no arguments", .args = {}, .out = kUsage},
        {.what = "help", .args = {"-h"}, .out = kUsage},
        {.what = "nothing to do", .args = {"-x", "-g", "10"}, .out = ""},
        {.what = "download", .args = {"-df", "fw.bin"}, .out = kDownloadOk, .flashChanged = true},
        {.what = "help, then the download still runs", .args = {"-h", "-DF", "fw.bin"}, .out = kUsage + kDownloadOk,
         .flashChanged = true},
        {.what = "upload", .args = {"-uf", "out.bin"}, .out = kUploadOk},
        {.what = "mask 0 is ignored for an upload", .args = {"-m", "0", "-uf", "out.bin"}, .out = kUploadOk},
        {.what = "simulated device of an unknown kind", .args = {"-df", "fw.bin"},
         .out = "<no banner>Fatal Error: MFC initialization failed\n", .code = 1, .simulator = "Kind=Toaster\n"},
        {.what = "option value missing", .args = {"-df"}, .out = "Bad parameters!\n", .code = -1},
        {.what = "option value missing after a good one", .args = {"-uf", "out.bin", "-m"},
         .out = "Bad parameters!\n", .code = -1},
        {.what = "download with mask 0", .args = {"-m", "0", "-df", "fw.bin"}, .out = "Bad parameters!\n", .code = -1},
        {.what = "image missing", .args = {"-df", "missing.bin"}, .out = "Open image file failed!\n", .code = -2},
        {.what = "image name empty: the program directory", .args = {"-df", ""},
         .out = "Open image file failed!\n", .code = -2},
        {.what = "image looked for in the current directory", .args = {"-df", "./fw.bin"},
         .out = "Open image file failed!\n", .code = -2},
        {.what = "boot file missing", .args = {"-df", "fw.bin"}, .out = "Open boot file failed!\n", .code = -2,
         .removeFiles = {"CTRL2.bin"}},
        {.what = "boot file missing for an upload too", .args = {"-uf", "out.bin"}, .out = "Open boot file failed!\n",
         .code = -2, .simulator = "Kind=BootLoader\n", .removeFiles = {"CTRL3.bin"}},
        {.what = "boot file named with -b", .args = {"-b", "CTRL2.bin", "-df", "fw.bin"}, .out = kDownloadOk,
         .removeFiles = {"CTRL0.bin", "CTRL1.bin", "CTRL3.bin"}, .flashChanged = true},
        {.what = "device in DFU mode: no boot file for its chip", .args = {"-df", "fw.bin"},
         .out = "Open boot file failed!\n", .code = -2, .simulator = "Kind=DfuMode\n"},
        {.what = "device in DFU mode with -b", .args = {"-b", "none.bin", "-df", "fw.bin"}, .out = kDownloadOk,
         .simulator = "Kind=DfuMode\n", .flashChanged = true},
        {.what = "configuration incomplete", .args = {"-df", "fw.bin"}, .out = kInvalidConfig, .code = -3,
         .wholeConfig = "[Simulator]\nKind=HidPatch\nFlashFile=sim-flash.bin\n"},
        {.what = "no device with HID DFU", .args = {"-df", "fw.bin"}, .out = "Device enumeration failed!\n",
         .code = -4, .simulator = "Kind=HidPatch\nDfuSupport=0\n"},
        {.what = "download refused by the device", .args = {"-df", "fw.bin"}, .out = kDownloadFailed, .code = -5,
         .simulator = "Kind=HidPatch\nFailDownloads=1\n"},
        {.what = "upload to a file that cannot be made", .args = {"-uf", "/nonexistent-dir/out.bin"},
         .out = kUploadFailed, .code = -7},
        {.what = "upload to a file that cannot be written", .args = {"-uf", "/dev/full"}, .out = kUploadFailed,
         .code = -7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ToolDir tool;
        if (c.wholeConfig)
            tool.WriteRawConfig(*c.wholeConfig);
        else
            tool.WriteConfig(c.simulator);
        ASSERT_EQ(tool.WriteFlashTable(kFlashTableText).code, 0);
        tool.Dir().Write(kFlashFile, InitialFlash());
        tool.Dir().Write("fw.bin", Image(kMaskedSize));
        for (const std::string& name : c.removeFiles) std::filesystem::remove(tool.Dir().File(name));
        ProcessResult result = tool.Run(c.args);
        EXPECT_EQ(WithoutBanner(result.out), c.out);
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(tool.Dir().Read(kFlashFile) != InitialFlash(), c.flashChanged);
    }
}

// The last of "-df" and "-uf" names the file; a "-df" anywhere makes it a download.
TEST_F(ToolProcessTest, DownloadWinsAndTakesTheLastName) {
    tool_.Dir().Write("b.bin", Image(2 * kBlock, std::nullopt));
    ProcessResult result = tool_.Run({"-df", "a.bin", "-uf", "b.bin"});
    EXPECT_EQ(WithoutBanner(result.out), kDownloadOk);
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(FirstDifference(Flash(), ExpectedFlash(InitialFlash(), Image(2 * kBlock, std::nullopt), ~0u, 0)), "same");
}

// Which blocks a download writes, by device, configuration and options.
TEST_F(ToolProcessTest, BlockMasksAndTheFlag) {
    const std::string chip = "CHIP_0200_SUBV_00010200=";  // the HidPatch device's settings
    struct Case {
        const char* what;
        std::string simulator;
        std::string sections;
        std::vector<std::string> options;
        std::vector<uint8_t> image;
        uint32_t expectedMask;
        uint32_t flagOffset = kFlagOffset;
    };
    const Case cases[] = {
        {"boot loader device: block 0 left out", "Kind=BootLoader\n", "", {}, Image(kMaskedSize), 0xFFFFFFFE},
        {"boot-file device: every block", "Kind=HidPatch\n", "", {}, Image(kMaskedSize), 0xFFFFFFFF},
        {"serial number at 0x1000 (device): block 1 left out", "Kind=HidPatch\nSerialNumberAddr=0x1000\n", "", {},
         Image(kMaskedSize), ~(1u << 1)},
        {"serial number at 0x2000 (configured): block 2 left out", "Kind=HidPatch\nSerialNumberAddr=0x1000\n",
         "[SerialNumberAddr]\n" + chip + "0x2000\n", {}, Image(kMaskedSize), ~(1u << 2)},
        {"serial number at 0x3000: block 3 left out, only its flag written", "Kind=HidPatch\n",
         "[SerialNumberAddr]\n" + chip + "0x3000\n", {}, Image(kMaskedSize), ~(1u << 3)},
        {"serial number at 0x1800: nothing left out", "Kind=HidPatch\n", "[SerialNumberAddr]\n" + chip + "0x1800\n", {},
         Image(kMaskedSize), 0xFFFFFFFF},
        {"serial number at 128 KiB: nothing left out", "Kind=HidPatch\n", "[SerialNumberAddr]\n" + chip + "0x20000\n",
         {}, Image(kMaskedSize), 0xFFFFFFFF},
        {"configured image and boot loader masks", "Kind=HidPatch\n",
         "[ImageMask]\n" + chip + "0x0000FFFF\n[BootLoaderMask]\n" + chip + "0x3\n", {}, Image(kMaskedSize), 0xFFFC},
        {"-m selects blocks as given", "Kind=HidPatch\n", "", {"-m", "0x1000A"}, Image(kMaskedSize), 0x1000A},
        {"-m ffffffff asks for the computed mask", "Kind=BootLoader\n", "", {"-m", "ffffffff"},
         Image(kMaskedSize), 0xFFFFFFFE},
        {"-m fffffff7 leaves out block 3, only its flag written", "Kind=HidPatch\n", "", {"-m", "fffffff7"},
         Image(kMaskedSize), 0xFFFFFFF7},
        {"-m -9 is the same mask", "Kind=HidPatch\n", "", {"-m", "-9"}, Image(kMaskedSize), 0xFFFFFFF7},
        {"-m 0x80000000 writes block 31 alone", "Kind=HidPatch\n", "", {"-m", "0x80000000"}, Image(kMaskedSize),
         0x80000000},
        {"-m longer than 32 bits asks for the computed mask", "Kind=BootLoader\n", "", {"-m", "1fffffff7"},
         Image(kMaskedSize), 0xFFFFFFFE},
        {"-m selecting no block of the image: only the flag", "Kind=HidPatch\n", "", {"-m", "0x40000000"},
         Image(8 * kBlock), 0x40000000},
        {"image of 200 KiB: its first 128 KiB", "Kind=HidPatch\n", "", {}, Image(200 * 1024), 0xFFFFFFFF},
        {"image of 0x3002 bytes is not flagged", "Kind=HidPatch\n", "", {}, Image(0x3002), 0xFFFFFFFF},
        {"configured flag offset", "Kind=HidPatch\n", "[FlagOffset]\n" + chip + "0x5000\n", {},
         Image(kMaskedSize, 0x5000), 0xFFFFFFFF, 0x5000},
        {"-g past the image: not flagged", "Kind=HidPatch\n", "", {"-g", "0x7FFFF000"}, Image(kMaskedSize, 0x3000),
         0xFFFFFFFF, 0x7FFFF000},
        {"-g negative: a huge unsigned offset, not flagged", "Kind=HidPatch\n", "", {"-g", "-1000"},
         Image(kMaskedSize), 0xFFFFFFFF, 0xFFFFF000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ToolDir tool;
        tool.WriteConfig(c.simulator, c.sections);
        ASSERT_EQ(tool.WriteFlashTable(kFlashTableText).code, 0);
        tool.Dir().Write(kFlashFile, InitialFlash());
        tool.Dir().Write("fw.bin", c.image);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-df", "fw.bin"});
        ProcessResult result = tool.Run(args);
        EXPECT_EQ(WithoutBanner(result.out), kDownloadOk);
        EXPECT_EQ(result.code, 0);
        std::vector<uint8_t> expected = ExpectedFlash(InitialFlash(), c.image, c.expectedMask, c.flagOffset);
        EXPECT_EQ(FirstDifference(tool.Dir().Read(kFlashFile), expected), "same");
    }
}

// A flash that acknowledges writes and keeps its content in blocks 8 to 15:
// without verification the tool reports success over the old blocks, as the
// plain transfer sequence cannot tell; with it the download fails and the
// flag stays invalid.
TEST_F(ToolProcessTest, VerificationCatchesWritesTheFlashDidNotTake) {
    const std::string protectedFlash = "Kind=HidPatch\nWriteProtected=8000, 10000\n";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string sections;
        std::string out;
        int code;
    };
    const Case cases[] = {
        {"without verification: success all the same", {"-df", "fw.bin"}, "", kDownloadOk, 0},
        {"--verify", {"--verify", "-df", "fw.bin"}, "", kDownloadFailed, -5},
        {"Verify=1 in [DFU]", {"-df", "fw.bin"}, "[DFU]\nVerify=1\n", kDownloadFailed, -5},
        {"Verify=0 in [DFU]", {"-df", "fw.bin"}, "[DFU]\nVerify=0\n", kDownloadOk, 0},
    };
    const std::vector<uint8_t> image = Image(kMaskedSize);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ToolDir tool;
        tool.WriteConfig(protectedFlash, c.sections);
        ASSERT_EQ(tool.WriteFlashTable(kFlashTableText).code, 0);
        tool.Dir().Write(kFlashFile, InitialFlash());
        tool.Dir().Write("fw.bin", image);
        ProcessResult result = tool.Run(c.args);
        EXPECT_EQ(WithoutBanner(result.out), c.out);
        EXPECT_EQ(result.code, c.code);
        std::vector<uint8_t> flash = tool.Dir().Read(kFlashFile);
        std::vector<uint8_t> expected = ExpectedFlash(InitialFlash(), image, 0xFFFF00FF, kFlagOffset);
        const std::vector<uint8_t> initial = InitialFlash();
        std::copy(initial.begin() + 0x8000, initial.begin() + 0x10000, expected.begin() + 0x8000);
        if (c.code != 0) expected[kFlagOffset] = expected[kFlagOffset + 1] = 0xFF;
        EXPECT_EQ(FirstDifference(flash, expected), "same");
    }
    // Verification of a flash that takes the writes: the image, flagged.
    tool_.WriteConfig("Kind=HidPatch\n", "[DFU]\nVerify=1\n");
    ProcessResult verified = tool_.Run({"-df", "fw.bin"});
    EXPECT_EQ(WithoutBanner(verified.out), kDownloadOk);
    EXPECT_EQ(FirstDifference(Flash(), ExpectedFlash(InitialFlash(), image, ~0u, kFlagOffset)), "same");
}

// "--skip-unchanged": the blocks are compared first and only those that
// differ are written, with the flag's block when the mask selects it (the
// flag's invalidation erases that sector). A device that refuses every
// download shows when nothing is written at all. A last block shorter than
// 4 KiB is compared with what a full write leaves: the image, then 0xFF to
// the end of its sector.
TEST_F(ToolProcessTest, SkippingUnchangedBlocks) {
    const std::vector<uint8_t> image = Image(kMaskedSize);
    const std::vector<uint8_t> initial = InitialFlash();
    const std::vector<uint8_t> full = ExpectedFlash(initial, image, ~0u, kFlagOffset);
    auto changed = [](std::vector<uint8_t> flash, uint32_t block) {
        flash[block * kBlock + 100] ^= 0x01;
        return flash;
    };
    // The flag's block left out by the mask, the device's own bytes in it.
    std::vector<uint8_t> serial = full;
    std::copy(initial.begin() + kFlagOffset, initial.begin() + kFlagOffset + kBlock, serial.begin() + kFlagOffset);
    serial[kFlagOffset] = serial[kFlagOffset + 1] = 0xAA;
    // An image of four and a half blocks, already on the device but for
    // block 1, the old bytes still in the flash past its end: blocks 1 and 3
    // (the flag's) are written, and the last one, whose sector a full write
    // leaves 0xFF past the image.
    const std::vector<uint8_t> shortImage = Image(0x4800);
    std::vector<uint8_t> shortBefore = changed(ExpectedFlash(initial, shortImage, ~0u, kFlagOffset), 1);
    std::copy(initial.begin() + 0x4800, initial.begin() + 0x5000, shortBefore.begin() + 0x4800);
    const std::vector<uint8_t> shortAfter =
        ExpectedFlash(shortBefore, shortImage, (1u << 1) | (1u << 3) | (1u << 4), kFlagOffset);
    std::vector<uint8_t> flagInvalid = full;
    flagInvalid[kFlagOffset] = 0xFF;
    // Block 8 changed but write-protected: the read-back fails the download,
    // the flag stays invalid over the flag's block rewritten.
    const std::vector<uint8_t> protectedBefore = changed(full, 8);
    std::vector<uint8_t> protectedAfter = protectedBefore;
    protectedAfter[kFlagOffset] = protectedAfter[kFlagOffset + 1] = 0xFF;

    const std::string refusing = "Kind=HidPatch\nFailDownloads=1\n";
    const std::vector<std::string> skip = {"--skip-unchanged", "-df", "fw.bin"};
    const std::vector<std::string> skipWithoutFlagBlock = {"--skip-unchanged", "-m", "fffffff7", "-df", "fw.bin"};
    struct Case {
        const char* what;
        std::string simulator;
        std::vector<std::string> args;
        std::vector<uint8_t> before;
        std::string out;
        int code;
        std::vector<uint8_t> after;
        std::vector<uint8_t> imageFile = {};
    };
    const Case cases[] = {
        {"up to date, downloads refused: nothing written", refusing, skip, full, kDownloadOk, 0, full},
        {"without skipping the same download is refused", refusing, {"-df", "fw.bin"}, full, kDownloadFailed, -5, full},
        {"one block differs: the image", "Kind=HidPatch\n", skip, changed(full, 9), kDownloadOk, 0, full},
        {"flag invalid, downloads refused: writing is tried", refusing, skip, flagInvalid, kDownloadFailed, -5,
         flagInvalid},
        {"short image: the last block written when the flash past the image is not erased", "Kind=HidPatch\n", skip,
         shortBefore,
         kDownloadOk, 0, shortAfter, shortImage},
        {"flag's block left out, up to date, downloads refused", refusing, skipWithoutFlagBlock, serial, kDownloadOk, 0,
         serial},
        {"flag's block left out, one block differs: that block kept whole", "Kind=HidPatch\n", skipWithoutFlagBlock,
         changed(serial, 7), kDownloadOk, 0, serial},
        {"verified, the changed block write-protected", "Kind=HidPatch\nWriteProtected=8000, 9000\n",
         {"--skip-unchanged", "--verify", "-df", "fw.bin"}, protectedBefore, kDownloadFailed, -5, protectedAfter},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ToolDir tool;
        tool.WriteConfig(c.simulator);
        ASSERT_EQ(tool.WriteFlashTable(kFlashTableText).code, 0);
        tool.Dir().Write(kFlashFile, c.before);
        tool.Dir().Write("fw.bin", c.imageFile.empty() ? image : c.imageFile);
        ProcessResult result = tool.Run(c.args);
        EXPECT_EQ(WithoutBanner(result.out), c.out);
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(FirstDifference(tool.Dir().Read(kFlashFile), c.after), "same");
    }
}

// Counts of the configuration beyond 65,535 are invalid settings, not
// requests for gigabytes; 65,535 entries load.
TEST_F(ToolProcessTest, ConfigurationCountsAreBounded) {
    struct Case {
        const char* what;
        std::string from;
        std::string to;
        std::string out;
        int code;
    };
    const Case cases[] = {
        {"KnownIDs Num of 65536", "[KnownIDs]\nNum=1", "[KnownIDs]\nNum=65536", kInvalidConfig, -3},
        {"DfuPatchInfos Num of 2000000000", "[DfuPatchInfos]\nNum=1", "[DfuPatchInfos]\nNum=2000000000",
         kInvalidConfig, -3},
        {"ControllerNum of 0x7fffffff", "ControllerNum=4", "ControllerNum=0x7fffffff", kInvalidConfig, -3},
        {"IISCodecNum of 65536", "IISCodecNum=1", "IISCodecNum=65536", kInvalidConfig, -3},
        {"HDCodecNum of 65535", "HDCodecNum=1", "HDCodecNum=65535", kDownloadOk, 0},
        {"KnownIDs Num of 65535", "[KnownIDs]\nNum=1", "[KnownIDs]\nNum=65535", kDownloadOk, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string config = zel::test::kConfigSections;
        size_t at = config.find(c.from);
        ASSERT_NE(at, std::string::npos);
        config.replace(at, c.from.size(), c.to);
        ToolDir tool;
        tool.WriteRawConfig(config + "[Simulator]\nKind=HidPatch\nFlashFile=" + kFlashFile + "\n");
        ASSERT_EQ(tool.WriteFlashTable(kFlashTableText).code, 0);
        tool.Dir().Write(kFlashFile, InitialFlash());
        tool.Dir().Write("fw.bin", Image(kMaskedSize));
        ProcessResult result = tool.Run({"-df", "fw.bin"});
        EXPECT_EQ(WithoutBanner(result.out), c.out);
        EXPECT_EQ(result.code, c.code);
        EXPECT_LT(result.seconds, 20.0) << "a bounded count is read in moments";
    }
}

// File names are bytes: a name that is not UTF-8 reaches its file, and an
// overlong encoding of NUL does not cut a name short.
TEST_F(ToolProcessTest, FileNamesAreTakenByteForByte) {
    const std::vector<uint8_t> image = Image(kMaskedSize);
    tool_.Dir().Write("fw-\xff\xfe\x80.bin", image);
    ProcessResult latin = tool_.Run({"-df", "fw-\xff\xfe\x80.bin"});
    EXPECT_EQ(WithoutBanner(latin.out), kDownloadOk);
    EXPECT_EQ(latin.code, 0);
    EXPECT_EQ(FirstDifference(Flash(), ExpectedFlash(InitialFlash(), image, ~0u, kFlagOffset)), "same");

    ProcessResult overlong = tool_.Run({"-df", "fw.bin\xc0\x80.old"});
    EXPECT_EQ(WithoutBanner(overlong.out), "Open image file failed!\n");
    EXPECT_EQ(overlong.code, -2);

    ProcessResult upload = tool_.Run({"-uf", "up-\xe9\xc0\x80.bin"});
    EXPECT_EQ(WithoutBanner(upload.out), kUploadOk);
    EXPECT_TRUE(tool_.Dir().Exists("up-\xe9\xc0\x80.bin"));
    EXPECT_FALSE(tool_.Dir().Exists("up-"));
}

TEST_F(ToolProcessTest, MaskOfZeroSucceedsWithoutTouchingTheDevice) {
    // On a boot loader device an image mask of block 0 alone leaves nothing.
    tool_.WriteConfig("Kind=BootLoader\n", "[ImageMask]\nCHIP_0300_SUBV_00010200=1\n");
    ProcessResult result = tool_.Run({"-df", "fw.bin"});
    EXPECT_EQ(WithoutBanner(result.out), kDownloadOk);
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(FirstDifference(Flash(), InitialFlash()), "same");
}

TEST_F(ToolProcessTest, DownloadThatFailsEveryTimeEndsInSecondsWithMinus5) {
    tool_.WriteConfig("Kind=HidPatch\nFailDownloads=1\n");
    ProcessResult result = tool_.Run({"-df", "fw.bin"});
    EXPECT_EQ(WithoutBanner(result.out), kDownloadFailed);
    EXPECT_EQ(result.code, -5);
    // 225 s of pauses and ten searches pass on the simulated clock.
    EXPECT_LT(result.seconds, 30.0);
    EXPECT_EQ(FirstDifference(Flash(), InitialFlash()), "same");
}

TEST_F(ToolProcessTest, DownloadThenUploadInASecondRunReturnsTheImage) {
    ProcessResult download = tool_.Run({"-df", "fw.bin"});
    ASSERT_EQ(download.code, 0) << download.out;
    ProcessResult upload = tool_.Run({"-uf", "out.bin"});
    EXPECT_EQ(WithoutBanner(upload.out), kUploadOk);
    EXPECT_EQ(upload.code, 0);
    std::vector<uint8_t> image = Image(kMaskedSize);
    EXPECT_EQ(tool_.Dir().Read("out.bin"), std::vector<uint8_t>(image.begin(), image.begin() + 0x10000));
}

// The upload file holds exactly the bytes the device delivered: all 64 KiB,
// or, where the library stops reading at erased flash, up to the 64-byte
// chunk that ends in it.
TEST_F(ToolProcessTest, UploadWritesWhatTheDeviceDelivered) {
    std::vector<uint8_t> flash = InitialFlash();
    std::fill(flash.begin() + 0x1234, flash.end(), 0xFF);
    tool_.Dir().Write(kFlashFile, flash);
    ProcessResult result = tool_.Run({"-uf", "out.bin"});
    EXPECT_EQ(WithoutBanner(result.out), kUploadOk);
    EXPECT_EQ(result.code, 0);
    std::vector<uint8_t> uploaded = tool_.Dir().Read("out.bin");
    EXPECT_TRUE(uploaded.size() == 0x1240 || uploaded.size() == 0x10000) << uploaded.size();
    EXPECT_EQ(uploaded, std::vector<uint8_t>(flash.begin(), flash.begin() + static_cast<ptrdiff_t>(uploaded.size())));
}

// The flash table file cases that decide whether the tool runs.
TEST_F(ToolProcessTest, FlashTableFiles) {
    const std::string chipLine = "W25Q40, 0x00080000, 0x1000, 0x0100, EF, 40, 14, 0, 0, 9F";
    struct Case {
        const char* what;
        std::string text;
        std::string passwordOfTable;  // empty: the tool's own
        std::string passwordOfTool;   // empty: the default
        std::string expectedOut;
        int expectedCode;
    };
    const Case cases[] = {
        {"last line without line feed", "Chip\n" + chipLine, "", "", kDownloadOk, 0},
        {"header only", "Chip\n", "", "", kInvalidConfig, -3},
        {"a 300-character name", "Chip\n" + std::string(300, 'N') + chipLine.substr(6) + "\n", "", "", kDownloadOk, 0},
        {"a line without comma before the chip", "Chip\nno comma here\n" + chipLine + "\n", "", "", kDownloadOk, 0},
        {"no chip that the device has", "Chip\nOTHER, 0, 0, 0, C2, 20, 14, 0, 0, 9F\n", "", "", kDownloadFailed, -5},
        {"made with another password", kFlashTableText, "not the password", "", kInvalidConfig, -3},
        {"password set in the configuration", kFlashTableText, "a new secret", "a new secret", kDownloadOk, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ToolDir tool;
        std::string toolPassword = c.passwordOfTool.empty() ? "" : "[FlashTable]\nPassword=" + c.passwordOfTool + "\n";
        tool.WriteConfig("Kind=HidPatch\n", toolPassword);
        tool.Dir().Write("table.ini", c.passwordOfTable.empty() ? "" : "[FlashTable]\nPassword=" + c.passwordOfTable + "\n");
        ASSERT_EQ(tool.WriteFlashTable(c.text, c.passwordOfTable.empty() ? "ZelDfuTool.ini" : "table.ini").code, 0);
        tool.Dir().Write(kFlashFile, InitialFlash());
        tool.Dir().Write("fw.bin", Image(kMaskedSize));
        ProcessResult result = tool.Run({"-df", "fw.bin"});
        EXPECT_EQ(WithoutBanner(result.out), c.expectedOut);
        EXPECT_EQ(result.code, c.expectedCode);
    }
}

// The maintenance command turns the table back into its text, and refuses a
// table made with another password.
TEST_F(ToolProcessTest, FlashTableCommandRoundTrip) {
    const zel::test::TempDir& dir = tool_.Dir();
    ProcessResult decrypted = zel::test::RunProcess(
        ZEL_FLASH_TABLE_PATH, {"--ini", dir.File("ZelDfuTool.ini"), "decrypt", dir.File("zel.dat"), dir.File("back.txt")},
        dir.Path());
    EXPECT_EQ(decrypted.code, 0);
    std::vector<uint8_t> back = dir.Read("back.txt");
    EXPECT_EQ(std::string(back.begin(), back.end()), kFlashTableText);

    dir.Write("other.ini", "[FlashTable]\nPassword=other\n");
    ProcessResult refused = zel::test::RunProcess(
        ZEL_FLASH_TABLE_PATH, {"--ini", dir.File("other.ini"), "decrypt", dir.File("zel.dat"), dir.File("x.txt")},
        dir.Path());
    EXPECT_EQ(refused.code, 1);
    EXPECT_FALSE(dir.Exists("x.txt"));
}

}  // namespace

namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ZelFwTool keeps its standard output and exit codes; standard error says
// what the standard texts leave out.
TEST_F(ToolProcessTest, ExplanationsGoToStandardErrorOnly) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string simulator;
        std::string out;
        int code;
        std::vector<std::string> err;
    };
    const Case cases[] = {
        {"a typo is ignored, and said so", {"-d", "fw.bin"}, "Kind=HidPatch\n", "", 0,
         {"ZelFwTool: ignored unknown option '-d'; -h shows the usage\n",
          "ZelFwTool: ignored unknown option 'fw.bin'; -h shows the usage\n"}},
        {"--help is not the help option", {"--help"}, "Kind=HidPatch\n", "", 0,
         {"ZelFwTool: ignored unknown option '--help'; -h shows the usage\n"}},
        {"an image in the current folder, not beside the program", {"-df", "here.bin"}, "Kind=HidPatch\n",
         "Open image file failed!\n", -2,
         {"/here.bin not found: a name without '/' is taken from the program's folder (",
          "); give a path such as ./here.bin for a file elsewhere, or use zel-fwtool, which takes names relative to "
          "the current folder\n"}},
        {"an image longer than 128 KiB", {"-df", "long.bin"}, "Kind=HidPatch\n", kDownloadOk, 0,
         {"ZelFwTool: the image is 204800 bytes long; only its first 131072 bytes (32 blocks of 4 KiB) are written\n"}},
        {"no device with HID DFU", {"-df", "fw.bin"}, "Kind=HidPatch\nDfuSupport=0\n", "Device enumeration failed!\n", -4,
         {"ZelFwTool: 1-1.3 (/sim/hidraw0, 1209:0002) does not support a firmware update over HID (support word 0x0000)\n"}},
        {"no access", {"-df", "fw.bin"}, "Kind=HidPatch\nNoAccess=1\n", "Device enumeration failed!\n", -4,
         {"ZelFwTool: cannot open /sim/hidraw0: permission denied.", "udevadm trigger --subsystem-match=hidraw"}},
        {"an old kernel", {"-uf", "out.bin"}, "Kind=HidPatch\nOldKernel=1\n", "Device enumeration failed!\n", -4,
         {"need Linux 5.11 or later"}},
        {"boot file missing", {"-df", "fw.bin"}, "Kind=HidPatch\n", "Open boot file failed!\n", -2,
         {"ZelFwTool: boot file "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ToolDir tool;
        tool.WriteConfig(c.simulator);
        ASSERT_EQ(tool.WriteFlashTable(kFlashTableText).code, 0);
        tool.Dir().Write(kFlashFile, InitialFlash());
        tool.Dir().Write("fw.bin", Image(kMaskedSize));
        tool.Dir().Write("long.bin", Image(200 * 1024));
        std::filesystem::create_directories(tool.Dir().File("cwd"));
        tool.Dir().Write("cwd/here.bin", Image(kMaskedSize));
        if (std::string(c.what) == "boot file missing") std::filesystem::remove(tool.Dir().File("CTRL2.bin"));
        ProcessResult result = tool.Run(c.args);
        EXPECT_EQ(WithoutBanner(result.out), c.out);
        EXPECT_EQ(result.code, c.code);
        // Every run on the simulated device says so.
        EXPECT_TRUE(Has(result.err, "ZelFwTool: running on a simulated device, not on USB devices: the [Simulator] "
                                    "section of " + tool.Dir().File("ZelDfuTool.ini") + " describes it\n"))
            << result.err;
        for (const std::string& part : c.err) EXPECT_TRUE(Has(result.err, part)) << result.err;
    }
}

// The flash file is written only when the run changed the flash.
TEST_F(ToolProcessTest, FlashFileIsWrittenOnlyWhenTheFlashChanged) {
    std::filesystem::remove(tool_.Dir().File(kFlashFile));
    ProcessResult upload = tool_.Run({"-uf", "out.bin"});
    EXPECT_EQ(WithoutBanner(upload.out), kUploadOk);
    EXPECT_FALSE(tool_.Dir().Exists(kFlashFile));
    ProcessResult download = tool_.Run({"-df", "fw.bin"});
    EXPECT_EQ(WithoutBanner(download.out), kDownloadOk);
    EXPECT_TRUE(tool_.Dir().Exists(kFlashFile));
}

// ZelFwTool --progress-fd N writes the stream zel-fwtool --progress=json
// writes on standard error; only the outcome's text differs, and the waits:
// ZelFwTool looks for the device again after fixed pauses, zel-fwtool as
// soon as the bus tells it is back, so only the first "waiting" of each
// search is the same.
TEST_F(ToolProcessTest, BothProgramsWriteTheSameProgressStream) {
    tool_.WriteConfig("Kind=HidPatch\nTransferLatencyUs=1000\n");
    ProcessResult tool = zel::test::RunProcess(tool_.Dir().File("ZelFwTool"), {"--progress-fd", "3", "-df", "fw.bin"},
                                               tool_.Dir().Path(), {.captureFd3 = true, .environment = {}, .fd3 = {}});
    ASSERT_EQ(tool.code, 0);
    EXPECT_EQ(WithoutBanner(tool.out), kDownloadOk);
    tool_.Dir().Write(kFlashFile, InitialFlash());
    ProcessResult cli = zel::test::RunProcess(
        ZEL_CLI_PATH, {"--config", tool_.Dir().Path(), "download", "fw.bin", "--no-verify", "--no-skip", "--progress=json"},
        tool_.Dir().Path());
    ASSERT_EQ(cli.code, 0) << cli.err;

    auto lines = [](const std::string& text) {
        std::vector<std::string> json;
        std::istringstream stream(text);
        for (std::string line; std::getline(stream, line);)
            if (!line.empty() && line[0] == '{' &&
                (line.find(R"("event":"waiting")") == std::string::npos || line.find(R"("elapsed_s":0,)") != std::string::npos))
                json.push_back(line);
        return json;
    };
    std::vector<std::string> fromTool = lines(tool.fd3);
    std::vector<std::string> fromCli = lines(cli.err);
    ASSERT_GT(fromTool.size(), 20u);
    EXPECT_EQ(fromTool.front(),
              R"({"event":"start","operation":"download","device":"1-1.3","total":131072,"simulated":true})");
    EXPECT_EQ(fromTool.back(), R"({"event":"end","ok":true,"code":0,"message":"download firmware succeeded!"})");
    EXPECT_EQ(fromCli.back(), R"({"event":"end","ok":true,"code":0,"message":"download succeeded"})");
    fromTool.pop_back();
    fromCli.pop_back();
    EXPECT_EQ(fromTool, fromCli);
    // Nothing of the stream reaches ZelFwTool's standard output.
    EXPECT_FALSE(Has(tool.out, "{"));
}

// An upload replaces an existing file only when it succeeded as a whole;
// ZelFwTool's texts and codes stay as they are.
TEST_F(ToolProcessTest, UploadReplacesAFileOnlyWhenItSucceeded) {
    const std::string old = "an older upload";
    struct Case {
        const char* what;
        std::string simulator;
        std::string out;
        int code;
        bool replaced;
    };
    const Case cases[] = {
        {"the device stops answering during the upload", "Kind=HidPatch\nDropOffAtReport=300\n", kUploadFailed, -7,
         false},
        {"no device with HID DFU", "Kind=HidPatch\nDfuSupport=0\n", "Device enumeration failed!\n", -4, false},
        {"a whole upload", "Kind=HidPatch\n", kUploadOk, 0, true},
    };
    for (const bool throughLink : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (throughLink ? ", through a symbolic link" : ""));
            ToolDir tool;
            tool.WriteConfig(c.simulator);
            ASSERT_EQ(tool.WriteFlashTable(kFlashTableText).code, 0);
            tool.Dir().Write(kFlashFile, InitialFlash());
            // Names with '/' are taken relative to the current folder.
            std::filesystem::create_directories(tool.Dir().File("cwd/out"));
            const std::string target = throughLink ? "cwd/out/real.bin" : "cwd/out/up.bin";
            if (throughLink) std::filesystem::create_symlink("real.bin", tool.Dir().File("cwd/out/up.bin"));
            tool.Dir().Write(target, old);
            ProcessResult result = tool.Run({"-uf", "out/up.bin"});
            EXPECT_EQ(WithoutBanner(result.out), c.out);
            EXPECT_EQ(result.code, c.code);
            std::vector<uint8_t> after = tool.Dir().Read(target);
            if (c.replaced) {
                std::vector<uint8_t> flash = InitialFlash();
                EXPECT_EQ(FirstDifference(after, std::vector<uint8_t>(flash.begin(), flash.begin() + 0x10000)), "same");
            } else {
                EXPECT_TRUE(std::string(after.begin(), after.end()) == old) << "the file holds " << after.size()
                                                                            << " other bytes";
            }
            size_t files = 0;
            for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(tool.Dir().File("cwd/out")))
                ++files;
            EXPECT_EQ(files, throughLink ? 2u : 1u) << "an unfinished file was left";
        }
    }
}

// --progress-fd N is looked at before anything is opened: a descriptor that
// is not open would be the next file opened (the output file, say), and one
// that is a device is no stream. Either is ignored, and said so.
TEST_F(ToolProcessTest, ProgressDescriptorThatCannotCarryTheStreamIsIgnored) {
    struct Case {
        const char* what;
        zel::test::Descriptor3 fd3;
        std::string err;
    };
    const Case cases[] = {
        {"not open", zel::test::Descriptor3::Closed, "ZelFwTool: --progress-fd 3 ignored: descriptor 3 is not open\n"},
        {"a device", zel::test::Descriptor3::DevNull,
         "ZelFwTool: --progress-fd 3 ignored: descriptor 3 is a terminal or a device, not a pipe, FIFO, socket or "
         "regular file\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zel::test::ProcessOptions options;
        options.fd3 = c.fd3;
        std::filesystem::create_directories(tool_.Dir().File("cwd"));
        ProcessResult result = zel::test::RunProcess(tool_.Dir().File("ZelFwTool"), {"--progress-fd", "3", "-uf", "up.bin"},
                                                     tool_.Dir().File("cwd"), options);
        EXPECT_EQ(WithoutBanner(result.out), kUploadOk);
        EXPECT_EQ(result.code, 0);
        EXPECT_TRUE(Has(result.err, c.err)) << result.err;
        std::vector<uint8_t> flash = InitialFlash();
        EXPECT_EQ(FirstDifference(tool_.Dir().Read("up.bin"), std::vector<uint8_t>(flash.begin(), flash.begin() + 0x10000)),
                  "same");
    }
}

// A device that another process holds is not opened: for ZelFwTool it is
// simply not found (its codes stay), and standard error says who holds it.
TEST_F(ToolProcessTest, ABusyDeviceIsNotFound) {
    zel::test::HeldLock held(tool_.Dir().File(std::string(kFlashFile) + ".lock"));
    ASSERT_TRUE(held.Held());
    ProcessResult result = tool_.Run({"-df", "fw.bin"});
    EXPECT_EQ(WithoutBanner(result.out), "Device enumeration failed!\n");
    EXPECT_EQ(result.code, -4);
    EXPECT_TRUE(Has(result.err, "ZelFwTool: 1-1.3 is busy: process " + std::to_string(getpid()) + " is using it\n"))
        << result.err;
    EXPECT_EQ(FirstDifference(Flash(), InitialFlash()), "same");
}

}  // namespace

namespace {

enum class Encoding { Utf8, Utf8WithMark, Utf16Le, Utf16Be, Windows1252 };

// The bytes of text as an editor saves it. Only the characters the tests use
// beyond Latin-1 are known to the Windows-1252 table here ('€' and 'Ł', which
// it lacks and gets as '?').
std::string Encoded(const std::wstring& text, Encoding encoding) {
    std::string bytes;
    if (encoding == Encoding::Utf8WithMark) bytes = "\xEF\xBB\xBF";
    if (encoding == Encoding::Utf16Le) bytes = "\xFF\xFE";
    if (encoding == Encoding::Utf16Be) bytes = "\xFE\xFF";
    for (wchar_t c : text) {
        const auto code = static_cast<uint32_t>(c);
        switch (encoding) {
            case Encoding::Utf8:
            case Encoding::Utf8WithMark:
                if (code < 0x80) {
                    bytes += static_cast<char>(code);
                } else if (code < 0x800) {
                    bytes += {static_cast<char>(0xC0 | code >> 6), static_cast<char>(0x80 | (code & 0x3F))};
                } else {
                    bytes += {static_cast<char>(0xE0 | code >> 12), static_cast<char>(0x80 | (code >> 6 & 0x3F)),
                              static_cast<char>(0x80 | (code & 0x3F))};
                }
                break;
            case Encoding::Utf16Le:
                bytes += {static_cast<char>(code & 0xFF), static_cast<char>(code >> 8)};
                break;
            case Encoding::Utf16Be:
                bytes += {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
                break;
            case Encoding::Windows1252:
                bytes += code == 0x20AC ? '\x80' : code <= 0xFF ? static_cast<char>(code) : '?';
                break;
        }
    }
    return bytes;
}

std::wstring Widened(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// The configuration file in every encoding an editor may have saved it in,
// with a flash table password beyond ASCII: the key is made of the
// password's Windows-1252 bytes whichever encoding the file has, as
// zel-flash-table makes the table; a table that an earlier zel-flash-table
// made from the UTF-8 bytes is still read, and said so; a password that
// Windows-1252 cannot hold is a configuration error that says why. Both
// programs read the configuration the same way.
TEST_F(ToolProcessTest, ConfigurationEncodingsAndPasswordsBeyondAscii) {
    const std::wstring grusse = L"Gr\u00fc\u00dfe \u20ac";  // "Grüße €"
    const std::string grusseUtf8 = "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac";
    // The UTF-8 bytes of "é" are the Windows-1252 bytes of "Ã©": a table made
    // with "Ã©" now is one made with "é" by an earlier version.
    const std::wstring eAcute = L"\u00e9";
    const std::string asEarlierVersion = "\xc3\x83\xc2\xa9";
    // DIR/ stands for the program directory.
    const std::string earlierNotice = "DIR/zel.dat was made by an earlier zel-flash-table, from the UTF-8 bytes of "
                                      "the password, and was read that way";
    const std::string notWindows1252 = "the flash table password ([FlashTable] Password in DIR/ZelDfuTool.ini) holds "
                                       "'\xc5\x81' (U+0141), which Windows-1252 cannot hold";
    struct Case {
        const char* what;
        Encoding encoding;
        std::optional<std::wstring> password;  // of the tool's configuration; none: the default
        std::optional<std::string> tablePassword;  // UTF-8, for zel-flash-table; none: the default
        bool loads;
        std::string err;  // on standard error, or "" for nothing about the table
    };
    const Case cases[] = {
        {"UTF-16LE with mark", Encoding::Utf16Le, std::nullopt, std::nullopt, true, ""},
        {"UTF-16BE with mark", Encoding::Utf16Be, std::nullopt, std::nullopt, true, ""},
        {"UTF-8 with mark", Encoding::Utf8WithMark, std::nullopt, std::nullopt, true, ""},
        {"UTF-8, password beyond ASCII", Encoding::Utf8, grusse, grusseUtf8, true, ""},
        {"UTF-16LE, password beyond ASCII", Encoding::Utf16Le, grusse, grusseUtf8, true, ""},
        {"UTF-16BE, password beyond ASCII", Encoding::Utf16Be, grusse, grusseUtf8, true, ""},
        {"Windows-1252, password beyond ASCII", Encoding::Windows1252, grusse, grusseUtf8, true, ""},
        {"table of an earlier version", Encoding::Utf8, eAcute, asEarlierVersion, true, earlierNotice},
        {"table of an earlier version, UTF-16 file", Encoding::Utf16Le, eAcute, asEarlierVersion, true,
         earlierNotice},
        {"password beyond ASCII, table made with another", Encoding::Utf8, grusse, std::nullopt, false, ""},
        {"password Windows-1252 cannot hold", Encoding::Utf8, L"\u0141\u00f3d\u017a", std::nullopt, false,
         notWindows1252},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ToolDir tool;
        std::wstring text = Widened(zel::test::kConfigSections) + L"[Simulator]\r\nFlashFile=" +
                            Widened(kFlashFile) + L"\r\nKind=HidPatch\r\n";
        if (c.password) text += L"[FlashTable]\r\nPassword=" + *c.password + L"\r\n";
        tool.WriteRawConfig(Encoded(text, c.encoding));
        tool.Dir().Write("table.ini", c.tablePassword ? "[FlashTable]\nPassword=" + *c.tablePassword + "\n" : "");
        ASSERT_EQ(tool.WriteFlashTable(kFlashTableText, "table.ini").code, 0);
        tool.Dir().Write(kFlashFile, InitialFlash());
        tool.Dir().Write("fw.bin", Image(kMaskedSize));

        std::string err = c.err;
        if (!err.empty()) err.replace(err.find("DIR/"), 4, tool.Dir().Path());

        ProcessResult result = tool.Run({"-df", "fw.bin"});
        EXPECT_EQ(WithoutBanner(result.out), c.loads ? kDownloadOk : kInvalidConfig);
        EXPECT_EQ(result.code, c.loads ? 0 : -3);
        EXPECT_EQ(tool.Dir().Read(kFlashFile) == InitialFlash(), !c.loads);
        EXPECT_TRUE(Has(result.err, err.empty() ? "" : "ZelFwTool: " + err)) << result.err;
        EXPECT_EQ(Has(result.err, "earlier zel-flash-table"), c.err == earlierNotice) << result.err;

        tool.Dir().Write(kFlashFile, InitialFlash());
        ProcessResult cli = zel::test::RunProcess(
            ZEL_CLI_PATH, {"--config", tool.Dir().Path(), "download", "fw.bin"}, tool.Dir().Path());
        EXPECT_EQ(cli.code, c.loads ? 0 : 4) << cli.err;
        EXPECT_TRUE(Has(cli.err, err.empty() ? "" : "zel-fwtool: " + err)) << cli.err;
    }
}

// zel-flash-table makes the key of the password's Windows-1252 bytes (the
// encrypted bytes are those of the independent vector of FlashTableTest),
// still decrypts a table made from the UTF-8 bytes and says so, and refuses
// a configuration file that is not there rather than take the default.
TEST(FlashTableCommandTest, PasswordsAndTheConfigurationFile) {
    const std::string grusse = "[FlashTable]\nPassword=Gr\xc3\xbc\xc3\x9f" "e\xe2\x82\xac\n";  // "Grüße€", UTF-8
    const std::string text = "Chip,1,2\n";
    const std::string madeWindows1252 = "\x35\x69\x85\xFD\xD7\x17\x08\x07\x04";
    const std::string madeUtf8 = "\xB8\x4A\x8D\x21\x0B\xC0\xD6\x5A\xF3";
    struct Case {
        const char* what;
        std::optional<std::string> ini;  // none: --ini names a file that does not exist
        std::string command;
        std::string input;
        int code;
        std::optional<std::string> output;  // none: no output file
        std::string err;
    };
    const Case cases[] = {
        {"encrypt", grusse, "encrypt", text, 0, madeWindows1252, ""},
        {"decrypt", grusse, "decrypt", madeWindows1252, 0, text, ""},
        {"decrypt a table of an earlier version", grusse, "decrypt", madeUtf8, 0, text,
         "was made by an earlier zel-flash-table, from the UTF-8 bytes of the password"},
        {"decrypt with another password", "[FlashTable]\nPassword=Gr\xc3\xbc\xc3\x9f" "e\n", "decrypt", madeUtf8, 1,
         std::nullopt, "is not a flash table encrypted with this password"},
        {"configuration file missing, encrypt", std::nullopt, "encrypt", text, 2, std::nullopt,
         "zel-flash-table: the configuration file "},
        {"configuration file missing, decrypt", std::nullopt, "decrypt", madeWindows1252, 2, std::nullopt,
         "does not exist"},
        {"password Windows-1252 cannot hold", "[FlashTable]\nPassword=\xc5\x81\xc3\xb3" "d\xc5\xba\n", "encrypt",
         text, 1, std::nullopt, "holds '\xc5\x81' (U+0141), which Windows-1252 cannot hold"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zel::test::TempDir dir;
        if (c.ini) dir.Write("table.ini", *c.ini);
        dir.Write("input", c.input);
        ProcessResult result = zel::test::RunProcess(
            ZEL_FLASH_TABLE_PATH, {"--ini", dir.File("table.ini"), c.command, dir.File("input"), dir.File("output")},
            dir.Path());
        EXPECT_EQ(result.code, c.code) << result.err;
        EXPECT_EQ(dir.Exists("output"), c.output.has_value());
        if (c.output) {
            std::vector<uint8_t> output = dir.Read("output");
            EXPECT_EQ(std::string(output.begin(), output.end()), *c.output);
        }
        EXPECT_EQ(result.err.empty(), c.err.empty()) << result.err;
        EXPECT_TRUE(Has(result.err, c.err)) << result.err;
    }
}

}  // namespace
