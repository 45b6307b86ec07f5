// The digest that identifies an image in records: SHA-256 of the first
// 128 KiB followed by the length in decimal. The expected values come from
// the shell recipe of the README:
//   { head -c 131072 IMAGE; stat -c %s IMAGE | tr -d '\n'; } | sha256sum
#include "core/ImageDigest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "tool/TempDir.h"

namespace {

using zel::tool::IdentifyImageFile;
using zel::tool::ImageSha256;

// Bytes (7 k + 3) mod 256: no block repeats another at the same offset.
std::vector<uint8_t> Pattern(size_t length) {
    std::vector<uint8_t> bytes(length);
    for (size_t k = 0; k < length; ++k) bytes[k] = static_cast<uint8_t>(k * 7 + 3);
    return bytes;
}

std::vector<uint8_t> Changed(std::vector<uint8_t> bytes, size_t at) {
    bytes[at] ^= 0xFF;
    return bytes;
}

TEST(ImageDigestTest, CoversTheWritableBytesAndTheLength) {
    const std::vector<uint8_t> abcd = {'a', 'b', 'c', 'd'};
    struct Case {
        const char* name;
        std::vector<uint8_t> image;
        const char* sha256;
    };
    const Case cases[] = {
        {"four bytes", abcd, "ed227e14264d2c58c6b46a59d50e57bd3d1eb7bdafd531881cfdcaf5e0cd3ce5"},
        {"one block", Pattern(4096), "ddd52bff57c8ba3bf632d1f3520c53b235e1ddf36dd98855ae3660875ad51ef6"},
        {"exactly 128 KiB", Pattern(131072), "1d547673035b5ba87beb4082d956bbde1b30ef1810157791860dda7c70f10298"},
        {"longer than 128 KiB", Pattern(200000), "3998b2f57a919244bce224d4eee50a1b69cf5f67f739740caa954c14af4eccdc"},
        // Bytes no mask can select do not count; the length does.
        {"changed beyond 128 KiB", Changed(Pattern(200000), 150000),
         "3998b2f57a919244bce224d4eee50a1b69cf5f67f739740caa954c14af4eccdc"},
    };
    zel::test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ImageSha256(c.image.data(), c.image.size()), c.sha256);
        dir.Write("image.bin", c.image);
        const zel::tool::ImageIdentity identity = IdentifyImageFile(dir.WidePath() + L"image.bin");
        EXPECT_EQ(identity.error, "");
        EXPECT_EQ(identity.length, c.image.size());
        EXPECT_EQ(identity.sha256, c.sha256);
    }
    // A byte that a mask can select changes it.
    EXPECT_NE(ImageSha256(Changed(Pattern(200000), 131071).data(), 200000),
              "3998b2f57a919244bce224d4eee50a1b69cf5f67f739740caa954c14af4eccdc");
}

TEST(ImageDigestTest, AFileThatCannotBeReadIsReported) {
    zel::test::TempDir dir;
    std::filesystem::create_directory(dir.File("folder"));
    mkfifo(dir.File("fifo").c_str(), 0600);
    for (const char* name : {"missing.bin", "folder", "fifo"}) {
        SCOPED_TRACE(name);
        const std::wstring path = dir.WidePath() + std::wstring(name, name + std::strlen(name));
        const zel::tool::ImageIdentity identity = IdentifyImageFile(path);
        EXPECT_EQ(identity.sha256, "");
        EXPECT_THAT(identity.error, testing::HasSubstr(dir.File(name)));
    }
}

}  // namespace
