/*
 * Identifies an image file by its length and a SHA-256 of at most its first kMaskedImageBytes
 * bytes followed by its length written in decimal. IdentifyImageFile reads only that head and
 * reports failures as text in the identity's error, leaving the digest empty.
 */
#include "core/ImageDigest.h"

#include <nettle/sha2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "core/FirmwareTransfer.h"
#include "platform/Platform.h"

namespace zel::tool {

namespace {

// Two lowercase digits per byte, high nibble first: 0xA5 gives "a5".
std::string HexDigits(const uint8_t* bytes, size_t count) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return text;
}

}  // namespace

std::string ImageSha256(const uint8_t* bytes, uint64_t length) {
    sha256_ctx context;
    sha256_init(&context);
    // Only the head is hashed, so bytes must hold at least min(length, kMaskedImageBytes) of them.
    sha256_update(&context, static_cast<size_t>(std::min(length, kMaskedImageBytes)), bytes);
    const std::string decimal = std::to_string(length);
    // The length is added as decimal text, so a length of 1000 appends "1000" and files whose
    // heads match but whose lengths differ get different digests.
    sha256_update(&context, decimal.size(), reinterpret_cast<const uint8_t*>(decimal.data()));
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&context, sizeof(digest), digest);
    return HexDigits(digest, sizeof(digest));
}

ImageIdentity IdentifyImageFile(const std::wstring& path) {
    const std::string name = platform::ToUtf8(path);
    ImageIdentity identity;
    // A folder opens as a stream, and a FIFO would wait for a writer.
    std::error_code error;
    if (!std::filesystem::is_regular_file(name, error)) {
        identity.error = "cannot read " + name + ": " + (error ? error.message() : "not a regular file");
        return identity;
    }
    std::ifstream file(name, std::ios::binary | std::ios::ate);
    // Opened at the end, so tellg gives the size; -1 when the file could not be opened.
    const std::streamoff end = file ? static_cast<std::streamoff>(file.tellg()) : -1;
    if (end < 0) {
        identity.error = "cannot read " + name + ": " + std::strerror(errno);
        return identity;
    }
    identity.length = static_cast<uint64_t>(end);
    std::vector<uint8_t> head(static_cast<size_t>(std::min(identity.length, kMaskedImageBytes)));
    file.seekg(0);
    // Fails when fewer bytes than the head's size remain, as with a file that shrank after its
    // size was read.
    if (!file.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()))) {
        identity.error = "cannot read " + name + ": " + std::strerror(errno);
        return identity;
    }
    identity.sha256 = ImageSha256(head.data(), identity.length);
    return identity;
}

}  // namespace zel::tool
