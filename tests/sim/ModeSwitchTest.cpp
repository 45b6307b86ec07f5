/*
 * Covers how simulated devices leave normal mode for DFU mode and how they return. The direct
 * switch command on a boot-loader device is tested with on-time, late, missing and wrongly
 * identified re-enumeration, and with a device that lingers before it leaves. RAM patches over HID
 * reports are judged by their boot-image check, and register loaders need their preparation
 * registers and a trigger. The return to normal mode reports the flashed sub-version, or stays in
 * DFU mode when there is no valid flag. IdentityOnPort reads what sits on the device's hub port,
 * SendHidPatch and RegisterHost spell the loaders out report by report, and the virtual clock is
 * advanced to the exact millisecond of each change.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>

#include "SimTestSupport.h"

namespace zel::sim {
namespace {

using test::Bytes;
using test::Prefix;
using test::RawHost;

// Vendor id 0x040D in the high half and product id 0x37FF in the low half, the same packing the
// bus uses for HID identities.
constexpr uint32_t kDfuIdentity = 0x040D37FF;

// Identity of whatever sits on the device's port, 0 when the port is empty.
uint32_t IdentityOnPort(SimWorld& world) {
    // The port is looked up each time, so this sees whatever node re-enumerated there, not the
    // node the test started with.
    NodeId device = world.Bus().DeviceOnPort(world.Hub(), world.Device().Port());
    if (device == 0) return 0;
    for (NodeId hid : world.Bus().HidNodes()) {
        NodeId parent = world.Bus().Parent(hid);
        // A plain HID device has its HID node directly below it, while a composite device has it
        // below an interface node, so both the parent and the grandparent are checked.
        if (parent == device || world.Bus().Parent(parent) == device) return world.Bus().HidIdentity(hid);
    }
    return 0;
}

TEST(ModeSwitch, DirectSwitchDropsOffAndComesBackOnTheSamePortAsConfigured) {
    struct Case {
        const char* name;
        Reenumeration reenumeration;
        uint32_t backAtMs;  // 0: never
        uint32_t identity;
    };
    const Case cases[] = {
        {"on time", Reenumeration::OnTime, 800, kDfuIdentity},
        {"late", Reenumeration::Late, 5000, kDfuIdentity},
        {"never", Reenumeration::Never, 0, 0},
        {"wrong identity", Reenumeration::WrongIdentity, 800, 0x12090001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZelSimDeviceConfig config = MakeDeviceConfig(SimDeviceKind::BootLoader);
        config.switching.reenumeration = c.reenumeration;
        // Only the Late case uses this value, which makes its come-back due at 5000 ms.
        config.switching.lateComeBackMs = 5000;
        SimWorld world(config);
        RawHost host(world);
        NodeId before = world.Device().UsbNode();

        // The boot-loader device drops off at once after 0x07, leaving its port empty.
        ASSERT_TRUE(host.Send({0x07}));
        EXPECT_EQ(world.Device().Mode(), SimDeviceMode::Off);
        EXPECT_EQ(world.Bus().DeviceOnPort(world.Hub(), world.Device().Port()), 0u);
        EXPECT_FALSE(host.Send({0x03})) << "the old interface is gone";

        // For Never, 400,000 ms pass with nothing coming back. For the other cases, the device
        // appears exactly at backAtMs and not 1 ms earlier.
        uint32_t wait = c.backAtMs == 0 ? 400'000 : c.backAtMs;
        world.Clock().SleepMs(wait - 1);
        EXPECT_EQ(IdentityOnPort(world), 0u);
        world.Clock().SleepMs(1);
        EXPECT_EQ(IdentityOnPort(world), c.identity);
        if (c.identity == 0) continue;
        NodeId after = world.Device().UsbNode();
        // Re-enumeration makes a new node, with a larger id, on the same hub and port.
        EXPECT_GT(after, before);
        EXPECT_EQ(world.Bus().HubPort(after), world.Device().Port());
        EXPECT_EQ(world.Bus().Parent(after), world.Hub());
        // Only the DFU identity comes back as a plain HID device; the wrong identity comes back
        // composite.
        EXPECT_EQ(world.Bus().IsComposite(after), c.identity != kDfuIdentity);
        if (c.identity == kDfuIdentity) {
            EXPECT_TRUE(world.Bus().IsHidNode(world.Bus().FirstChild(after))) << "a plain HID device";
        }
    }
}

// A device may stay on the bus a while after the command, answering
// nothing, before it leaves; it is back `comeBackMs` after it left.
TEST(ModeSwitch, DeviceThatStaysAWhileAnswersNothingUntilItLeaves) {
    ZelSimDeviceConfig config = MakeDeviceConfig(SimDeviceKind::BootLoader);
    // The device stays 300 ms before leaving and returns 200 ms after it left, so it is back 500
    // ms after the command.
    config.switching.leaveAfterMs = 300;
    config.switching.comeBackMs = 200;
    SimWorld world(config);
    RawHost host(world);
    const std::wstring normalPath = world.Device().Path();

    ASSERT_TRUE(host.Send({0x07}));
    EXPECT_EQ(world.Device().Path(), normalPath);
    // While it stays, the normal identity 0x12090001 is still on the port and the path is
    // unchanged.
    EXPECT_EQ(IdentityOnPort(world), 0x12090001u);
    EXPECT_TRUE(host.Ask({0x03}).empty()) << "it answers nothing";
    world.Clock().SleepMs(299);
    EXPECT_EQ(world.Device().Path(), normalPath);
    world.Clock().SleepMs(1);
    // It leaves at exactly 300 ms.
    EXPECT_EQ(world.Device().Mode(), SimDeviceMode::Off);
    EXPECT_EQ(IdentityOnPort(world), 0u);
    world.Clock().SleepMs(199);
    EXPECT_EQ(IdentityOnPort(world), 0u);
    world.Clock().SleepMs(1);
    // The DFU identity appears at 300 + 200 = 500 ms.
    EXPECT_EQ(IdentityOnPort(world), kDfuIdentity);
}

TEST(ModeSwitch, DirectSwitchNeedsTheBootLoaderBit) {
    SimWorld world(SimDeviceKind::HidPatch);
    RawHost host(world);
    // A kind without the boot-loader bit accepts 0x07 but ignores it, even after 2000 ms.
    ASSERT_TRUE(host.Send({0x07}));
    world.Clock().SleepMs(2000);
    EXPECT_EQ(world.Device().Mode(), SimDeviceMode::Normal);
    EXPECT_TRUE(host.Send({0x03})) << "still the same interface";
}

// Sends a boot image the way the HID patch loader does: 0x82, chunks of 60
// bytes through 0x83, then the empty 0x83.
void SendHidPatch(RawHost& host, const Bytes& image) {
    ASSERT_TRUE(host.Send({0x82}));
    // A 300-byte image goes as five chunks of 60 bytes; a 44-byte image goes as one chunk of 44.
    for (size_t at = 0; at < image.size(); at += 60) {
        size_t count = std::min<size_t>(60, image.size() - at);
        ASSERT_TRUE(host.Send(test::Join({0x83, static_cast<uint8_t>(count)}, image, at, count)));
    }
    // An 0x83 report with length 0 ends the patch, and the device checks the image at that point.
    ASSERT_TRUE(host.Send({0x83, 0}));
}

TEST(ModeSwitch, RamPatchEntersDfuModeOnlyForAValidBootImageOfTheChip) {
    const uint8_t family = 0x02;
    auto corrupt = [](Bytes image) {
        // Flips one bit at offset 40, inside the payload of the 300-byte images used here.
        image[40] ^= 0x01;
        return image;
    };
    auto truncated = [](Bytes image) {
        image.resize(image.size() - 1);
        return image;
    };
    auto renamed = [](Bytes image) {
        // A changed first byte is what the case expects to be rejected as BadMagic.
        image[0] = 'X';
        return image;
    };
    struct Case {
        const char* name;
        Bytes image;
        BootImageCheck check;
    };
    const Case cases[] = {
        {"valid", MakeBootImage(family, 300), BootImageCheck::Valid},
        {"valid, one chunk", MakeBootImage(family, 44), BootImageCheck::Valid},
        {"other chip family", MakeBootImage(0x01, 300), BootImageCheck::WrongChip},
        {"not a boot image", renamed(MakeBootImage(family, 300)), BootImageCheck::BadMagic},
        {"truncated", truncated(MakeBootImage(family, 300)), BootImageCheck::Truncated},
        {"corrupt payload", corrupt(MakeBootImage(family, 300)), BootImageCheck::BadChecksum},
        {"shorter than a header", Bytes(12, 0x5A), BootImageCheck::TooShort},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimWorld world(SimDeviceKind::HidPatch);
        RawHost host(world);
        NodeId before = world.Device().UsbNode();
        SendHidPatch(host, c.image);

        // Every completed patch, valid or not, leaves a boot check result.
        ASSERT_TRUE(world.Device().LastBootCheck().has_value());
        EXPECT_EQ(*world.Device().LastBootCheck(), c.check) << ToString(*world.Device().LastBootCheck());
        // The host reads the header back through the RAM window.
        EXPECT_EQ(world.Device().Ram(0, std::min<size_t>(16, c.image.size())), Prefix(c.image, 16));
        // 800 ms is long enough for a valid patch to drop off and come back in DFU mode.
        world.Clock().SleepMs(800);
        if (c.check == BootImageCheck::Valid) {
            EXPECT_EQ(world.Device().Mode(), SimDeviceMode::Dfu);
            EXPECT_EQ(IdentityOnPort(world), kDfuIdentity);
        } else {
            EXPECT_EQ(world.Device().Mode(), SimDeviceMode::Normal);
            // A refused patch keeps the same USB node, and the normal interface still answers.
            EXPECT_EQ(world.Device().UsbNode(), before) << "a refused patch does not drop off";
            EXPECT_TRUE(host.Send({0x03}));
        }
    }
}

TEST(ModeSwitch, RamCopyDataWithoutStartIsIgnored) {
    SimWorld world(SimDeviceKind::HidPatch);
    RawHost host(world);
    Bytes image = MakeBootImage(0x02, 20);
    // Without the 0x82 start, the 0x83 data and end reports do nothing: there is no boot check and
    // RAM stays zero.
    ASSERT_TRUE(host.Send(test::Join({0x83, static_cast<uint8_t>(image.size())}, image)));
    ASSERT_TRUE(host.Send({0x83, 0}));
    EXPECT_FALSE(world.Device().LastBootCheck().has_value());
    EXPECT_EQ(world.Device().Ram(0, 4), Bytes(4, 0));
}

// The register loaders, written out report by report.
class RegisterHost {
public:
    explicit RegisterHost(RawHost& host) : host_(host) {}
    // Addresses go low byte first, and the value comes back in byte 5 of the answer.
    uint8_t Read(uint16_t address) {
        return host_.Ask({0x01, static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8)})[5];
    }
    void Write(uint16_t address, uint8_t value) {
        ASSERT_TRUE(host_.Send({0x02, static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8), value}));
    }
    // Read-modify-write that clears `bits` and keeps the rest: a register holding 0x87 with bits
    // 0x03 becomes 0x84.
    void Clear(uint16_t address, uint8_t bits) { Write(address, Read(address) & static_cast<uint8_t>(~bits)); }
    // Returns the number of reads it took to see bit 0 set, from 1 to 99, or -1 if the bit never
    // came.
    int WaitReady(uint16_t address) {
        for (int reads = 1; reads < 100; ++reads) {
            if ((Read(address) & 0x01) != 0) return reads;
        }
        return -1;
    }
    void WriteImage(const Bytes& image) {
        // The image goes byte by byte into the registers from 0x4000 up.
        for (size_t i = 0; i < image.size(); ++i) Write(static_cast<uint16_t>(0x4000 + i), image[i]);
    }

private:
    RawHost& host_;
};

TEST(ModeSwitch, RegisterLoadersNeedTheirPreparationAndTrigger) {
    // KR7120 loader: optional preparation clears bits in four registers; an optional ready wait on
    // 0x0524 is followed by clearing bit 0 of two registers; then the image is written and 0x000C
    // is triggered.
    auto load7120 = [](RegisterHost& r, uint8_t family, bool prepare, bool waitReady) {
        if (prepare) {
            r.Clear(0x0228, 0x03);
            r.Clear(0x022C, 0x03);
            r.Clear(0x0F60, 0x02);
            r.Clear(0x0F50, 0x02);
        }
        if (waitReady) {
            // The simulated ready bit shows on the third read.
            EXPECT_EQ(r.WaitReady(0x0524), 3);
            r.Clear(0x0520, 0x01);
            r.Clear(0x0528, 0x01);
        }
        r.WriteImage(MakeBootImage(family, 100));
        r.Write(0x000C, 0x01);
    };
    // KR7126 loader: its preparation covers five registers and three ready waits. The trigger
    // address is a parameter, so the wrong one can be tried.
    auto load7126 = [](RegisterHost& r, uint8_t family, bool prepare, uint16_t trigger) {
        if (prepare) {
            for (uint16_t address : {0x0260, 0x026D, 0x0294, 0x02B6, 0x02CE}) r.Clear(address, 0x03);
            for (uint16_t address : {0x0524, 0x1124, 0x1424}) EXPECT_EQ(r.WaitReady(address), 3);
            for (uint16_t address : {0x0520, 0x1120, 0x1420, 0x1128, 0x1428}) r.Clear(address, 0x01);
        }
        r.WriteImage(MakeBootImage(family, 100));
        r.Write(trigger, 0x01);
    };
    struct Case {
        const char* name;
        SimDeviceKind kind;
        uint16_t chipsetType;
        std::function<void(RegisterHost&, uint8_t)> load;
        SimDeviceMode mode;
        std::map<uint16_t, uint8_t> registers;  // checked while still in normal mode
    };
    const Case cases[] = {
        {"KR7120 family 1, low 0x80", SimDeviceKind::RegisterPatch7120, 0x0180,
         [&](RegisterHost& r, uint8_t f) { load7120(r, f, true, true); }, SimDeviceMode::Dfu, {}},
        {"KR7120 family 1, low 0x7F needs no ready wait", SimDeviceKind::RegisterPatch7120, 0x017F,
         [&](RegisterHost& r, uint8_t f) { load7120(r, f, true, false); }, SimDeviceMode::Dfu, {}},
        {"KR7120 family 0 without the ready wait", SimDeviceKind::RegisterPatch7120, 0x0000,
         [&](RegisterHost& r, uint8_t f) { load7120(r, f, true, false); }, SimDeviceMode::Normal,
         {{0x0228, 0x84}, {0x022C, 0x40}, {0x0F60, 0x24}, {0x0F50, 0x00}, {0x0520, 0x11}}},
        {"KR7120 without preparation", SimDeviceKind::RegisterPatch7120, 0x0180,
         [&](RegisterHost& r, uint8_t f) { load7120(r, f, false, true); }, SimDeviceMode::Normal,
         {{0x0228, 0x87}, {0x0520, 0x10}}},
        {"KR7126", SimDeviceKind::RegisterPatch7126, 0x0200,
         [&](RegisterHost& r, uint8_t f) { load7126(r, f, true, 0x0005); }, SimDeviceMode::Dfu, {}},
        {"KR7126 with the other family's trigger", SimDeviceKind::RegisterPatch7126, 0x0200,
         [&](RegisterHost& r, uint8_t f) { load7126(r, f, true, 0x000C); }, SimDeviceMode::Normal,
         {{0x026D, 0x80}, {0x1420, 0x80}, {0x000C, 0x01}}},
        {"KR7126 without preparation", SimDeviceKind::RegisterPatch7126, 0x0200,
         [&](RegisterHost& r, uint8_t f) { load7126(r, f, false, 0x0005); }, SimDeviceMode::Normal, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZelSimDeviceConfig config = MakeDeviceConfig(c.kind);
        // Per the cases, the KR7120 needs the ready wait with low byte 0x80 but not with 0x7F, and
        // family 0 stays in normal mode without it.
        config.chipsetType = c.chipsetType;
        SimWorld world(config);
        RawHost host(world);
        RegisterHost registers(host);
        // The family is the high byte of chipsetType: 0x0180 and 0x017F give 1, 0x0000 gives 0,
        // and 0x0200 gives 2.
        c.load(registers, static_cast<uint8_t>(c.chipsetType >> 8));
        // Checked before the sleep, while still in normal mode, to show how far a failed load got.
        for (const auto& [address, value] : c.registers) EXPECT_EQ(world.Device().Register(address), value) << address;
        world.Clock().SleepMs(800);
        EXPECT_EQ(world.Device().Mode(), c.mode);
    }
}

TEST(ModeSwitch, BackToNormalModeReportsTheSubVersionOfTheFlashedImage) {
    SimWorld world(SimDeviceKind::DfuMode);
    RawHost host(world);
    // Download the new sub-version into the image's field at 0x1000.
    ASSERT_TRUE(host.Send({0x87, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00}));
    // The chunk's bytes 0x78 0x56 0x34 0x12 become the new sub-version.
    EXPECT_EQ(Prefix(host.Ask({0x04, 0x78, 0x56, 0x34, 0x12}), 2), (Bytes{0, 0}));

    // After 0x8A the device drops off at once.
    ASSERT_TRUE(host.Send({0x8A}));
    EXPECT_EQ(world.Device().Mode(), SimDeviceMode::Off);
    world.Clock().SleepMs(800);
    // It comes back as vendor 0x1209, product 0x0005.
    EXPECT_EQ(IdentityOnPort(world), 0x12090005u);
    ASSERT_TRUE(host.Reopen());
    // Bytes 5 to 8 of the 0x03 answer carry the four bytes that were downloaded to 0x1000.
    EXPECT_EQ(Prefix(host.Ask({0x03}), 9), (Bytes{0, 0x03, 0, 0, 0, 0x78, 0x56, 0x34, 0x12}));
}

TEST(ModeSwitch, FirmwareWithoutAValidFlagStaysInDfuMode) {
    ZelSimDeviceConfig config = MakeDeviceConfig(SimDeviceKind::DfuMode);
    // The default content already carries a valid flag at this offset, as the next line checks.
    config.flash.bootFlagOffset = 0x3000;
    SimWorld world(config);
    EXPECT_TRUE(world.Device().HasValidFlag(0x3000));
    RawHost host(world);
    // Invalidate the flag as a download does: 0xFF 0xFF.
    ASSERT_TRUE(host.Send({0x87, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00, 0x00, 0x02}));
    EXPECT_EQ(host.Ask({0x02, 0xFF, 0xFF})[1], 0);
    EXPECT_FALSE(world.Device().HasValidFlag(0x3000));

    ASSERT_TRUE(host.Send({0x8A}));
    world.Clock().SleepMs(800);
    // Without a valid flag, the device comes back in DFU mode instead of normal mode.
    EXPECT_EQ(IdentityOnPort(world), kDfuIdentity);
}

// A search like the host's: look at the port every 500 ms (first look after
// 1000 ms) until the device is back in DFU mode.
TEST(ModeSwitch, DeviceBackAfterFiveMinutesOfVirtualTimeTakesMillisecondsOfWallTime) {
    ZelSimDeviceConfig config = MakeDeviceConfig(SimDeviceKind::BootLoader);
    config.switching.reenumeration = Reenumeration::Late;
    config.switching.lateComeBackMs = 300'000;
    SimWorld world(config);
    RawHost host(world);
    auto wallStart = std::chrono::steady_clock::now();

    ASSERT_TRUE(host.Send({0x07}));
    world.Clock().SleepMs(1000);
    int looks = 0;
    // The cap of 1000 looks keeps the loop finite if the device never returns.
    while (IdentityOnPort(world) != kDfuIdentity && looks < 1000) {
        world.Clock().SleepMs(500);
        ++looks;
    }

    auto wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wallStart).count();
    std::cout << "[ wall time ] 300 s of virtual waiting took " << wall << " ms\n";
    EXPECT_EQ(IdentityOnPort(world), kDfuIdentity);
    EXPECT_EQ(world.Clock().NowMs(), 300'000u);
    // 1000 ms + 598 * 500 ms = 300,000 ms, the first look at or after the come-back.
    EXPECT_EQ(looks, 598);
    ASSERT_TRUE(host.Reopen());
    EXPECT_EQ(Prefix(host.Ask({0x84, 1, 2, 0x9F}), 3), (Bytes{0, 0xEF, 0x40}));
    // This bound holds only if SleepMs advances virtual time without blocking the thread.
    EXPECT_LT(wall, 5000.0) << "virtual waits must not sleep";
}

}  // namespace
}  // namespace zel::sim
