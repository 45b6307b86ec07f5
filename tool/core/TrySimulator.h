// Trying the tools without hardware: when the configuration file has a
// [Simulator] section, the tools drive simulated devices on a simulated USB
// bus instead of the USB devices, and keep each device's flash in a file from
// one run to the next.
//
//   [Simulator]
//   Kind=HidPatch             (BootLoader, HidPatch, RegisterPatch7120,
//                              RegisterPatch7126 or DfuMode; required)
//   FlashFile=sim-flash.bin   (the flash content, loaded before each run and
//                              saved after a run that changed it; created
//                              when missing)
//   VendorID=0x1209           (normal-mode identity; the kind's by default)
//   ProductID=0x0001
//   Release=0x0100
//   SerialNumber=SIM-0001     (serial-number string; SIM-000N by default)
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
//   ComeBackMs=800            (how long the device is off the bus when it
//                              changes mode)
//   TransferLatencyUs=1000    (time each report takes on the simulated
//                              clock: 1000 is a full-speed device; 0 by
//                              default)
//   DropOffAtReport=600       (the device leaves the bus at its 600th report,
//                              counted from the start of the run, and never
//                              comes back: a device that stopped answering)
//   DropOffAwayMs=1000        (with DropOffAtReport: the device is back on its
//                              port this long after it left, in the mode it
//                              had; absent: never)
//   OtherUnitProductID=0x0009 (with DropOffAwayMs: another unit comes back on
//   OtherUnitSerialNumber=X    the port instead, in normal mode, with this
//                              product ID and serial number; what is not
//                              given is the device's own. For trying what
//                              the tools do when the device they update is
//                              swapped between tries)
//   UpdatedProductID=0x0010   (the firmware that a download writes shows this
//   UpdatedSerialNumber=Y      product ID and serial number when it starts;
//                              what is not given stays)
//   NoAccess=1                (opening the device fails with "permission
//                              denied", as without the udev rule)
//   NoAccessForMs=400         (each time the device appears, opening it
//                              fails with "permission denied" for this
//                              long, as before udev has applied its rule)
//   OldKernel=1               (report transfers fail with ENOTTY, as on a
//                              kernel older than 5.11)
//   ReportLog=sim-1.log       (every report the device takes or gives is
//                              added to this file when the run ends, one
//                              line each: the process ID, the direction and
//                              the bytes in hex)
//   RealTime=1                (the simulated clock follows the wall clock:
//                              waits last as long as they say and each
//                              report TransferLatencyUs, so that a person
//                              can watch the progress and press Ctrl-C;
//                              read from [Simulator] only; 0 by default)
//
// While a process has a device open, the device is locked in the file
// FLASHFILE.lock beside its flash file, so that two processes never drive
// one simulated device at once (never in the system's folder of locks).
//
// Further devices: sections [Simulator2] to [Simulator8] with the same keys
// (FlashFile defaults to sim-flash-N.bin), each on the next port of the
// simulated hub: [Simulator] on port 3 (port path 1-1.3), [SimulatorN] on
// port N + 2. TransferLatencyUs is read from [Simulator] only: it is the
// bus's.
//
// Numbers are read as all integers of the file are; values after '=' are
// taken whole, so no comment may follow a value on its line.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "IniFile.h"
#include "platform/sim/SimBus.h"
#include "platform/sim/SimClock.h"
#include "platform/sim/SimPlatform.h"
#include "sim/ZelSimDevice.h"

namespace zel::tool {

class CTrySimulator {
public:
    // Reads the [Simulator] sections of the configuration file of appDir
    // (already read) and, when [Simulator] names a device kind, builds the
    // bus with the devices, loads their flash (relative to appDir) and
    // installs the bus as the library's platform. True with no simulator
    // when there is no such section; false when a section cannot be carried
    // out (unknown kind, flash file unreadable).
    static bool Start(const std::wstring& appDir, const ini::IniFile& configuration,
                      std::unique_ptr<CTrySimulator>& simulator);

    CTrySimulator(const CTrySimulator&) = delete;
    CTrySimulator& operator=(const CTrySimulator&) = delete;
    // Gives the library its USB devices back.
    ~CTrySimulator();

    // Writes the flash of each device whose flash changed in this run to its
    // flash file; the others' files are left alone (another process may be
    // updating those devices). A flash once saved, or tried to, is saved
    // again only when it changes again. False when a file could not be
    // written; `failed`, when given, then receives its name.
    bool SaveFlash(std::string* failed = nullptr);

    size_t DeviceCount() const { return devices_.size(); }
    // What a run on the simulated devices tells on standard error, every
    // time: which file describes them.
    std::string Notice(const std::wstring& configFile) const;

private:
    struct Device {
        std::unique_ptr<sim::ZelSimDevice> model;
        std::string flashFile;
        std::vector<uint8_t> flashAtStart;
        std::wstring portPath;
        std::string reportLog;  // empty: none
    };

    CTrySimulator() = default;
    bool AddDevice(const std::wstring& section, int index, const std::wstring& appDir,
                   const ini::IniFile& configuration);
    platform::PortLockResult LockPort(const std::wstring& portPath) const;
    void WriteReportLogs() const;

    sim::SimClock clock_;
    sim::SimBus bus_{clock_};
    sim::SimPlatform platform_{bus_, &platform::RecordPlatformError};
    sim::NodeId hub_ = 0;
    std::vector<Device> devices_;
};

}  // namespace zel::tool
