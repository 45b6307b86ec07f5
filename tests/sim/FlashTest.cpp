/*
 * Checks the simulated flash through the DFU-mode transfer commands. A download erases each
 * 4096-byte sector it touches and then writes, a program only ANDs bits in, and an upload streams
 * 64-byte answers. Chunks that are too large, empty, longer than what is left, or past the chip
 * end are refused with a status. Header builds a transfer command, Pattern builds recognisable
 * data, and SendChunks sends the data reports that follow a header and collects their statuses.
 * Further tests show that writes after a RAM patch need accepted parameters, and cover masked
 * image comparison and flash files.
 */
#include <gtest/gtest.h>

#include <functional>

#include "SimTestSupport.h"

namespace zel::sim {
namespace {

using test::Bytes;
using test::Prefix;
using test::RawHost;

// Lays out a transfer header: the code byte, then the address and the length as four big-endian
// bytes each, then an option byte. Header(0x87, 0x3000, 70) gives {0x87, 0, 0, 0x30, 0, 0, 0, 0,
// 0x46, 0}.
Bytes Header(uint8_t code, uint32_t address, uint32_t length, uint8_t option = 0) {
    return {code,
            static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
            static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
            static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
            static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), option};
}

Bytes Pattern(size_t length, uint8_t seed) {
    Bytes bytes(length);
    // Byte i is seed + 3i, wrapped to 8 bits, so Pattern(4, 1) is {1, 4, 7, 10}.
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 3);
    return bytes;
}

// Sends `data` in chunks of the given sizes; returns the status of each.
Bytes SendChunks(RawHost& host, const Bytes& data, const std::vector<size_t>& chunks) {
    Bytes statuses;
    size_t at = 0;
    for (size_t count : chunks) {
        // Each data report is a count byte followed by that many bytes. Past the end of `data` the
        // report is padded with zeros, so a chunk may claim more bytes than the data holds.
        Bytes body = {static_cast<uint8_t>(count)};
        for (size_t i = 0; i < count; ++i) body.push_back(at + i < data.size() ? data[at + i] : 0);
        Bytes answer = host.Ask(body);
        // An empty answer is recorded as 0xEE, so a stalled chunk shows up as a status that no
        // case expects.
        statuses.push_back(answer.empty() ? 0xEE : answer[1]);
        at += count;
    }
    return statuses;
}

Bytes Range(ZelSimDevice& device, uint32_t address, uint32_t length) { return device.Flash().Read(address, length); }

TEST(Flash, DownloadErasesSectorsProgramClearsBits) {
    struct Case {
        const char* name;
        uint8_t fill;  // the whole chip before the transfer
        uint8_t code;
        uint32_t address;
        Bytes data;
        std::vector<size_t> chunks;
        Bytes statuses;
        std::function<void(ZelSimDevice&, const Bytes&)> check;
    };
    const Case cases[] = {
        {"download of 70 bytes erases the rest of its sector only", 0x00, 0x87, 0x3000, Pattern(70, 1), {32, 32, 6},
         {0, 0, 0},
         [](ZelSimDevice& d, const Bytes& data) {
             EXPECT_EQ(Range(d, 0x3000, 70), data);
             // The data ends at 0x3046 and the sector ends at 0x4000, so the remaining 0x0FBA
             // bytes read erased. The bytes just outside the sector keep the 0x00 fill.
             EXPECT_EQ(Range(d, 0x3046, 0x0FBA), Bytes(0x0FBA, 0xFF));
             EXPECT_EQ(Range(d, 0x2FFF, 1), Bytes{0x00});
             EXPECT_EQ(Range(d, 0x4000, 1), Bytes{0x00});
         }},
        {"download across a sector boundary erases both sectors", 0x00, 0x87, 0x0FF0, Pattern(32, 9), {32}, {0},
         [](ZelSimDevice& d, const Bytes& data) {
             EXPECT_EQ(Range(d, 0x0FF0, 32), data);
             // The 32 bytes at 0x0FF0 end at 0x1010 and touch the sectors at 0x0000 and 0x1000.
             // Both are erased around the data, up to 0x2000.
             EXPECT_EQ(Range(d, 0x0000, 0x0FF0), Bytes(0x0FF0, 0xFF));
             EXPECT_EQ(Range(d, 0x1010, 0x0FF0), Bytes(0x0FF0, 0xFF));
             EXPECT_EQ(Range(d, 0x2000, 1), Bytes{0x00});
         }},
        {"a second chunk does not erase what the first wrote", 0x00, 0x87, 0x5000, Pattern(64, 4), {32, 32}, {0, 0},
         [](ZelSimDevice& d, const Bytes& data) { EXPECT_EQ(Range(d, 0x5000, 64), data); }},
        {"program ANDs into the flash and erases nothing", 0xF0, 0x88, 0x0100, {0x0F, 0xFF}, {2}, {0},
         [](ZelSimDevice& d, const Bytes&) {
             // The fill 0xF0 ANDed with 0x0F and 0xFF gives 0x00 and 0xF0. The neighbours at
             // 0x00FF and 0x0102 keep 0xF0, showing that nothing was erased.
             EXPECT_EQ(Range(d, 0x00FF, 4), (Bytes{0xF0, 0x00, 0xF0, 0xF0}));
         }},
        {"program of the flag over erased bytes", 0xFF, 0x88, 0x3000, {0xAA, 0xAA}, {2}, {0},
         [](ZelSimDevice& d, const Bytes&) { EXPECT_TRUE(d.HasValidFlag(0x3000)); }},
        {"a chunk of 33 bytes is refused", 0x00, 0x87, 0x3000, Pattern(40, 1), {33}, {0x01},
         [](ZelSimDevice& d, const Bytes&) { EXPECT_EQ(Range(d, 0x3000, 4), Bytes(4, 0x00)); }},
        {"a chunk longer than what is left is refused", 0x00, 0x87, 0x3000, Pattern(10, 1), {16}, {0x01}, nullptr},
        {"an empty chunk is refused", 0x00, 0x88, 0x3000, Pattern(10, 1), {0}, {0x01}, nullptr},
        {"past the end of the chip", 0x00, 0x87, 0x7FFF0, Pattern(32, 1), {32}, {0x02},
         [](ZelSimDevice& d, const Bytes&) { EXPECT_EQ(Range(d, 0x7FFF0, 16), Bytes(16, 0x00)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimWorld world(SimDeviceKind::DfuMode);
        // The whole chip is filled first, so erased bytes (0xFF) stand out from untouched ones.
        world.Device().Flash().SetBytes(Bytes(world.Device().Flash().Size(), c.fill));
        RawHost host(world);
        // The header announces the whole data length. The overlong case exceeds it with a 16-byte
        // chunk against 10 bytes of data.
        ASSERT_TRUE(host.Send(Header(c.code, c.address, static_cast<uint32_t>(c.data.size()))));
        EXPECT_EQ(SendChunks(host, c.data, c.chunks), c.statuses);
        // Cases without a check test only the statuses.
        if (c.check) c.check(world.Device(), c.data);
        // After the transfer (finished or refused) reports are commands again.
        EXPECT_EQ(Prefix(host.Ask({0x84, 1, 2, 0x9F}), 3), (Bytes{0, 0xEF, 0x40}));
    }
}

TEST(Flash, UploadStreamsAnswersOf64Bytes) {
    SimWorld world(SimDeviceKind::DfuMode);
    Bytes content = Pattern(0x2000, 7);
    world.Device().Flash().SetBytes(content);
    RawHost host(world);

    // Asks for 100 bytes starting at 0x1000.
    ASSERT_TRUE(host.Send({0x89, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 100}));
    Bytes first = host.Read(), second = host.Read();
    // Each streamed answer carries 64 data bytes after byte 0. The first holds 0x1000..0x103F; the
    // second holds the remaining 36 bytes, followed by 28 zeros to fill it.
    EXPECT_EQ(Bytes(first.begin() + 1, first.end()), Bytes(content.begin() + 0x1000, content.begin() + 0x1040));
    EXPECT_EQ(Bytes(second.begin() + 1, second.begin() + 37),
              Bytes(content.begin() + 0x1040, content.begin() + 0x1064));
    EXPECT_EQ(Bytes(second.begin() + 37, second.end()), Bytes(28, 0x00));
    EXPECT_TRUE(host.Read().empty()) << "the stream has ended";

    // Past the end of the chip the flash reads as erased.
    ASSERT_TRUE(host.Send({0x89, 0x00, 0x07, 0xFF, 0xFE, 0x00, 0x00, 0x00, 4}));
    // Four bytes read from 0x7FFFE all come back as 0xFF, and the byte after them is 0.
    EXPECT_EQ(Prefix(host.Read(), 6), (Bytes{0, 0xFF, 0xFF, 0xFF, 0xFF, 0}));
}

// After a RAM patch the device knows no chip until the host configures it.
TEST(Flash, WritesAfterARamPatchNeedAcceptedParameters) {
    SimWorld world(SimDeviceKind::HidPatch);
    RawHost host(world);
    Bytes image = MakeBootImage(0x02, 40);
    // RAM patch: 0x82 starts it, one 0x83 report carries the whole image, and the empty 0x83 ends
    // it.
    ASSERT_TRUE(host.Send({0x82}));
    ASSERT_TRUE(host.Send(test::Join({0x83, static_cast<uint8_t>(image.size())}, image)));
    ASSERT_TRUE(host.Send({0x83, 0}));
    // Gives the patched device time to come back under a new path before the host reopens it.
    world.Clock().SleepMs(800);
    ASSERT_TRUE(host.Reopen());

    ASSERT_TRUE(host.Send(Header(0x87, 0x3000, 2)));
    // Without accepted chip parameters, the download chunk gets status 0x03.
    EXPECT_EQ(host.Ask({2, 0xFF, 0xFF})[1], 0x03);
    // Once this 0x85 report answers status 0, the same download goes through.
    EXPECT_EQ(host.Ask({0x85, 0, 0, 0, 0, 0, 0, 0, 0, 0xEF, 0x40, 0x14, 0, 0, 0x9F})[1], 0x00);
    ASSERT_TRUE(host.Send(Header(0x87, 0x3000, 2)));
    EXPECT_EQ(host.Ask({2, 0x12, 0x34})[1], 0x00);
    EXPECT_EQ(world.Device().Flash().Read(0x3000, 2), (Bytes{0x12, 0x34}));
}

TEST(Flash, ImageComparisonUnderABlockMaskAndFiles) {
    SimWorld world;
    SpiFlash& flash = world.Device().Flash();
    // 3 * 4096 + 100 = 12388 bytes: three full blocks and 100 bytes of block 3.
    Bytes image = Pattern(3 * 4096 + 100, 5);  // the last block is short
    flash.SetBytes(image);
    EXPECT_TRUE(world.Device().FlashMatches(image, 0xFFFFFFFF));
    // One changed byte in block 2 breaks the comparison under the full mask.
    flash.Store(2 * 4096 + 7, Bytes{0x00}.data(), 1);
    EXPECT_FALSE(world.Device().FlashMatches(image, 0xFFFFFFFF));
    // Mask bit n selects block n, so ~0x4 skips block 2.
    EXPECT_TRUE(world.Device().FlashMatches(image, ~0x4u)) << "block 2 is masked out";
    // This byte lies just past the image's end in block 3, so comparing block 3 alone (mask 0x8)
    // still matches.
    flash.Store(3 * 4096 + 100, Bytes{0x00}.data(), 1);
    EXPECT_TRUE(world.Device().FlashMatches(image, 0x8u)) << "only the image's bytes of the last block count";

    // The file round trip must give the same bytes in a second world, and loading a missing file
    // must fail.
    std::string path = ::testing::TempDir() + "sim_flash.bin";
    ASSERT_TRUE(flash.SaveToFile(path));
    SimWorld other;
    ASSERT_TRUE(other.Device().Flash().LoadFromFile(path));
    EXPECT_EQ(other.Device().Flash().Bytes(), flash.Bytes());
    EXPECT_FALSE(other.Device().Flash().LoadFromFile(path + ".missing"));
    std::remove(path.c_str());
}

}  // namespace
}  // namespace zel::sim
