// A download writes only the blocks it should, only on the unit it began
// with, and says success only when the device holds the image and runs it.
// Both programs run as processes against simulated devices; the tests assert
// their exit codes, their texts and the flash the device ends with.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "tool/CliDir.h"
#include "tool/FlashImages.h"
#include "tool/ToolDir.h"

namespace {

using zel::test::CliDir;
using zel::test::ExpectedFlash;
using zel::test::FirstDifference;
using zel::test::Image;
using zel::test::InitialFlash;
using zel::test::ProcessResult;
using zel::test::ToolDir;
using zel::test::WithoutBanner;

constexpr uint32_t kBlock = zel::test::kImageBlock;
constexpr uint32_t kFlagOffset = zel::test::kImageFlagOffset;
constexpr uint32_t kMaskedSize = 32 * kBlock;

const std::string kDownloadOk = "start downloading ...\ndownload firmware succeeded!\n";
const std::string kDownloadFailed = "start downloading ...\ndownload firmware failed!\n";

enum class Program { ZelFwTool, Cli };

std::ostream& operator<<(std::ostream& out, Program program) {
    return out << (program == Program::ZelFwTool ? "ZelFwTool" : "zel-fwtool");
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The simulated device, its flash and the image of one run.
struct Stage {
    std::string simulator;
    std::string sections = "";
    std::vector<uint8_t> flash = InitialFlash();
    std::vector<uint8_t> image = Image(16 * kBlock);
};

struct Ran {
    ProcessResult result;
    std::vector<uint8_t> flash;
};

// Runs one program with `args` against the device of `stage`. The image is
// "fw.bin" (in the program folder for ZelFwTool, in the current folder for
// zel-fwtool); "{config}" in an argument stands for zel-fwtool's
// configuration folder, where the boot files lie.
Ran RunProgram(Program program, const Stage& stage, std::vector<std::string> args) {
    Ran ran;
    if (program == Program::ZelFwTool) {
        ToolDir tool;
        tool.WriteConfig(stage.simulator, stage.sections);
        EXPECT_EQ(tool.WriteFlashTable(zel::test::kFlashTableText).code, 0);
        tool.Dir().Write(zel::test::kFlashFile, stage.flash);
        tool.Dir().Write("fw.bin", stage.image);
        ran.result = tool.Run(args);
        ran.flash = tool.Dir().Read(zel::test::kFlashFile);
        return ran;
    }
    CliDir cli;
    cli.WriteConfig({stage.simulator}, stage.sections);
    cli.Dir().Write(CliDir::FlashFile(1), stage.flash);
    cli.Dir().Write("cwd/fw.bin", stage.image);
    for (std::string& arg : args)
        if (arg.rfind("{config}", 0) == 0) arg.replace(0, std::string("{config}").size(), cli.Config());
    ran.result = cli.Run(args);
    ran.flash = cli.Dir().Read(CliDir::FlashFile(1));
    return ran;
}

bool FlagValid(const std::vector<uint8_t>& flash) { return flash[kFlagOffset] == 0xAA && flash[kFlagOffset + 1] == 0xAA; }

// A device found already in DFU mode shows no chip, so its per-chip masks
// cannot be looked up nor its serial-number address asked. zel-fwtool
// refuses it without a mask; ZelFwTool writes the blocks that no boot-loader
// mask, no serial-number address and not block 0 protect. A mask given as
// such is the user's in both.
TEST(DownloadSafetyTest, DeviceFoundInDfuModeKeepsTheBlocksItMayNeed) {
    const std::string guarded =
        "[BootLoaderMask]\nCHIP_0300_SUBV_00010200=0x2\nCHIP_0200_SUBV_00010200=0x100\n"
        "[SerialNumberAddr]\nCHIP_0200_SUBV_00010200=0x5000\nCHIP_0100_SUBV_00010200=0x1800\n";
    struct Case {
        const char* what;
        Program program;
        std::vector<std::string> args;
        std::string sections;
        int code;
        std::optional<uint32_t> mask;  // none: the flash is untouched
        std::string err;
    };
    const Case cases[] = {
        {"zel-fwtool without --mask: refused", Program::Cli, {"download", "fw.bin", "--boot", "{config}CTRL2.bin"},
         "", 2, std::nullopt,
         "is already in DFU mode, where it tells neither its chip nor where its boot loader and serial number lie"},
        {"zel-fwtool with --mask: the user's mask", Program::Cli,
         {"download", "fw.bin", "--boot", "{config}CTRL2.bin", "--mask", "0xfffffffc"}, guarded, 0, 0xFFFFFFFC, ""},
        {"ZelFwTool: block 0 kept", Program::ZelFwTool, {"-b", "CTRL2.bin", "-df", "fw.bin"}, "", 0, 0xFFFFFFFE,
         "ZelFwTool: 1-1.3 (/sim/hidraw0, 040d:37ff) is in DFU mode"},
        {"ZelFwTool: every configured boot-loader and serial-number block kept", Program::ZelFwTool,
         {"-b", "CTRL2.bin", "-df", "fw.bin"}, guarded, 0, ~(0x1u | 0x2u | 0x100u | 0x20u), "(mask 0xfffffedc)"},
        {"ZelFwTool -m: the user's mask", Program::ZelFwTool, {"-m", "fffffff0", "-b", "CTRL2.bin", "-df", "fw.bin"},
         guarded, 0, 0xFFFFFFF0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Stage stage{"Kind=DfuMode\n", c.sections};
        Ran ran = RunProgram(c.program, stage, c.args);
        EXPECT_EQ(ran.result.code, c.code) << ran.result.err;
        EXPECT_TRUE(Has(ran.result.err, c.err)) << ran.result.err;
        const std::vector<uint8_t> expected =
            c.mask ? ExpectedFlash(stage.flash, stage.image, *c.mask, kFlagOffset) : stage.flash;
        EXPECT_EQ(FirstDifference(ran.flash, expected), "same");
    }
    Ran refused = RunProgram(Program::Cli, {"Kind=DfuMode\n"}, {"download", "fw.bin", "--boot", "{config}CTRL2.bin"});
    EXPECT_TRUE(Has(refused.result.err, "Give the blocks to write with --mask")) << refused.result.err;
}

// The device drops off in the middle of the download; what comes back on
// its port in normal mode must be the unit the update began with. Another
// one is neither switched nor written: the flag stays invalid over the
// half-written image, and both identities are named. The same unit back in
// normal mode is taken into DFU mode again and written.
TEST(DownloadSafetyTest, AnotherUnitOnThePortIsNotWritten) {
    struct Case {
        const char* what;
        Program program;
        std::string comesBack;
        int code;
        std::string err;
    };
    const std::string started = "1209:0002, serial SIM-0001";
    const Case cases[] = {
        {"another serial number", Program::Cli, "OtherUnitSerialNumber=OTHER-9\n", 1,
         "zel-fwtool: another device is on port 1-1.3: it shows 1209:0002, serial OTHER-9, but the device being "
         "updated showed " + started + "; it was not written"},
        {"another product ID", Program::Cli, "OtherUnitProductID=0x0009\n", 1,
         "it shows 1209:0009, serial SIM-0001, but the device being updated showed " + started},
        {"ZelFwTool: another serial number", Program::ZelFwTool, "OtherUnitSerialNumber=OTHER-9\n", -5,
         "ZelFwTool: another device is on the port: it shows 1209:0002, serial OTHER-9, the device being updated "
         "showed " + started + "; it was not written"},
        {"the same unit back in normal mode", Program::Cli, "OtherUnitSerialNumber=SIM-0001\n", 0, ""},
        {"ZelFwTool: the same unit back in normal mode", Program::ZelFwTool, "OtherUnitSerialNumber=SIM-0001\n", 0,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Past the compare that zel-fwtool makes first, inside the blocks.
        const int dropAt = c.program == Program::Cli ? 2000 : 1000;
        Stage stage{"Kind=HidPatch\nDropOffAtReport=" + std::to_string(dropAt) + "\nDropOffAwayMs=1000\n" +
                    c.comesBack};
        std::vector<std::string> args = c.program == Program::Cli ? std::vector<std::string>{"download", "fw.bin"}
                                                                  : std::vector<std::string>{"-df", "fw.bin"};
        Ran ran = RunProgram(c.program, stage, args);
        EXPECT_EQ(ran.result.code, c.code) << ran.result.err;
        EXPECT_TRUE(Has(ran.result.err, c.err)) << ran.result.err;
        const std::vector<uint8_t> whole = ExpectedFlash(stage.flash, stage.image, 0xFFFFFFFF, kFlagOffset);
        if (c.code == 0) {
            EXPECT_EQ(FirstDifference(ran.flash, whole), "same");
        } else {
            EXPECT_FALSE(FlagValid(ran.flash));
            EXPECT_NE(FirstDifference(ran.flash, whole), "same");
            if (c.program == Program::ZelFwTool) {
                EXPECT_EQ(WithoutBanner(ran.result.out), kDownloadFailed);
            }
        }
    }
}

// A new firmware may change the product ID or the serial number: back in
// normal mode after the update, the change is said, and the update counts.
TEST(DownloadSafetyTest, IdentityChangedByTheUpdateIsSaidNotFailed) {
    const Stage stage{"Kind=HidPatch\nUpdatedProductID=0x0010\nUpdatedSerialNumber=NEW-1\n"};
    Ran cli = RunProgram(Program::Cli, stage, {"download", "fw.bin"});
    EXPECT_EQ(cli.result.code, 0) << cli.result.err;
    EXPECT_TRUE(Has(cli.result.err, "zel-fwtool: back in normal mode the device shows 1209:0010, serial NEW-1; it "
                                    "showed 1209:0002, serial SIM-0001 before the update"))
        << cli.result.err;
    Ran tool = RunProgram(Program::ZelFwTool, stage, {"-df", "fw.bin"});
    EXPECT_EQ(tool.result.code, 0);
    EXPECT_EQ(WithoutBanner(tool.result.out), kDownloadOk);
    EXPECT_TRUE(Has(tool.result.err, "ZelFwTool: back in normal mode the device shows 1209:0010, serial NEW-1"))
        << tool.result.err;
    for (const Ran* ran : {&cli, &tool})
        EXPECT_EQ(FirstDifference(ran->flash, ExpectedFlash(stage.flash, stage.image, 0xFFFFFFFF, kFlagOffset)),
                  "same");
}

// zel-fwtool --mask is the user's mask, all 32 bits: low 16 bits all set do
// not ask for the configuration's mask, as they do for ZelFwTool -m.
TEST(DownloadSafetyTest, MaskOfZelFwtoolIsTheUsersAllThirtyTwoBits) {
    struct Case {
        const char* what;
        std::string simulator;
        std::string mask;
        uint32_t written;
    };
    const Case cases[] = {
        {"0xffff: blocks 0-15", "Kind=HidPatch\n", "0xffff", 0x0000FFFF},
        {"0x1ffff: blocks 0-16", "Kind=HidPatch\n", "0x1ffff", 0x0001FFFF},
        {"0xffffffff on a boot-loader device: block 0 too", "Kind=BootLoader\n", "0xffffffff", 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Stage stage{c.simulator};
        stage.image = Image(kMaskedSize);
        Ran ran = RunProgram(Program::Cli, stage, {"download", "fw.bin", "--mask", c.mask});
        EXPECT_EQ(ran.result.code, 0) << ran.result.err;
        EXPECT_EQ(FirstDifference(ran.flash, ExpectedFlash(stage.flash, stage.image, c.written, kFlagOffset)), "same");
    }
}

// A mask that selects no block of the image: zel-fwtool refuses before it
// touches the device and says what the mask selects and how long the image
// is; ZelFwTool goes on as it always did and reports success.
TEST(DownloadSafetyTest, MaskSelectingNoBlockOfTheImage) {
    struct Case {
        const char* what;
        Program program;
        std::string simulator;
        std::vector<std::string> args;
        uint32_t imageSize;
        int code;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"computed mask without block 0, image of one block", Program::Cli, "Kind=BootLoader\n",
         {"download", "fw.bin"}, kBlock, 2, "",
         "zel-fwtool: the block mask 0xfffffffe selects blocks 1-31, but the image fw.bin is 4096 bytes long "
         "(block 0): nothing of it would be written"},
        {"the same with --no-skip", Program::Cli, "Kind=BootLoader\n", {"download", "fw.bin", "--no-skip"}, kBlock,
         2, "", "selects blocks 1-31"},
        {"--mask beyond the image", Program::Cli, "Kind=HidPatch\n", {"download", "fw.bin", "--mask", "0x40000000"},
         8 * kBlock, 2, "", "the block mask 0x40000000 selects block 30, but the image fw.bin is 32768 bytes long "
                            "(blocks 0-7)"},
        {"ZelFwTool keeps its success", Program::ZelFwTool, "Kind=BootLoader\n", {"-df", "fw.bin"}, kBlock, 0,
         kDownloadOk, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Stage stage{c.simulator};
        stage.image = Image(c.imageSize);
        Ran ran = RunProgram(c.program, stage, c.args);
        EXPECT_EQ(ran.result.code, c.code) << ran.result.err;
        EXPECT_TRUE(Has(ran.result.err, c.err)) << ran.result.err;
        if (c.program == Program::ZelFwTool) {
            EXPECT_EQ(WithoutBanner(ran.result.out), c.out);
        }
        EXPECT_EQ(FirstDifference(ran.flash, stage.flash), "same");
    }
}

// A serial number that names several devices is refused as a choice among
// several.
TEST(DownloadSafetyTest, DeviceOptionNamingSeveralDevicesIsRefused) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {"two units with one serial number", {"download", "fw.bin", "--device", "TWIN"},
         "zel-fwtool: 2 devices match 'TWIN'; name one by its port path:\n"
         "  1-1.3 (/sim/hidraw0, 1209:0002), serial TWIN\n"
         "  1-1.4 (/sim/hidraw1, 1209:0002), serial TWIN\n"},
        {"info too", {"info", "--device", "TWIN"}, "zel-fwtool: 2 devices match 'TWIN'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CliDir cli;
        cli.WriteConfig({"Kind=HidPatch\nSerialNumber=TWIN\n", "Kind=HidPatch\nSerialNumber=TWIN\n",
                         "Kind=HidPatch\nSerialNumber=1-1.3\n"});
        cli.Dir().Write("cwd/fw.bin", Image(16 * kBlock));
        ProcessResult result = cli.Run(c.args);
        EXPECT_EQ(result.code, 6) << result.err;
        EXPECT_TRUE(Has(result.err, c.err)) << result.err;
        EXPECT_EQ(result.out, "");
        for (size_t device = 1; device <= 3; ++device) EXPECT_FALSE(cli.Dir().Exists(CliDir::FlashFile(device)));
    }
}

// A name in the form of a port path names the port: the device there is
// updated, never one whose serial number reads the same.
TEST(DownloadSafetyTest, PortPathNamesThePortNotASerialNumber) {
    CliDir cli;
    cli.WriteConfig({"Kind=HidPatch\nSerialNumber=TWIN\n", "Kind=HidPatch\nSerialNumber=1-1.3\n"});
    cli.Dir().Write("cwd/fw.bin", Image(16 * kBlock));
    ProcessResult result = cli.Run({"download", "fw.bin", "--device", "1-1.3"});
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_TRUE(Has(result.out, "1-1.3 (")) << result.out;
    EXPECT_TRUE(cli.Dir().Exists(CliDir::FlashFile(1)));
    EXPECT_FALSE(cli.Dir().Exists(CliDir::FlashFile(2)));
}

// download --all hands the file name to its workers after "--": a name that
// begins with "-" is a name for them as for one device.
TEST(DownloadSafetyTest, DownloadAllTakesAFileNameThatBeginsWithADash) {
    CliDir cli;
    cli.WriteConfig({"Kind=HidPatch\n", "Kind=HidPatch\n"});
    const std::vector<uint8_t> image = Image(16 * kBlock);
    cli.Dir().Write("cwd/-fw.bin", image);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"download", "--device", "1-1.3", "--", "-fw.bin"},
                                                 std::vector<std::string>{"download", "--all", "--", "-fw.bin"}}) {
        ProcessResult result = cli.Run(args);
        EXPECT_EQ(result.code, 0) << result.out << result.err;
    }
    for (size_t device = 1; device <= 2; ++device) {
        SCOPED_TRACE(device);
        std::vector<uint8_t> flash = cli.Dir().Read(CliDir::FlashFile(device));
        ASSERT_GE(flash.size(), image.size());
        EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    }
}

// A serial number with an escape sequence and a bell in it is printed with
// those escaped wherever zel-fwtool shows it; JSON carries it exactly.
TEST(DownloadSafetyTest, DeviceStringsArePrintedWithControlCharactersEscaped) {
    CliDir cli;
    const std::string serial = "EVIL\x1b[2J\x07";
    const std::string shown = "EVIL\\x1b[2J\\x07";
    cli.WriteConfig({"Kind=HidPatch\nSerialNumber=" + serial + "\n", "Kind=HidPatch\n"});
    cli.Dir().Write("cwd/fw.bin", Image(16 * kBlock));
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int code;
    };
    const Case cases[] = {
        {"list", {"list"}, 0},
        {"info", {"info", "--device", "1-1.3"}, 0},
        {"several devices qualify", {"download", "fw.bin"}, 6},
        {"no device matches", {"info", "--device", "\x1b[31m"}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProcessResult result = cli.Run(c.args);
        EXPECT_EQ(result.code, c.code) << result.err;
        EXPECT_FALSE(Has(result.out + result.err, "\x1b")) << result.out << result.err;
        EXPECT_FALSE(Has(result.out + result.err, "\x07"));
        EXPECT_TRUE(Has(result.out + result.err, c.code == 5 ? "\\x1b[31m" : shown)) << result.out << result.err;
    }
    ProcessResult json = cli.Run({"list", "--json"});
    ASSERT_EQ(json.code, 0);
    EXPECT_FALSE(Has(json.out, "\x1b"));
    EXPECT_EQ(nlohmann::json::parse(json.out)[0]["serial"], serial);
}

// Skipping unchanged blocks compares each block with what a full write
// leaves there: the image, then 0xFF to the end of the block. An image
// 0x800 bytes shorter than the one on the device is written, and its last
// block ends in 0xFF as it does without skipping.
TEST(DownloadSafetyTest, SkippingComparesWhatAFullWriteLeaves) {
    const std::vector<uint8_t> longer = Image(16 * kBlock);
    const std::vector<uint8_t> shorter(longer.begin(), longer.end() - 0x800);
    std::vector<std::vector<uint8_t>> flashes;
    for (const std::vector<std::string>& args : {std::vector<std::string>{"download", "short.bin"},
                                                 std::vector<std::string>{"download", "short.bin", "--no-skip"}}) {
        CliDir cli;
        cli.WriteConfig({"Kind=HidPatch\n"});
        cli.Dir().Write("cwd/fw.bin", longer);
        cli.Dir().Write("cwd/short.bin", shorter);
        ASSERT_EQ(cli.Run({"download", "fw.bin"}).code, 0);
        ProcessResult result = cli.Run(args);
        EXPECT_EQ(result.code, 0) << result.err;
        EXPECT_EQ(result.out, "1-1.3 (/sim/hidraw2, 1209:0002): download succeeded\n");
        flashes.push_back(cli.Dir().Read(CliDir::FlashFile(1)));
    }
    EXPECT_EQ(FirstDifference(flashes[0], flashes[1]), "same");
    const std::vector<uint8_t> tail(flashes[0].begin() + 16 * kBlock - 0x800, flashes[0].begin() + 16 * kBlock);
    EXPECT_EQ(tail, std::vector<uint8_t>(0x800, 0xFF));
}

// The flag commit is read back whenever verification is on: a flag that
// does not take fails the download (the boot loader would never start the
// image). A flag that stays valid through its invalidation is not believed
// by a later try's compare either. Without verification ZelFwTool cannot
// tell, as before.
TEST(DownloadSafetyTest, CommittedFlagIsReadBack) {
    const std::string protectedFlag = "Kind=HidPatch\nBootFlagOffset=0x3000\nWriteProtected=3000, 3002\n";
    const std::vector<uint8_t> erased(zel::test::kSimFlashSize, 0xFF);
    // The old image on the device, its flag valid and write-protected.
    const std::vector<uint8_t> old = ExpectedFlash(InitialFlash(), Image(16 * kBlock), 0xFFFFFFFF, kFlagOffset);
    Stage withNewImage{protectedFlag, "", old};
    withNewImage.image = Image(16 * kBlock);
    for (uint8_t& byte : withNewImage.image) byte = static_cast<uint8_t>(byte ^ 0x01);
    withNewImage.image[kFlagOffset] = withNewImage.image[kFlagOffset + 1] = 0xAA;
    struct Case {
        const char* what;
        Program program;
        Stage stage;
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    const Case cases[] = {
        {"erased flash, flag protected", Program::Cli, {protectedFlag, "", erased}, {"download", "fw.bin"}, 1,
         "zel-fwtool: the image flag at 0x3000 did not take"},
        {"ZelFwTool --verify", Program::ZelFwTool, {protectedFlag, "", erased}, {"--verify", "-df", "fw.bin"}, -5,
         "ZelFwTool: the image flag did not take"},
        {"ZelFwTool without verification cannot tell", Program::ZelFwTool, {protectedFlag, "", erased},
         {"-df", "fw.bin"}, 0, ""},
        {"old flag protected valid: no try finds it up to date", Program::Cli, withNewImage, {"download", "fw.bin"},
         1, "zel-fwtool: download failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ran ran = RunProgram(c.program, c.stage, c.args);
        EXPECT_EQ(ran.result.code, c.code) << ran.result.err;
        EXPECT_TRUE(Has(ran.result.err, c.err)) << ran.result.err;
        EXPECT_FALSE(Has(ran.result.out, "already up to date")) << ran.result.out;
    }
}

// Verification reads a partial last block back whole: behind the image a
// full write leaves 0xFF (the download erases the sector), and a flash that
// kept old bytes there does not hold the image. Only the image's own bytes
// were read back, so a flash write-protected in that padding passed as
// verified. Without verification the tools cannot tell.
TEST(DownloadSafetyTest, VerificationReadsBackThePaddingOfAPartialLastBlock) {
    // The image ends 0x800 bytes into block 3, whose first two bytes are the
    // flag; the flash keeps 16 old bytes further on in that block.
    const std::string padding = "Kind=HidPatch\nWriteProtected=3C00, 3C10\n";
    struct Case {
        const char* what;
        Program program;
        std::vector<std::string> args;
        int code;
        std::string out;
    };
    const Case cases[] = {
        {"zel-fwtool", Program::Cli, {"download", "fw.bin"}, 1, ""},
        {"zel-fwtool --no-skip", Program::Cli, {"download", "fw.bin", "--no-skip"}, 1, ""},
        {"ZelFwTool --verify", Program::ZelFwTool, {"--verify", "-df", "fw.bin"}, -5, kDownloadFailed},
        {"zel-fwtool --no-verify cannot tell", Program::Cli, {"download", "fw.bin", "--no-verify"}, 0, ""},
        {"ZelFwTool without verification cannot tell", Program::ZelFwTool, {"-df", "fw.bin"}, 0, kDownloadOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Stage stage{padding};
        stage.image = Image(3 * kBlock + 0x800);
        Ran ran = RunProgram(c.program, stage, c.args);
        EXPECT_EQ(ran.result.code, c.code) << ran.result.err;
        if (c.program == Program::ZelFwTool) {
            EXPECT_EQ(WithoutBanner(ran.result.out), c.out);
        }
        EXPECT_EQ(FlagValid(ran.flash), c.code == 0);
        EXPECT_NE(ran.flash[0x3C00], 0xFF);
    }
}

// Without a valid flag the boot loader keeps the device in DFU mode after a
// written image: zel-fwtool fails and says what that usually means;
// ZelFwTool reports its success as it always did.
TEST(DownloadSafetyTest, DeviceThatStaysInDfuModeFailsZelFwtool) {
    std::vector<uint8_t> unflagged = Image(16 * kBlock);
    unflagged[kFlagOffset] = unflagged[kFlagOffset + 1] = 0x55;
    struct Case {
        const char* what;
        Program program;
        std::vector<uint8_t> image;
        int code;
        std::string err;
    };
    const Case cases[] = {
        {"no flag in the image", Program::Cli, unflagged, 1,
         "zel-fwtool: the image was written, but the device stayed in DFU mode: its boot loader did not start it. "
         "That usually means the image has no valid flag for this device (0xAA 0xAA at 0x3000"},
        {"an image of 0x3001 bytes", Program::Cli, Image(0x3001), 1, "the device stayed in DFU mode"},
        {"ZelFwTool ignores it", Program::ZelFwTool, unflagged, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Stage stage{"Kind=HidPatch\nBootFlagOffset=0x3000\n"};
        stage.image = c.image;
        std::vector<std::string> args = c.program == Program::Cli
                                            ? std::vector<std::string>{"download", "fw.bin", "--progress=json"}
                                            : std::vector<std::string>{"-df", "fw.bin"};
        Ran ran = RunProgram(c.program, stage, args);
        EXPECT_EQ(ran.result.code, c.code) << ran.result.err;
        EXPECT_TRUE(Has(ran.result.err, c.err)) << ran.result.err;
        if (c.program == Program::Cli) {
            EXPECT_TRUE(Has(ran.result.err, R"({"event":"end","ok":false,"code":1,"message":"download failed: the )"
                                            R"(device stayed in DFU mode"})"))
                << ran.result.err;
        } else {
            EXPECT_EQ(WithoutBanner(ran.result.out), kDownloadOk);
        }
        // The image is in the flash all the same.
        EXPECT_EQ(FirstDifference(ran.flash, ExpectedFlash(stage.flash, stage.image, 0xFFFFFFFF, kFlagOffset)),
                  "same");
    }
}

// The image is read once, and no more of it than the 128 KiB the mask can
// select: a sparse image of a terabyte is written as a short one. An image
// that cannot be read is reported before the device is switched.
TEST(DownloadSafetyTest, ImageIsReadOnceAndNoMoreThanTheMaskCanSelect) {
    const std::vector<uint8_t> head = Image(kMaskedSize);
    constexpr uintmax_t kTerabyte = uintmax_t{1} << 40;
    struct Case {
        Program program;
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {Program::Cli, {"download", "fw.bin", "--truncate"}, "1-1.3 (/sim/hidraw2, 1209:0002): download succeeded\n"},
        {Program::ZelFwTool, {"-df", "fw.bin"}, kDownloadOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.program);
        // The image file is made sparse in the program's folder before the run.
        Stage stage{"Kind=HidPatch\n"};
        stage.image = head;
        std::vector<std::string> args = c.args;
        Ran ran;
        if (c.program == Program::ZelFwTool) {
            ToolDir tool;
            tool.WriteConfig(stage.simulator);
            ASSERT_EQ(tool.WriteFlashTable(zel::test::kFlashTableText).code, 0);
            tool.Dir().Write(zel::test::kFlashFile, stage.flash);
            tool.Dir().Write("fw.bin", head);
            std::error_code error;
            std::filesystem::resize_file(tool.Dir().File("fw.bin"), kTerabyte, error);
            if (error) GTEST_SKIP() << "no sparse file of a terabyte here: " << error.message();
            ran.result = tool.Run(args);
            ran.flash = tool.Dir().Read(zel::test::kFlashFile);
        } else {
            CliDir cli;
            cli.WriteConfig({stage.simulator});
            cli.Dir().Write(CliDir::FlashFile(1), stage.flash);
            cli.Dir().Write("cwd/fw.bin", head);
            std::error_code error;
            std::filesystem::resize_file(cli.CwdFile("fw.bin"), kTerabyte, error);
            if (error) GTEST_SKIP() << "no sparse file of a terabyte here: " << error.message();
            ran.result = cli.Run(args);
            ran.flash = cli.Dir().Read(CliDir::FlashFile(1));
        }
        EXPECT_EQ(ran.result.code, 0) << ran.result.err;
        EXPECT_EQ(c.program == Program::Cli ? ran.result.out : WithoutBanner(ran.result.out), c.out);
        EXPECT_EQ(FirstDifference(ran.flash, ExpectedFlash(stage.flash, head, 0xFFFFFFFF, kFlagOffset)), "same");
    }

    // A file of sysfs says it holds 4096 bytes and delivers a few: it opens,
    // but cannot be read as the image.
    const std::string shortFile = "/sys/devices/system/cpu/online";
    std::error_code error;
    if (!std::filesystem::is_regular_file(shortFile, error) || std::filesystem::file_size(shortFile, error) <= 64)
        GTEST_SKIP() << shortFile << " is not a file that promises more than it holds here";
    CliDir cli;
    cli.WriteConfig({"Kind=HidPatch\n"});
    ProcessResult refused = cli.Run({"download", shortFile, "--progress=json"});
    EXPECT_EQ(refused.code, 3) << refused.err;
    EXPECT_TRUE(Has(refused.err, "zel-fwtool: cannot read image " + shortFile)) << refused.err;
    EXPECT_FALSE(Has(refused.err, "entering-dfu")) << refused.err;
    ToolDir tool;
    tool.WriteConfig("Kind=HidPatch\n");
    ASSERT_EQ(tool.WriteFlashTable(zel::test::kFlashTableText).code, 0);
    ProcessResult failed = zel::test::RunProcess(tool.Dir().File("ZelFwTool"), {"--progress-fd", "3", "-df", shortFile},
                                                 tool.Dir().Path(), {.captureFd3 = true, .environment = {}});
    EXPECT_EQ(failed.code, -5);
    EXPECT_EQ(WithoutBanner(failed.out), kDownloadFailed);
    EXPECT_TRUE(Has(failed.err, "ZelFwTool: cannot read the image " + shortFile)) << failed.err;
    EXPECT_FALSE(Has(failed.fd3, "entering-dfu")) << failed.fd3;
}

// A --flag-offset that cannot be a flag's drops the flag protocol: said on
// standard error, and the download goes on.
TEST(DownloadSafetyTest, FlagOffsetThatDropsTheFlagIsSaid) {
    struct Case {
        const char* what;
        std::string offset;
        std::string err;
    };
    const Case cases[] = {
        {"not a multiple of 4096", "0x1800",
         "zel-fwtool: --flag-offset 0x1800 is not a multiple of 4096: the image will be written without its flag"},
        {"beyond the image", "0x10000",
         "zel-fwtool: --flag-offset 0x10000 lies beyond the image (65536 bytes): the image will be written without "
         "its flag"},
        {"a flag's offset: nothing said", "0x3000", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Stage stage{"Kind=HidPatch\n"};
        Ran ran = RunProgram(Program::Cli, stage, {"download", "fw.bin", "--flag-offset", c.offset});
        EXPECT_EQ(ran.result.code, 0) << ran.result.err;
        if (c.err.empty()) {
            EXPECT_FALSE(Has(ran.result.err, "--flag-offset")) << ran.result.err;
        } else {
            EXPECT_TRUE(Has(ran.result.err, c.err)) << ran.result.err;
        }
    }
}

}  // namespace
