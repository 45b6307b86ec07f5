// The procedures' progress events and a stop asked for by the observer, in
// process against a simulated device: the events in order, and what a stop
// leaves on the device (flash, flag, mode, reports on the wire).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/DfuToolConfig.h"
#include "core/FirmwareTransfer.h"
#include "core/FlashTable.h"
#include "core/Progress.h"
#include "core/ProgressStream.h"
#include "dfu/RefindWaitScope.h"
#include "sim/SimWorld.h"
#include "tool/TempDir.h"

namespace {

using zel::tool::ToolEvent;
using zel::test::TempDir;

constexpr uint32_t kBlock = 4096;
constexpr uint32_t kFlagOffset = 0x3000;
constexpr uint32_t kImageBlocks = 8;

// A configuration whose tables name no device of the bus, a flash table with
// the simulated chip, the boot file, and a flagged image of 8 blocks.
void PrepareDirectory(const TempDir& dir) {
    dir.Write("ZelDfuTool.ini",
              "[KnownIDs]\nNum=1\nID0=0xF0F0, 0x0F0F, 0x0001\n"
              "[DfuPatchInfos]\nNum=1\nInfo0=0xF0F0, 0x0F0F, 0x0001, 0, 0, 0\n"
              "[ChipsetInfo]\nControllerNum=3\nControllerName0=C0\nControllerName1=C1\nControllerName2=C2\n"
              "HDCodecNum=1\nHDCodecName0=HD\nIISCodecNum=1\nIISCodecName0=IIS\n");
    std::string table = "Chip\nW25Q40, 0x00080000, 0x1000, 0x0100, EF, 40, 14, 0, 0, 9F\n";
    std::vector<uint8_t> bytes(table.begin(), table.end());
    zel::tool::CryptFlashTable(bytes.data(), bytes.size(), zel::tool::kDefaultFlashTablePassword);
    dir.Write("zel.dat", bytes);
    dir.Write("C2.bin", zel::sim::MakeBootImage(2));
    std::vector<uint8_t> image(kImageBlocks * kBlock, 0x5A);
    image[kFlagOffset] = image[kFlagOffset + 1] = 0xAA;
    dir.Write("fw.bin", image);
}

// Records every event as its stream line, and answers with `keepGoing`.
class Recorder : public zel::tool::CToolObserver {
public:
    std::function<bool(const ToolEvent&)> keepGoing = [](const ToolEvent&) { return true; };
    std::vector<std::string> lines;
    bool OnEvent(const ToolEvent& event) override {
        std::string line = zel::tool::ProgressLine(event);
        lines.push_back(line.substr(0, line.size() - 1));
        return keepGoing(event);
    }
};

class ProcedureProgressTest : public testing::Test {
protected:
    void SetUp() override {
        PrepareDirectory(dir_);
        world_.Install();
        ASSERT_TRUE(config_.Load(dir_.WidePath()));
        CZelUsbDeviceList* list = EnumZelUsbDevices(true, nullptr);
        ASSERT_EQ(list->GetCount(), 1);
        device_ = list->GetAt(0);
        initialFlag_ = world_.Device().Flash().Read(kFlagOffset, 2);
    }
    void TearDown() override { ReleaseZelUsbDevices(); }

    bool Download(Recorder& recorder) {
        zel::tool::CProcedureProgress progress(recorder);
        bool ok = zel::tool::DownloadFirmware(device_, config_, dir_.WidePath() + L"C2.bin", dir_.WidePath() + L"fw.bin",
                                              kFlagOffset, zel::tool::kComputeBlockMask);
        stopped_ = progress.Stopped();
        return ok;
    }

    TempDir dir_;
    zel::sim::SimWorld world_{zel::sim::SimDeviceKind::HidPatch};
    zel::tool::CDfuToolConfig config_;
    CZelUsbDevice* device_ = nullptr;
    std::vector<uint8_t> initialFlag_;
    bool stopped_ = false;
};

TEST_F(ProcedureProgressTest, DownloadTellsEachPhaseAndBlockInOrder) {
    Recorder recorder;
    ASSERT_TRUE(Download(recorder));
    std::vector<std::string> expected = {
        R"({"event":"start","operation":"download","device":"1-1.3","total":32768,"simulated":false})",
        R"({"event":"phase","phase":"entering-dfu"})",
        R"({"event":"waiting","device":"1-1.3","mode":"dfu","elapsed_s":0,"limit_s":301})",
        R"({"event":"waiting","device":"1-1.3","mode":"dfu","elapsed_s":1,"limit_s":301})",
        R"({"event":"phase","phase":"writing"})",
    };
    for (uint32_t k = 1; k <= kImageBlocks; ++k)
        expected.push_back(R"({"event":"progress","phase":"writing","done":)" + std::to_string(k * kBlock) +
                           R"(,"total":32768})");
    expected.insert(expected.end(), {
        R"({"event":"phase","phase":"committing"})",
        R"({"event":"phase","phase":"returning-normal"})",
        R"({"event":"waiting","device":"1-1.3","mode":"normal","elapsed_s":0,"limit_s":301})",
        R"({"event":"waiting","device":"1-1.3","mode":"normal","elapsed_s":1,"limit_s":301})",
    });
    EXPECT_EQ(recorder.lines, expected);
}

// The stops, with either way of finding the device again.
class ProcedureStopTest : public ProcedureProgressTest, public testing::WithParamInterface<zel::RefindWait> {
protected:
    zel::test::RefindWaitScope way_{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(BothWays, ProcedureStopTest,
                         testing::Values(zel::RefindWait::FixedPauses, zel::RefindWait::BusEvents),
                         [](const testing::TestParamInfo<zel::RefindWait>& info) {
                             return std::string(zel::test::NameOf(info.param));
                         });

// A stop asked for while blocks are written ends the try when the device is
// between commands: no further block, no flag commit, no retry, and the
// device is asked back into normal mode. The flag on the device stays
// invalid, so the half-written image never starts.
TEST_P(ProcedureStopTest, StopWhileWritingLeavesTheFlagInvalidAndTheDeviceInNormalMode) {
    Recorder recorder;
    recorder.keepGoing = [](const ToolEvent& event) {
        return !(event.kind == ToolEvent::Kind::Progress && event.done >= 3 * kBlock);
    };
    EXPECT_FALSE(Download(recorder));
    EXPECT_TRUE(stopped_);
    EXPECT_EQ(world_.Device().Flash().Read(kFlagOffset, 2), std::vector<uint8_t>(2, 0xFF));
    EXPECT_EQ(world_.Device().Mode(), zel::sim::SimDeviceMode::Normal);
    int downloads = 0;
    int programs = 0;
    for (const auto& record : world_.Log().Records()) {
        if (record.direction != zel::sim::ReportDirection::SetOutput || record.bytes.size() < 2) continue;
        downloads += record.bytes[1] == 0x87 && record.bytes[0] == 0 && record.bytes.size() > 10 ? 1 : 0;
        programs += record.bytes[1] == 0x88 ? 1 : 0;
    }
    // The flag's invalidation and three blocks; a data report may carry 0x87
    // as its count byte only if its count were 135, which no chunk has.
    EXPECT_EQ(downloads, 4);
    EXPECT_EQ(programs, 0);
    EXPECT_EQ(recorder.lines.back().rfind(R"({"event":"waiting","device":"1-1.3","mode":"normal",)", 0), 0u)
        << recorder.lines.back();
    EXPECT_EQ(std::count(recorder.lines.begin(), recorder.lines.end(), R"({"event":"phase","phase":"returning-normal"})"), 1);
}

// A stop while the tool waits for the device to come back in DFU mode ends
// the search at once; the device, which did go into DFU mode, is looked for
// again and asked back into normal mode. Nothing is written.
TEST_P(ProcedureStopTest, StopWhileWaitingForDfuModeBringsTheDeviceBack) {
    Recorder recorder;
    recorder.keepGoing = [](const ToolEvent& event) { return event.kind != ToolEvent::Kind::Waiting; };
    EXPECT_FALSE(Download(recorder));
    EXPECT_TRUE(stopped_);
    EXPECT_EQ(world_.Device().Mode(), zel::sim::SimDeviceMode::Normal);
    EXPECT_EQ(world_.Device().Flash().Read(kFlagOffset, 2), initialFlag_);
    for (const auto& record : world_.Log().Records()) {
        if (record.direction != zel::sim::ReportDirection::SetOutput) continue;
        EXPECT_NE(record.bytes[1], 0x87) << "a flash download after the stop";
    }
}

}  // namespace
