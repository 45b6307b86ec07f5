// The launcher with the built ZelFwTool beside it (under the name it starts,
// "ZelFwTool.dll"), against a simulated device: the firmware file named in
// the launcher's configuration is the file the tool writes into the flash,
// whatever encoding the configuration was saved in.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ToolRun.h"
#include "tool/ToolDir.h"

namespace zel::launcher {
namespace {

constexpr uint32_t kBlock = 4096;
constexpr uint32_t kImageSize = 8 * kBlock;
constexpr uint32_t kFlashSize = 512 * 1024;
constexpr uint32_t kSubVersionOffset = 0x1000;
constexpr uint32_t kFlagOffset = 0x3000;
constexpr uint8_t kSubVersion[] = {0x03, 0x02, 0x01, 0x00};

// The device's flash before the run, and an image with the device's
// sub-version and a valid flag; neither holds an erased byte.
std::vector<uint8_t> WithSubVersion(std::vector<uint8_t> bytes) {
    std::copy(std::begin(kSubVersion), std::end(kSubVersion), bytes.begin() + kSubVersionOffset);
    return bytes;
}
std::vector<uint8_t> InitialFlash() { return WithSubVersion(std::vector<uint8_t>(kFlashSize, 0x11)); }
std::vector<uint8_t> Image() {
    std::vector<uint8_t> image(kImageSize);
    for (uint32_t i = 0; i < kImageSize; ++i) image[i] = static_cast<uint8_t>(0x20 + i % 97);
    image = WithSubVersion(image);
    image[kFlagOffset] = image[kFlagOffset + 1] = 0xAA;
    return image;
}

// "[DFU]\r\nFirmware=fw-é.bin\r\n" in UTF-16 with its mark.
std::string Utf16Config(bool bigEndian) {
    const std::wstring text = L"[DFU]\r\nFirmware=fw-\u00e9.bin\r\n";
    std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (wchar_t c : text) {
        const auto high = static_cast<char>(c >> 8), low = static_cast<char>(c & 0xFF);
        bytes += bigEndian ? std::string{high, low} : std::string{low, high};
    }
    return bytes;
}

TEST(LauncherWithToolTest, TheNamedFileIsTheOneWritten) {
    struct Case {
        const char* what;
        std::string config;  // the bytes of ZelFwUpd.ini
        std::string image;   // the bytes of the image file's name
        std::wstring message;
    };
    const Case cases[] = {
        {"Latin-1 configuration", "[DFU]\nFirmware=fw-\xe9.bin\n", "fw-\xe9.bin", L"Firmware download successfully!"},
        {"Latin-1 configuration, file named in UTF-8", "[DFU]\nFirmware=fw-\xe9.bin\n", "fw-\xc3\xa9.bin",
         L"File not exist!"},
        {"UTF-8 configuration", "[DFU]\nFirmware=fw-\xc3\xa9.bin\n", "fw-\xc3\xa9.bin",
         L"Firmware download successfully!"},
        {"UTF-16LE configuration", Utf16Config(false), "fw-\xc3\xa9.bin", L"Firmware download successfully!"},
        {"UTF-16BE configuration", Utf16Config(true), "fw-\xc3\xa9.bin", L"Firmware download successfully!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::ToolDir tool;
        tool.WriteConfig("Kind=HidPatch\n");
        ASSERT_EQ(tool.WriteFlashTable(test::kFlashTableText).code, 0);
        std::filesystem::create_symlink("ZelFwTool", tool.Dir().File("ZelFwTool.dll"));
        tool.Dir().Write("ZelFwUpd.ini", c.config);
        tool.Dir().Write(test::kFlashFile, InitialFlash());
        tool.Dir().Write(c.image, Image());

        EXPECT_EQ(RunFirmwareTool(tool.Dir().WidePath()), c.message);
        const std::vector<uint8_t> flash = tool.Dir().Read(test::kFlashFile);
        const bool written = c.message == L"Firmware download successfully!";
        EXPECT_EQ(std::vector<uint8_t>(flash.begin(), flash.begin() + kImageSize) == Image(), written);
        EXPECT_EQ(flash == InitialFlash(), !written);
    }
}

}  // namespace
}  // namespace zel::launcher
