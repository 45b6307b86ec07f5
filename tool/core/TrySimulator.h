// Trying the tool without hardware: when the configuration file has a
// [Simulator] section, the tool drives one simulated device on a simulated
// USB bus instead of the USB devices, and keeps the device's flash in a file
// beside the tool from one run to the next.
//
//   [Simulator]
//   Kind=HidPatch             (BootLoader, HidPatch, RegisterPatch7120,
//                              RegisterPatch7126 or DfuMode; required)
//   FlashFile=sim-flash.bin   (the flash content, loaded before and saved
//                              after each run; created when missing)
//   VendorID=0x1209           (normal-mode identity; the kind's by default)
//   ProductID=0x0001
//   Release=0x0100
//   SubVersion=0x00010203     (written into a fresh flash)
//   ChipsetType=0x0200        (high byte: the boot file's controller index)
//   DfuSupport=0x0100         (support word: bit 8 HID DFU, bit 9 boot loader)
//   SerialNumberAddr=0x2000   (the device's answer; absent: it has none)
//   FlashID=EF, 40, 14        (the chip's ID bytes, hex)
//   FlashReadIDCmd=0x9F
//   FlashSize=0x80000
//   BootFlagOffset=0x3000     (absent: the firmware starts without a flag)
//   WriteProtected=8000, 10000 (hex: flash from the first address up to the
//                              second keeps its content through writes,
//                              which are acknowledged all the same: for
//                              trying the read-back verification)
//   FailDownloads=1           (every flash download is refused: for trying
//                              the retries; 0 by default)
//
// Numbers are read as all integers of the file are; values after '=' are
// taken whole, so no comment may follow a value on its line.
#pragma once

#include <memory>
#include <string>

#include "IniFile.h"
#include "platform/sim/SimBus.h"
#include "platform/sim/SimClock.h"
#include "platform/sim/SimPlatform.h"
#include "sim/ZelSimDevice.h"

namespace zel::tool {

class CTrySimulator {
public:
    // Reads the [Simulator] section of the configuration file of appDir
    // (already read) and, when it names a device kind, builds the bus with
    // the device, loads its flash (relative to appDir) and installs the bus
    // as the library's platform. True with no simulator when there is no
    // such section; false when the section cannot be carried out (unknown
    // kind, flash file unreadable).
    static bool Start(const std::wstring& appDir, const ini::IniFile& configuration,
                      std::unique_ptr<CTrySimulator>& simulator);

    CTrySimulator(const CTrySimulator&) = delete;
    CTrySimulator& operator=(const CTrySimulator&) = delete;
    // Gives the library its USB devices back.
    ~CTrySimulator();

    // Writes the device's flash to the flash file.
    bool SaveFlash() const;

private:
    CTrySimulator(const sim::ZelSimDeviceConfig& config, bool failDownloads, std::string flashFile);

    sim::SimClock clock_;
    sim::SimBus bus_{clock_};
    sim::SimPlatform platform_{bus_};
    std::unique_ptr<sim::ZelSimDevice> device_;
    std::string flashFile_;
};

}  // namespace zel::tool
