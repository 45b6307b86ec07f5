// The built zel-fwtool run as a person or a script runs it, against
// simulated devices described in its configuration: what it prints on each
// stream, its exit status, and what ends up in each device's flash.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "tool/CliDir.h"
#include "tool/HeldLock.h"
#include "tool/ReportLogFile.h"

namespace {

using zel::test::CliDir;
using zel::test::ProcessResult;
using zel::test::ReadReportLog;

constexpr uint32_t kBlock = 4096;
constexpr uint32_t kFlagOffset = 0x3000;
constexpr char kSimNotice[] = "zel-fwtool: running on ";

// Builds a test image whose bytes differ from block to block, so a block written to the wrong
// place or left out shows up when the flash is compared. Byte i is (0xA0 ^ (i / 4096 % 0x40)) + i
// % 13, cut to eight bits. For example, i = 0 gives 0xA0, and i = 4097 (block 1) gives 0xA1 + 2 =
// 0xA3. The block term repeats only after 64 blocks, so every image used here (at most 50 blocks)
// has a different pattern in each block.
std::vector<uint8_t> Image(uint32_t size) {
    std::vector<uint8_t> image(size);
    for (uint32_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>((0xA0 ^ (i / kBlock % 0x40)) + i % 13);
    // Every image longer than 0x3002 bytes gets 0xAA in its two bytes at kFlagOffset. Images of 16
    // blocks or 200 KiB get them. A two-block image (8192 bytes) does not, because it is too
    // short.
    if (size > kFlagOffset + 2) image[kFlagOffset] = image[kFlagOffset + 1] = 0xAA;
    return image;
}

// The flash of a simulated device holds the image at its start.
bool HoldsImage(const std::vector<uint8_t>& flash, const std::vector<uint8_t>& image) {
    // The size check must come first, because the three-iterator std::equal reads image.size()
    // bytes of flash. A flash shorter than the image then counts as not holding it.
    return flash.size() >= image.size() && std::equal(image.begin(), image.end(), flash.begin());
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each test gets a fresh CliDir with a 16-block fw.bin in its working folder. SetUp writes no
// configuration, so every test calls WriteConfig itself before running the tool.
class CliProcessTest : public testing::Test {
protected:
    void SetUp() override { cli_.Dir().Write("cwd/fw.bin", Image(16 * kBlock)); }
    // Devices are numbered from 1 in configuration order, matching CliDir::FlashFile. A flash file
    // exists only once the tool has saved that device's flash.
    std::vector<uint8_t> Flash(size_t device) const { return cli_.Dir().Read(CliDir::FlashFile(device)); }
    bool FlashWritten(size_t device) const { return cli_.Dir().Exists(CliDir::FlashFile(device)); }

    CliDir cli_;
};

TEST_F(CliProcessTest, ListShowsEveryDeviceWithItsPortPath) {
    // Three devices, which the expected rows show on ports 1-1.3, 1-1.4 and 1-1.5 in configuration
    // order. The third one reports a DFU support word of 0000 and so must show "no".
    cli_.WriteConfig({"Kind=HidPatch\n", "Kind=DfuMode\n", "Kind=HidPatch\nDfuSupport=0\nSerialNumber=NO-DFU\n"});
    ProcessResult text = cli_.Run({"list"});
    EXPECT_EQ(text.code, 0) << text.err;
    EXPECT_TRUE(Has(text.out, "PORT   HIDRAW        ID         RELEASE  MODE    SUB-VERSION  CHIPSET  DFU       SERIAL\n"))
        << text.out;
    EXPECT_TRUE(Has(text.out, "1-1.3  /sim/hidraw0  1209:0002  0100     normal  00010203     0200     0100 yes  SIM-0001\n"))
        << text.out;
    EXPECT_TRUE(Has(text.out, "1-1.4  /sim/hidraw1  040d:37ff  0010     dfu     00000000     ffff     0300 yes"))
        << text.out;
    EXPECT_TRUE(Has(text.out, "1-1.5  /sim/hidraw2  1209:0002  0100     normal  00010203     0200     0000 no   NO-DFU\n"))
        << text.out;
    EXPECT_TRUE(Has(text.err, "zel-fwtool: running on 3 simulated devices, not on USB devices")) << text.err;

    // The JSON order differs from the configuration order: the DFU-mode device (1-1.4) comes last.
    // So index 1 is the third configured device and index 2 is the second.
    ProcessResult json = cli_.Run({"list", "--json"});
    ASSERT_EQ(json.code, 0);
    // Devices in normal mode come first, as the library lists them.
    nlohmann::json devices = nlohmann::json::parse(json.out);
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0]["port"], "1-1.3");
    EXPECT_EQ(devices[0]["hidraw"], "/sim/hidraw0");
    EXPECT_EQ(devices[0]["vendor_id"], "1209");
    EXPECT_EQ(devices[0]["serial"], "SIM-0001");
    EXPECT_EQ(devices[0]["updatable"], true);
    EXPECT_EQ(devices[1]["port"], "1-1.5");
    EXPECT_EQ(devices[1]["dfu_support"], "0000");
    EXPECT_EQ(devices[1]["updatable"], false);
    EXPECT_EQ(devices[2]["port"], "1-1.4");
    EXPECT_EQ(devices[2]["mode"], "dfu");
    EXPECT_EQ(devices[2]["chipset_type"], "ffff");
    // Listing never writes a flash file.
    EXPECT_FALSE(FlashWritten(1) || FlashWritten(2) || FlashWritten(3));
}

TEST_F(CliProcessTest, InfoTellsTheFlashChipOnlyOfADeviceInDfuMode) {
    // Only the first device keeps a serial number in flash. The device at 1-1.4 starts in DFU
    // mode, which is the only mode where info can name the flash chip.
    cli_.WriteConfig({"Kind=HidPatch\nSerialNumberAddr=0x2000\n", "Kind=DfuMode\n"});
    ProcessResult normal = cli_.Run({"info", "--device", "1-1.3"});
    EXPECT_EQ(normal.code, 0) << normal.err;
    EXPECT_TRUE(Has(normal.out, "mode:                   normal\n")) << normal.out;
    EXPECT_TRUE(Has(normal.out, "serial-number address:  0x2000\n")) << normal.out;
    // A device that keeps no serial number in its flash has no address.
    CliDir without;
    without.WriteConfig({"Kind=HidPatch\n"});
    ProcessResult none = without.Run({"info"});
    EXPECT_EQ(none.code, 0) << none.err;
    EXPECT_TRUE(Has(none.out, "serial-number address:  none\n")) << none.out;
    ProcessResult noneJson = without.Run({"info", "--json"});
    // value() is given the default "x", so a missing key yields a string rather than null. The
    // check therefore passes only when the key is present and explicitly null.
    EXPECT_TRUE(nlohmann::json::parse(noneJson.out, nullptr, false).value("serial_number_address", nlohmann::json("x")).is_null())
        << noneJson.out;
    EXPECT_TRUE(Has(normal.out, "flash chip:             identified in DFU mode only")) << normal.out;
    // The expected path joins Config() and the file name with no separator, so it holds only when
    // Config() already ends in one. The normal-mode device on 1-1.3 uses the boot file CTRL2.bin,
    // one of those CliDir writes.
    EXPECT_TRUE(Has(normal.out, "boot file:              " + cli_.Config() + "CTRL2.bin\n")) << normal.out;

    ProcessResult dfu = cli_.Run({"info", "--device", "1-1.4", "--json"});
    ASSERT_EQ(dfu.code, 0) << dfu.err;
    nlohmann::json info = nlohmann::json::parse(dfu.out);
    EXPECT_EQ(info["mode"], "dfu");
    EXPECT_EQ(info["flash_chip"], "W25Q40");
    // Info never switches a device: its mode is as it was.
    ProcessResult after = cli_.Run({"list", "--json"});
    EXPECT_EQ(nlohmann::json::parse(after.out)[0]["mode"], "normal");
}

// --device takes a port path, a hidraw node or a serial number; only that
// device is written, and only its flash file is saved.
TEST_F(CliProcessTest, DeviceIsChosenByPortPathHidrawNodeOrSerial) {
    // written is the 1-based device whose flash file must exist afterwards; nullopt means no
    // device may be written. err is only a part that standard error must contain, and "" matches
    // anything.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int code;
        std::optional<size_t> written;
        std::string err;
    };
    const Case cases[] = {
        {"port path", {"--device", "1-1.4"}, 0, 2, ""},
        {"hidraw node", {"--device", "/sim/hidraw2"}, 0, 3, ""},
        {"serial number", {"--device", "BENCH-2"}, 0, 2, ""},
        {"short option", {"-d", "1-1.3"}, 0, 1, ""},
        {"several and none named: refused", {}, 6, std::nullopt,
         "zel-fwtool: 3 devices qualify; name one with --device (or use download --all):\n"
         "  1-1.3 (/sim/hidraw0, 1209:0002), serial SIM-0001\n"
         "  1-1.4 (/sim/hidraw1, 1209:0002), serial BENCH-2\n"
         "  1-1.5 (/sim/hidraw2, 1209:0001), serial SIM-0003\n"},
        {"no such device", {"--device", "2-7"}, 5, std::nullopt, "zel-fwtool: no device matches '2-7'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CliDir cli;
        // The third device is a boot-loader device. It is the one behind /sim/hidraw2 and the one
        // shown with ID 1209:0001 in the refusal message.
        cli.WriteConfig({"Kind=HidPatch\n", "Kind=HidPatch\nSerialNumber=BENCH-2\n", "Kind=BootLoader\n"});
        cli.Dir().Write("cwd/fw.bin", Image(16 * kBlock));
        std::vector<std::string> args{"download", "fw.bin", "--quiet"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProcessResult result = cli.Run(args);
        EXPECT_EQ(result.code, c.code) << result.err;
        EXPECT_TRUE(Has(result.err, c.err)) << result.err;
        for (size_t device = 1; device <= 3; ++device) {
            bool written = cli.Dir().Exists(CliDir::FlashFile(device));
            // Comparing an optional with a size_t is false for nullopt. So in the refused cases
            // every one of the three flash files must be missing. In the other cases exactly the
            // named device's file must exist.
            EXPECT_EQ(written, c.written == device) << "device " << device;
            if (written) {
                // The boot-loader device keeps its block 0.
                std::vector<uint8_t> flash = cli.Dir().Read(CliDir::FlashFile(device));
                std::vector<uint8_t> image = Image(16 * kBlock);
                ASSERT_GE(flash.size(), image.size());
                // The comparison starts at kBlock for every device, not just the boot-loader one.
                // Block 0 is therefore never checked here.
                EXPECT_TRUE(std::equal(image.begin() + kBlock, image.end(), flash.begin() + kBlock));
            }
        }
        if (c.code == 0) {
            EXPECT_TRUE(Has(result.out, ": download succeeded\n")) << result.out;
        }
    }
}

// A hint names only what the user can run as it is written: the rule
// generator as a subcommand (the one the package's rules are made with),
// and download --all only where it applies.
TEST_F(CliProcessTest, HintsNameOnlyWhatCanBeRunAsWritten) {
    CliDir cli;
    // Two devices qualify, so each subcommand that needs one device must refuse with exit status
    // 6. Only download adds the --all hint.
    cli.WriteConfig({"Kind=HidPatch\n", "Kind=HidPatch\nSerialNumber=BENCH-2\n"});
    const std::string several = "zel-fwtool: 2 devices qualify; name one with --device";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {"info", {"info"}, several + ":\n"},
        {"upload", {"upload", "out.bin"}, several + ":\n"},
        {"download", {"download", "fw.bin"}, several + " (or use download --all):\n"},
    };
    cli.Dir().Write("cwd/fw.bin", Image(16 * kBlock));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProcessResult result = cli.Run(c.args);
        EXPECT_EQ(result.code, 6);
        EXPECT_TRUE(Has(result.err, c.err)) << result.err;
    }

    CliDir denied;
    // With NoAccess=1 the hint must name the tool's own udev-rules subcommand, and must not name
    // the separate export program.
    denied.WriteConfig({"Kind=HidPatch\nNoAccess=1\n"});
    ProcessResult noAccess = denied.Run({"list"});
    EXPECT_TRUE(Has(noAccess.err, "zel-fwtool udev-rules makes it from the configuration")) << noAccess.err;
    EXPECT_FALSE(Has(noAccess.err, "zel-config-export")) << noAccess.err;

    // zel-fwtool udev-rules prints what the package's rule file is made of.
    ProcessResult rules = cli.Run({"udev-rules"});
    EXPECT_EQ(rules.code, 0) << rules.err;
    // The subcommand and the export program must print byte-for-byte the same rules for the same
    // configuration folder.
    ProcessResult exported = zel::test::RunProcess(ZEL_CONFIG_EXPORT_PATH, {"udev-rules", cli.Config()}, cli.Cwd());
    EXPECT_EQ(exported.code, 0) << exported.err;
    EXPECT_EQ(rules.out, exported.out);
    EXPECT_TRUE(Has(rules.out, "SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"f0f0\", ATTRS{idProduct}==\"0f0f\", "
                               "TAG+=\"uaccess\"\n"))
        << rules.out;
    // RunBare is used because Run always puts its own --config first. A --config naming no folder
    // then ends with the configuration status 4.
    ProcessResult missing = cli.RunBare({"--config", "/nonexistent-zel-config", "udev-rules"});
    EXPECT_EQ(missing.code, 4);
}

// Each error: its exit status and what standard error says to do.
TEST_F(CliProcessTest, ErrorsSayWhatWentWrongAndWhatToDo) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        // Every case spells out the device anyway, because the later fields code, err and
        // removeFiles follow it in aggregate order.
        std::string device = "Kind=HidPatch\n";
        int code;
        std::string err;
        std::vector<std::string> removeFiles = {};
    };
    const Case cases[] = {
        {"unknown option", {"download", "fw.bin", "--frobnicate"}, "Kind=HidPatch\n", 2,
         "zel-fwtool: unknown option '--frobnicate'\nsee zel-fwtool download --help\n"},
        {"missing image name", {"download"}, "Kind=HidPatch\n", 2, "FILE is required\nsee zel-fwtool download --help\n"},
        {"missing subcommand", {}, "Kind=HidPatch\n", 2,
         "zel-fwtool: a subcommand is needed: list, info, download, upload, doctor, udev-rules or history\nsee zel-fwtool --help\n"},
        {"bad mask", {"download", "fw.bin", "--mask", "zz"}, "Kind=HidPatch\n", 2, "'zz' is not a hexadecimal number"},
        {"missing value", {"download", "fw.bin", "--device"}, "Kind=HidPatch\n", 2, "--device"},
        {"image missing", {"download", "none.bin"}, "Kind=HidPatch\n", 3, "zel-fwtool: cannot read image none.bin"},
        {"a program learns the end of a run stopped early", {"download", "none.bin", "--progress=json"},
         "Kind=HidPatch\n", 3, R"({"event":"end","ok":false,"code":3,"message":"stopped before the transfer"})"},
        {"image longer than 128 KiB", {"download", "long.bin"}, "Kind=HidPatch\n", 3,
         "image long.bin is 204800 bytes long, but only the first 131072 bytes (32 blocks of 4 KiB) can be written; "
         "use --truncate"},
        {"boot file missing", {"download", "fw.bin"}, "Kind=HidPatch\n", 3, "CTRL2.bin not found", {"CTRL2.bin"}},
        {"output cannot be written", {"upload", "/nonexistent-dir/out.bin"}, "Kind=HidPatch\n", 3,
         "zel-fwtool: cannot write /nonexistent-dir/out.bin: No such file or directory"},
        {"configuration incomplete", {"list"}, "Kind=HidPatch\n", 4, "cannot be loaded", {"zel.dat"}},
        {"no access to the device", {"download", "fw.bin"}, "Kind=HidPatch\nNoAccess=1\n", 5,
         "permission denied. Give your user access to the device with the udev rule "
         "(/usr/lib/udev/rules.d/70-zel-hid.rules"},
        {"kernel without report ioctls", {"download", "fw.bin"}, "Kind=HidPatch\nOldKernel=1\n", 5,
         "HID report transfers through hidraw need Linux 5.11 or later"},
        {"device without DFU support", {"download", "fw.bin"}, "Kind=HidPatch\nDfuSupport=0\n", 5,
         "1-1.3 (/sim/hidraw0, 1209:0002) does not support a firmware update over HID (support word 0x0000)"},
        {"download refused by the device", {"download", "fw.bin"}, "Kind=HidPatch\nFailDownloads=1\n", 1,
         "zel-fwtool: download failed"},
        {"device that stopped answering", {"download", "fw.bin"}, "Kind=HidPatch\nDropOffAtReport=600\n", 1,
         " bytes; the device stopped answering (HIDIOC"},
        {"verification on by default", {"download", "fw.bin"}, "Kind=HidPatch\nWriteProtected=8000, 10000\n", 1,
         "zel-fwtool: download failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CliDir cli;
        cli.WriteConfig({c.device});
        cli.Dir().Write("cwd/fw.bin", Image(16 * kBlock));
        // long.bin is 200 × 1024 = 204800 bytes, over the 131072-byte limit of 32 blocks of 4096
        // bytes. That is the case where the tool asks for --truncate.
        cli.Dir().Write("cwd/long.bin", Image(200 * 1024));
        // The files are removed after WriteConfig has made them. This is how "CTRL2.bin" and
        // "zel.dat" go missing for the boot-file and configuration cases.
        for (const std::string& name : c.removeFiles) std::filesystem::remove(cli.Dir().File(name));
        ProcessResult result = cli.Run(c.args);
        EXPECT_EQ(result.code, c.code) << result.err;
        EXPECT_TRUE(Has(result.err, c.err)) << result.err;
        // Every error here ends before anything reaches standard output. That includes the
        // device-side failures, whose report goes to standard error only.
        EXPECT_EQ(result.out, "");
        // A failed run leaves the flash as it was: its file is not written.
        EXPECT_FALSE(cli.Dir().Exists(CliDir::FlashFile(1)) && c.code != 1);
    }
}

TEST_F(CliProcessTest, VerificationTruncationAndHelp) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string device;
        int code;
        std::string out;
    };
    const Case cases[] = {
        {"--no-verify over a flash that keeps old blocks", {"download", "fw.bin", "--no-verify", "-q"},
         "Kind=HidPatch\nWriteProtected=8000, 10000\n", 0, "1-1.3 (/sim/hidraw2, 1209:0002): download succeeded\n"},
        {"--truncate writes the first 128 KiB", {"download", "long.bin", "--truncate", "-q"}, "Kind=HidPatch\n", 0,
         "1-1.3 (/sim/hidraw2, 1209:0002): download succeeded\n"},
        {"--version", {"--version"}, "Kind=HidPatch\n", 0, "zel-fwtool 0.3\n"},
        {"--help", {"--help"}, "Kind=HidPatch\n", 0, "Usage: zel-fwtool [OPTIONS] SUBCOMMAND"},
        {"download --help", {"download", "--help"}, "Kind=HidPatch\n", 0, "Usage: zel-fwtool download [OPTIONS] FILE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CliDir cli;
        cli.WriteConfig({c.device});
        cli.Dir().Write("cwd/fw.bin", Image(16 * kBlock));
        cli.Dir().Write("cwd/long.bin", Image(200 * 1024));
        ProcessResult result = cli.Run(c.args);
        EXPECT_EQ(result.code, c.code) << result.err;
        EXPECT_TRUE(Has(result.out, c.out)) << result.out;
    }
    CliDir cli;
    cli.WriteConfig({"Kind=HidPatch\n"});
    cli.Dir().Write("cwd/long.bin", Image(200 * 1024));
    // A fresh folder is used so the flash file holds only this truncated download.
    ASSERT_EQ(cli.Run({"download", "long.bin", "--truncate"}).code, 0);
    std::vector<uint8_t> image = Image(200 * 1024);
    image.resize(128 * 1024);
    std::vector<uint8_t> flash = cli.Dir().Read(CliDir::FlashFile(1));
    EXPECT_TRUE(HoldsImage(flash, image));
    // Byte 131072 lies in block 32, where the long image holds (0xA0 ^ 0x20) + 131072 % 13 = 0x80
    // + 6 = 0x86. The flash must hold something else there, showing nothing past 128 KiB was
    // written.
    EXPECT_NE(flash[128 * 1024], Image(200 * 1024)[128 * 1024]);
}

TEST_F(CliProcessTest, UploadThenDownloadRoundTripWithFilesInTheCurrentFolder) {
    cli_.WriteConfig({"Kind=BootLoader\n"});
    // The download must succeed first, so that the upload reads back a known image.
    ASSERT_EQ(cli_.Run({"download", "fw.bin"}).code, 0);
    ProcessResult upload = cli_.Run({"upload", "back.bin"});
    EXPECT_EQ(upload.code, 0) << upload.err;
    EXPECT_EQ(upload.out, "1-1.3 (/sim/hidraw2, 1209:0001): upload succeeded\n");
    std::vector<uint8_t> back = cli_.Dir().Read("cwd/back.bin");
    // An upload returns 0x10000 bytes, which is as long as the 16-block image, so the two can be
    // compared block for block.
    ASSERT_EQ(back.size(), 0x10000u);
    // A boot-loader device keeps block 0: the rest is the image.
    std::vector<uint8_t> image = Image(16 * kBlock);
    EXPECT_TRUE(std::equal(image.begin() + kBlock, image.end(), back.begin() + kBlock));
}

// Unchanged blocks are skipped by default: a second run of the same update
// finds every block in place under a valid flag and writes nothing;
// --no-skip writes the image again.
TEST_F(CliProcessTest, SecondRunOfTheSameUpdateFindsTheDeviceUpToDate) {
    cli_.WriteConfig({"Kind=HidPatch\n"});
    // The first, quiet run writes the image. Only the second run is expected to find nothing to
    // do.
    ASSERT_EQ(cli_.Run({"download", "fw.bin", "-q"}).code, 0);
    // Collects the names of "phase" events, plus any "up-to-date" event, from standard error in
    // order, separated by spaces. Lines that are not JSON objects, such as the simulator notice,
    // are skipped.
    auto phases = [](const std::string& stream) {
        std::string seen;
        std::istringstream lines(stream);
        for (std::string line; std::getline(lines, line);) {
            nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
            if (event.is_discarded() || !event.is_object()) continue;
            if (event["event"] == "phase") seen += event["phase"].get<std::string>() + " ";
            if (event["event"] == "up-to-date") seen += "up-to-date ";
        }
        return seen;
    };
    ProcessResult again = cli_.Run({"download", "fw.bin", "--progress=json"});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(again.out, "1-1.3 (/sim/hidraw2, 1209:0002): already up to date\n");
    // The up-to-date run compares and returns to normal mode without writing, verifying or
    // committing. The forced run below goes through all three of those phases instead.
    EXPECT_EQ(phases(again.err), "entering-dfu comparing up-to-date returning-normal ");
    EXPECT_TRUE(Has(again.err, R"({"event":"end","ok":true,"code":0,"message":"already up to date"})")) << again.err;

    ProcessResult forced = cli_.Run({"download", "fw.bin", "--no-skip", "--progress=json"});
    EXPECT_EQ(forced.code, 0) << forced.err;
    EXPECT_EQ(forced.out, "1-1.3 (/sim/hidraw2, 1209:0002): download succeeded\n");
    EXPECT_EQ(phases(forced.err), "entering-dfu writing verifying committing returning-normal ");
    // After the forced write the device's flash must still hold the same image.
    EXPECT_TRUE(HoldsImage(Flash(1), Image(16 * kBlock)));
}

// A usage error says what was wrong and what was probably meant, and
// points at --help rather than printing the usage over the line that
// matters.
TEST_F(CliProcessTest, UsageErrorsSayWhatWasWrongAndWhatWasMeant) {
    // Here err is all of standard error, compared exactly, so nothing else may be printed around
    // the message and the --help pointer.
    cli_.WriteConfig({"Kind=HidPatch\n"});
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int code;
        std::string err;  // all of standard error
    };
    const Case cases[] = {
        {"unknown subcommand", {"frobnicate"}, 2, "zel-fwtool: unknown subcommand 'frobnicate'\nsee zel-fwtool --help\n"},
        {"mistyped subcommand", {"donwload", "fw.bin"}, 2,
         "zel-fwtool: unknown subcommand 'donwload'; did you mean 'download'?\nsee zel-fwtool --help\n"},
        {"unknown short option", {"-V"}, 2,
         "zel-fwtool: unknown option '-V'; did you mean '--version'?\nsee zel-fwtool --help\n"},
        {"mistyped option of a subcommand", {"upload", "out.bin", "--froce"}, 2,
         "zel-fwtool: unknown option '--froce'; did you mean '--force'?\nsee zel-fwtool upload --help\n"},
        {"option of another subcommand", {"list", "--all"}, 2,
         "zel-fwtool: unknown option '--all'\nsee zel-fwtool list --help\n"},
        {"argument a subcommand does not take", {"list", "extra"}, 2,
         "zel-fwtool: unexpected argument 'extra'\nsee zel-fwtool list --help\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProcessResult result = cli_.Run(c.args);
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, "");
    }
    // A configuration folder that does not exist is a configuration error.
    ProcessResult missing = cli_.RunBare({"--config", "/nonexistent-zel-config", "list"});
    EXPECT_EQ(missing.code, 4);
    EXPECT_EQ(missing.err, "zel-fwtool: the configuration folder /nonexistent-zel-config given with --config does not "
                           "exist\n");
}

// --config, then $ZEL_FWTOOL_CONFIG, then the program folder.
TEST_F(CliProcessTest, ConfigurationComesFromTheFirstPlaceThatExists) {
    // Three complete configuration folders, each giving its device its own serial number. The
    // serial shown by list then tells which folder the tool loaded.
    CliDir fromOption;
    CliDir fromVariable;
    CliDir programDir;
    fromOption.WriteConfig({"Kind=HidPatch\nSerialNumber=FROM-OPTION\n"});
    fromVariable.WriteConfig({"Kind=HidPatch\nSerialNumber=FROM-VARIABLE\n"});
    programDir.WriteConfig({"Kind=HidPatch\nSerialNumber=FROM-PROGRAM-DIR\n"});
    // The program is copied into programDir, and a link to the hidapi library is placed beside it
    // under the library's own file name.
    std::filesystem::copy_file(ZEL_CLI_PATH, programDir.Dir().File("zel-fwtool"));
    std::filesystem::path library = ZEL_HIDAPI_PATH;
    std::filesystem::create_symlink(library, programDir.Dir().File(library.filename().string()));
    // The test is skipped where the system configuration folder exists, since its presence could
    // change which folder a bare run finds.
    if (std::filesystem::exists(ZEL_SYSTEM_CONFIG_DIR)) GTEST_SKIP() << ZEL_SYSTEM_CONFIG_DIR << " exists here";

    const std::string variable = "ZEL_FWTOOL_CONFIG=" + fromVariable.Config();
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> environment;
        std::string serial;
    };
    const Case cases[] = {
        {"--config wins", {"--config", fromOption.Config(), "list"}, {variable}, "FROM-OPTION"},
        {"then the variable", {"list"}, {variable}, "FROM-VARIABLE"},
        {"a variable naming no folder is passed over", {"list"}, {"ZEL_FWTOOL_CONFIG=/nonexistent"}, "FROM-PROGRAM-DIR"},
        {"then the program folder", {"list"}, {"ZEL_FWTOOL_CONFIG="}, "FROM-PROGRAM-DIR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // RunProcess is called directly rather than through Run. That way no --config and no
        // XDG_STATE_HOME are added, and each case's environment is all the tool gets.
        ProcessResult result = zel::test::RunProcess(programDir.Dir().File("zel-fwtool"), c.args, programDir.Cwd(),
                                                     {.captureFd3 = false, .environment = c.environment, .fd3 = {}});
        EXPECT_EQ(result.code, 0) << result.err;
        EXPECT_TRUE(Has(result.out, c.serial)) << result.out;
    }
}

// download --all: a worker per device, in parallel; a table of outcomes; a
// failure anywhere makes the exit status 1, and each worker saves only its
// own device's flash.
TEST_F(CliProcessTest, DownloadAllUpdatesEveryDeviceInParallel) {
    struct Case {
        const char* what;
        std::string third;
        int code;
        std::string row;
    };
    const Case cases[] = {
        {"all succeed", "Kind=HidPatch\n", 0, "1-1.5   ok      "},
        {"one fails", "Kind=HidPatch\nFailDownloads=1\n", 1, "1-1.5   failed  "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CliDir cli;
        // Devices 1 and 2 always succeed; only the third varies. Device 2 is a boot-loader device,
        // which is why only its blocks from kBlock on are compared.
        cli.WriteConfig({"Kind=HidPatch\n", "Kind=BootLoader\n", c.third});
        cli.Dir().Write("cwd/fw.bin", Image(16 * kBlock));
        ProcessResult result = cli.Run({"download", "fw.bin", "--all"});
        EXPECT_EQ(result.code, c.code) << result.err;
        EXPECT_TRUE(Has(result.out, "DEVICE  RESULT  SECONDS  MESSAGE\n")) << result.out;
        EXPECT_TRUE(Has(result.out, "1-1.3   ok      ")) << result.out;
        EXPECT_TRUE(Has(result.out, "1-1.4   ok      ")) << result.out;
        EXPECT_TRUE(Has(result.out, c.row)) << result.out;
        std::vector<uint8_t> image = Image(16 * kBlock);
        EXPECT_TRUE(HoldsImage(cli.Dir().Read(CliDir::FlashFile(1)), image));
        std::vector<uint8_t> second = cli.Dir().Read(CliDir::FlashFile(2));
        ASSERT_GE(second.size(), image.size());
        EXPECT_TRUE(std::equal(image.begin() + kBlock, image.end(), second.begin() + kBlock));
        // A failed worker saves nothing, so the third flash file exists only when all three
        // devices succeeded.
        EXPECT_EQ(cli.Dir().Exists(CliDir::FlashFile(3)), c.code == 0);
    }
}

// The files in a folder, without the folder.
std::set<std::string> FilesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

// An upload never loses the user's file: an existing one is replaced only
// with --force and only by a whole upload; whatever fails, it keeps its
// content and no unfinished file is left beside it.
TEST_F(CliProcessTest, UploadNeverLosesTheUsersFile) {
    const std::string old = "the backup of last week";
    struct Case {
        const char* what;
        std::string device;
        std::vector<std::string> options;
        int code;
        bool replaced;
        std::string err;
    };
    const Case cases[] = {
        {"an existing file without --force", "Kind=HidPatch\n", {}, 3, false,
         "zel-fwtool: backup.bin exists; give --force to replace it"},
        {"the named device is not there", "Kind=HidPatch\n", {"--force", "--device", "9-9.9"}, 5, false,
         "no device matches '9-9.9'"},
        {"the device stops answering during the upload", "Kind=HidPatch\nDropOffAtReport=300\n", {"--force"}, 1,
         false, "zel-fwtool: upload failed"},
        {"a whole upload with --force", "Kind=HidPatch\n", {"--force"}, 0, true, ""},
    };
    // Every case runs twice: once on a plain backup.bin, and once where backup.bin is a symbolic
    // link to kept/real.bin. The file that is kept or replaced is then the link's target.
    for (const bool throughLink : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (throughLink ? ", through a symbolic link" : ""));
            // A fresh CliDir per case leaves the working folder without fw.bin, so the expected
            // file sets hold only what this case made.
            CliDir cli;
            cli.WriteConfig({c.device});
            std::string target = "backup.bin";
            if (throughLink) {
                std::filesystem::create_directories(cli.CwdFile("kept"));
                std::filesystem::create_symlink("kept/real.bin", cli.CwdFile("backup.bin"));
                target = "kept/real.bin";
            }
            cli.Dir().Write("cwd/" + target, old);
            std::vector<std::string> args{"upload", "backup.bin"};
            args.insert(args.end(), c.options.begin(), c.options.end());
            ProcessResult result = cli.Run(args);
            EXPECT_EQ(result.code, c.code) << result.err;
            EXPECT_TRUE(Has(result.err, c.err)) << result.err;
            // The content is read through target, which is the real file. In the link case,
            // replacing the link itself would leave real.bin holding the old text and fail the
            // replaced case.
            std::vector<uint8_t> after = cli.Dir().Read("cwd/" + target);
            if (c.replaced) {
                EXPECT_EQ(after.size(), 0x10000u);
            } else {
                EXPECT_TRUE(std::string(after.begin(), after.end()) == old) << "the file holds " << after.size()
                                                                            << " other bytes";
            }
            // The link must still be a link afterwards, so an upload with --force writes through
            // it rather than putting a plain file in its place.
            EXPECT_EQ(std::filesystem::is_symlink(cli.CwdFile("backup.bin")), throughLink);
            const std::set<std::string> expected = throughLink ? std::set<std::string>{"backup.bin", "kept"}
                                                               : std::set<std::string>{"backup.bin"};
            if (throughLink) {
                EXPECT_EQ(FilesIn(cli.CwdFile("kept")), std::set<std::string>{"real.bin"});
            }
            // The working folder must hold nothing but what was there before. This means no
            // temporary or partial file from a failed or finished upload.
            EXPECT_EQ(FilesIn(cli.Cwd()), expected);
        }
    }
    // A new file that cannot be completed is not made at all.
    CliDir cli;
    cli.WriteConfig({"Kind=HidPatch\nDropOffAtReport=300\n"});
    EXPECT_EQ(cli.Run({"upload", "new.bin"}).code, 1);
    EXPECT_EQ(FilesIn(cli.Cwd()), std::set<std::string>{});
}

// A device that another process holds (its lock file locked, its process
// ID in it) is neither opened nor sent anything: list shows it busy, and a
// command on it waits a few seconds, then ends with 7 and names the process.
TEST_F(CliProcessTest, ADeviceThatAnotherProcessUsesIsLeftAlone) {
    // The lock is held by this test process, so its own process ID is the one the tool must name
    // as the user of the device.
    const std::string pid = std::to_string(getpid());
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int code;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"list", {"list"}, 0, "1-1.4  /sim/hidraw1                      busy (process " + pid + ")\n", ""},
        {"list --json", {"list", "--json"}, 0,
         "    \"port\": \"1-1.4\",\n    \"hidraw\": \"/sim/hidraw1\",\n    \"mode\": \"busy\",\n    \"pid\": " + pid, ""},
        {"a download of it", {"download", "fw.bin", "--device", "1-1.4"}, 7, "",
         "zel-fwtool: 1-1.4 (/sim/hidraw1), busy: process " + pid + " is using it; try again once it has finished\n"},
        {"an upload of it", {"upload", "up.bin", "--device", "/sim/hidraw1"}, 7, "", "busy: process " + pid},
        {"info on it", {"info", "--device", "1-1.4"}, 7, "", "busy: process " + pid},
        {"a download without --device: it counts as a candidate", {"download", "fw.bin"}, 6, "",
         "zel-fwtool: 2 devices qualify; name one with --device (or use download --all):\n"
         "  1-1.3 (/sim/hidraw0, 1209:0002), serial SIM-0001\n"
         "  1-1.4 (/sim/hidraw1), busy: process " + pid + " is using it\n"},
        {"download --all updates the others", {"download", "fw.bin", "--all"}, 7,
         "1-1.4   busy    0.0      process " + pid + " is using it\n", ""},
        {"the other device is free", {"download", "fw.bin", "--device", "1-1.3"}, 0,
         "1-1.3 (/sim/hidraw3, 1209:0002): download succeeded\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CliDir cli;
        // Each device logs its own reports, so the test can tell whether anything at all was sent
        // to the held device.
        cli.WriteConfig({"Kind=HidPatch\nReportLog=dev1.log\n", "Kind=HidPatch\nReportLog=dev2.log\n"});
        cli.Dir().Write("cwd/fw.bin", Image(16 * kBlock));
        // The lock file is the held device's flash file name with ".lock" added. While this object
        // holds it, the second device counts as busy.
        zel::test::HeldLock held(cli.Dir().File(CliDir::FlashFile(2) + ".lock"));
        ASSERT_TRUE(held.Held());
        ProcessResult result = cli.Run(c.args);
        EXPECT_EQ(result.code, c.code) << result.err;
        EXPECT_TRUE(Has(result.out, c.out)) << result.out;
        EXPECT_TRUE(Has(result.err, c.err)) << result.err;
        // Whatever the subcommand and its status, the held device receives no report and its flash
        // is never saved.
        EXPECT_TRUE(ReadReportLog(cli.Dir().File("dev2.log")).empty());
        EXPECT_FALSE(FlashWritten(2));
    }
}

// A worker of download --all, like any run on a device named by its port,
// opens only its own device and sends nothing to the others: each device's
// reports come from this process's parent (the enumeration that finds the
// devices) and from one worker, its own.
TEST_F(CliProcessTest, EachProcessTalksOnlyToItsOwnDevice) {
    cli_.WriteConfig({"Kind=HidPatch\nReportLog=dev1.log\n", "Kind=BootLoader\nReportLog=dev2.log\n"});
    ProcessResult one = cli_.Run({"download", "fw.bin", "--device", "1-1.3"});
    ASSERT_EQ(one.code, 0) << one.err;
    // A run naming 1-1.3 must leave the second device's log empty.
    EXPECT_FALSE(ReadReportLog(cli_.Dir().File("dev1.log")).empty());
    EXPECT_TRUE(ReadReportLog(cli_.Dir().File("dev2.log")).empty());
    // dev1.log is removed so the --all run below starts from an empty log. dev2.log is already
    // empty.
    std::filesystem::remove(cli_.Dir().File("dev1.log"));

    ProcessResult all = cli_.Run({"download", "fw.bin", "--all", "--no-skip"});
    ASSERT_EQ(all.code, 0) << all.err;
    // Each log must show exactly two process IDs: the parent's and one worker's. Only one ID, the
    // parent's, may appear in both logs.
    const std::set<int> first = zel::test::ProcessesIn(ReadReportLog(cli_.Dir().File("dev1.log")));
    const std::set<int> second = zel::test::ProcessesIn(ReadReportLog(cli_.Dir().File("dev2.log")));
    std::set<int> both;
    std::set_intersection(first.begin(), first.end(), second.begin(), second.end(), std::inserter(both, both.end()));
    EXPECT_EQ(first.size(), 2u);
    EXPECT_EQ(second.size(), 2u);
    EXPECT_EQ(both.size(), 1u) << "only the parent talks to both";
}

}  // namespace
