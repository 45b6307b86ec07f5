/*
 * Builds a scratch directory under /tmp from the try-mode files, and a synthetic firmware image.
 * The constructor works in a fixed order: make the directory, copy the configuration with its
 * real-time setting off, encrypt the flash table with the password read from that copy, load the
 * configuration, then write one boot file per controller and the image. Each step reports through
 * Fail, and the constructor stops at the first failure. The destructor clears the library's global
 * table pointers, then removes the directory if one was made.
 */
#include "ToolFiles.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/FlashTable.h"
#include "platform/Platform.h"
#include "sim/BootImage.h"

namespace zel::bench {

namespace {

// The files of the "try it" mode (tool/try in the source tree).
constexpr char kTryFilesDir[] = ZEL_TRY_FILES_DIR;
constexpr char kFlashTableText[] = "flash-table.txt";
constexpr char kDirTemplate[] = "/tmp/zel-bench-XXXXXX";
constexpr char kBootFileSuffix[] = ".bin";
constexpr size_t kBootPayloadBytes = 512;

// What the simulated devices report as their firmware sub-version, and where
// their firmware keeps it.
constexpr uint32_t kSubVersion = 0x00010203;
constexpr uint32_t kSubVersionOffset = 0x1000;
constexpr uint8_t kFlagValid = 0xAA;
constexpr size_t kFlagLength = 2;

std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void PutLe32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

std::vector<uint8_t> MakeFirmwareImage(uint32_t bytes) {
    std::vector<uint8_t> image(bytes);
    // Deterministic filler: byte i is (i*31 + i/256 + 7) mod 256, so byte 1 is 38 and byte 256 is
    // 7944 mod 256 = 8.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 31 + (i >> 8) + 7);
    // Stored little-endian, and only when all four bytes fit, so an image of 0x1004 bytes or more
    // carries it.
    if (image.size() >= kSubVersionOffset + 4) PutLe32(image, kSubVersionOffset, kSubVersion);
    // Set only when the image reaches beyond the flag's two bytes; an image of exactly 0x3002
    // bytes gets no flag.
    if (image.size() > kImageFlagOffset + kFlagLength) {
        image[kImageFlagOffset] = kFlagValid;
        image[kImageFlagOffset + 1] = kFlagValid;
    }
    return image;
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    file.close();
    // Checked after close, so a failed open, write or final flush all show as false.
    return !file.fail();
}

ToolFiles::ToolFiles(uint32_t imageBytes) : image_(MakeFirmwareImage(imageBytes)) {
    std::string pattern = kDirTemplate;
    // mkdtemp replaces the trailing XXXXXX in place, so pattern then holds the created path.
    if (mkdtemp(pattern.data()) == nullptr) {
        Fail("cannot make a scratch directory");
        return;
    }
    dir_ = pattern + "/";
    // The table's password comes from the copied configuration, so the copy must come first; the
    // configuration is loaded only once both files exist.
    if (!CopyConfiguration() || !WriteFlashTable()) return;
    if (!config_.Load(platform::FromUtf8(dir_))) {
        Fail("the configuration in " + dir_ + " did not load");
        return;
    }
    if (!WriteBootFiles()) return;
    if (!WriteBytes(dir_ + kImageFileName, image_)) Fail("cannot write the image");
}

ToolFiles::~ToolFiles() {
    // Cleared before the directory goes, and also when the constructor failed part way.
    g_pKnownIDs_NormalMode = nullptr;
    g_pKnownDfuPatchInfos = nullptr;
    g_pFlashInfo = nullptr;
    if (dir_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::wstring ToolFiles::ImagePath() const { return platform::FromUtf8(dir_ + kImageFileName); }

bool ToolFiles::Fail(const std::string& message) {
    // Only the first message is kept, since later failures follow from it; returning false lets
    // callers write return Fail(...).
    if (error_.empty()) error_ = message;
    return false;
}

bool ToolFiles::CopyConfiguration() {
    std::vector<uint8_t> ini = ReadBytes(std::string(kTryFilesDir) + "/" + platform::ToUtf8(tool::kConfigFileName));
    if (ini.empty()) return Fail("cannot read the configuration of the try mode in " + std::string(kTryFilesDir));
    // The example follows the wall clock so that people can watch it; the
    // benchmarks measure the programs' own cost, on the virtual clock.
    const std::string realTime = "\nRealTime=1";
    std::string text(ini.begin(), ini.end());
    // Turns the 1 of the first match into 0; without that line the configuration is copied
    // unchanged.
    if (const size_t at = text.find(realTime); at != std::string::npos) text[at + realTime.size() - 1] = '0';
    ini.assign(text.begin(), text.end());
    if (!WriteBytes(dir_ + platform::ToUtf8(tool::kConfigFileName), ini)) return Fail("cannot write the configuration");
    return true;
}

// The table file is the text table encrypted with the configured password,
// as zel-flash-table makes it.
bool ToolFiles::WriteFlashTable() {
    std::vector<uint8_t> table = ReadBytes(std::string(kTryFilesDir) + "/" + kFlashTableText);
    if (table.empty()) return Fail("cannot read the flash table text of the try mode");
    std::wstring password = tool::ReadFlashTablePassword(platform::FromUtf8(dir_) + tool::kConfigFileName);
    // Encrypts in place, so the bytes written are the encrypted table.
    tool::CryptFlashTable(table.data(), table.size(), password);
    if (!WriteBytes(dir_ + platform::ToUtf8(tool::kFlashTableFileName), table)) return Fail("cannot write the flash table");
    return true;
}

// Controller N of the configuration serves chip family N (the chipset type's
// high byte), so its boot file carries family N.
bool ToolFiles::WriteBootFiles() {
    // Without a controller list no boot file can be named, so this counts as a failure.
    const tool::CNameList* names = config_.m_pControllerNames.get();
    if (names == nullptr) return Fail("the configuration names no controllers");
    // The name's index is its family: the third name gets family 2, written as that name plus
    // .bin.
    for (size_t family = 0; family < names->names.size(); ++family) {
        std::string path = dir_ + platform::ToUtf8(names->names[family]) + kBootFileSuffix;
        if (!WriteBytes(path, sim::MakeBootImage(static_cast<uint8_t>(family), kBootPayloadBytes)))
            return Fail("cannot write " + path);
    }
    return true;
}

}  // namespace zel::bench
