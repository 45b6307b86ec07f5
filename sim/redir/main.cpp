// zel-redir-device: presents the simulated device to a qemu guest as a real
// USB device through qemu's usb-redir device.
//
//   zel-redir-device --socket PATH [--kind KIND] [--flash-in FILE]
//       [--flash-out FILE] [--sub-version HEX] [--boot-flag HEX]
//       [--drop-at-report N --away-ms MS [--drop-snapshot FILE]
//        [--back-as-serial SERIAL]]
//       [--switch-away-ms MS]
//       [--back-in-normal-mode] [--zero-answers] [--echo]
//       [--other-make receiver|security-key] [--verbose]
//
// --switch-away-ms: at each mode change the device is back on the bus this
// long after it left (800 ms by default).
// --back-in-normal-mode: after the drop the device comes back in normal mode
// (its boot ROM does not look at the flag). --back-as-serial: after the drop
// another unit comes back instead, in normal mode, with this serial number. --zero-answers: its normal-mode
// firmware answers every command it does not know with a zero-filled report.
//
// KIND: boot-loader (default), hid-patch, register-7120, register-7126,
// dfu-mode. --other-make presents another maker's device instead of ours.
// qemu connects with
//   -device qemu-xhci,id=xhci -chardev socket,id=d0,path=PATH
//   -device usb-redir,chardev=d0,bus=xhci.0
// The flash is saved to --flash-out when qemu closes the connection or the
// program is stopped (SIGTERM).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "sim/redir/AcceptOne.h"
#include "sim/redir/EchoDevice.h"
#include "sim/redir/OtherMakeDevice.h"
#include "sim/redir/RedirPeer.h"
#include "sim/redir/SimModelDevice.h"

namespace {

volatile bool g_stop = false;

void OnSignal(int) { g_stop = true; }

struct Options {
    std::string socketPath;
    zel::sim::SimDeviceKind kind = zel::sim::SimDeviceKind::BootLoader;
    std::string flashIn;
    std::string flashOut;
    std::optional<uint32_t> subVersion;
    std::optional<uint32_t> bootFlag;
    std::optional<int> dropAtReport;
    uint32_t awayMs = 0;
    std::optional<uint32_t> switchAwayMs;
    std::string dropSnapshot;
    std::optional<std::string> backAsSerial;
    bool backInNormalMode = false;
    bool zeroAnswers = false;
    bool echo = false;
    std::optional<zel::redir::OtherMake> otherMake;
    bool verbose = false;
};

const std::map<std::string, zel::sim::SimDeviceKind> kKinds = {
    {"boot-loader", zel::sim::SimDeviceKind::BootLoader},
    {"hid-patch", zel::sim::SimDeviceKind::HidPatch},
    {"register-7120", zel::sim::SimDeviceKind::RegisterPatch7120},
    {"register-7126", zel::sim::SimDeviceKind::RegisterPatch7126},
    {"dfu-mode", zel::sim::SimDeviceKind::DfuMode},
};

uint32_t Number(const char* text) { return static_cast<uint32_t>(std::strtoul(text, nullptr, 0)); }

bool ParseOption(const std::string& name, const char* value, Options& o) {
    if (name == "--socket") {
        o.socketPath = value;
    } else if (name == "--kind") {
        const auto k = kKinds.find(value);
        if (k == kKinds.end()) {
            return false;
        }
        o.kind = k->second;
    } else if (name == "--flash-in") {
        o.flashIn = value;
    } else if (name == "--flash-out") {
        o.flashOut = value;
    } else if (name == "--sub-version") {
        o.subVersion = Number(value);
    } else if (name == "--boot-flag") {
        o.bootFlag = Number(value);
    } else if (name == "--drop-at-report") {
        o.dropAtReport = static_cast<int>(Number(value));
    } else if (name == "--away-ms") {
        o.awayMs = Number(value);
    } else if (name == "--switch-away-ms") {
        o.switchAwayMs = Number(value);
    } else if (name == "--drop-snapshot") {
        o.dropSnapshot = value;
    } else if (name == "--back-as-serial") {
        o.backAsSerial = value;
    } else if (name == "--other-make") {
        const std::string kind = value;
        if (kind != "receiver" && kind != "security-key") {
            return false;
        }
        o.otherMake = kind == "receiver" ? zel::redir::OtherMake::Receiver : zel::redir::OtherMake::SecurityKey;
    } else {
        return false;
    }
    return true;
}

bool ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--echo") {
            o.echo = true;
        } else if (a == "--back-in-normal-mode") {
            o.backInNormalMode = true;
        } else if (a == "--zero-answers") {
            o.zeroAnswers = true;
        } else if (a == "--verbose") {
            o.verbose = true;
        } else if (i + 1 >= argc || !ParseOption(a, argv[++i], o)) {
            return false;
        }
    }
    return !o.socketPath.empty();
}

std::unique_ptr<zel::redir::ReportDevice> MakeEchoDevice() {
    zel::redir::UsbPersona first{0x1209, 0x0001, 0x0100, "ZEL", "Echo device", "ECHO0001", true, {}};
    zel::redir::UsbPersona second{0x040D, 0x37FF, 0x0100, "ZEL", "Echo device", "", false, {}};
    return std::make_unique<zel::redir::EchoDevice>(first, second);
}

std::unique_ptr<zel::redir::SimModelDevice> MakeModelDevice(const Options& o) {
    auto config = zel::sim::MakeDeviceConfig(o.kind);
    if (o.subVersion) {
        config.subVersion = *o.subVersion;
    }
    if (o.bootFlag) {
        config.flash.bootFlagOffset = *o.bootFlag;
    }
    if (o.switchAwayMs) {
        config.switching.comeBackMs = *o.switchAwayMs;
    }
    config.comesBackInNormalMode = o.backInNormalMode;
    if (o.backAsSerial) {
        config.otherUnitAfterDropOff =
            zel::sim::UnitIdentity{config.vendorId, config.productId,
                                   std::wstring(o.backAsSerial->begin(), o.backAsSerial->end())};
    }
    config.zeroFillsUnknownCommands = o.zeroAnswers;
    auto device = std::make_unique<zel::redir::SimModelDevice>(config);
    if (!o.flashIn.empty() && !device->Model().Flash().LoadFromFile(o.flashIn)) {
        std::fprintf(stderr, "zel-redir-device: cannot load %s\n", o.flashIn.c_str());
        return nullptr;
    }
    if (o.dropAtReport) {
        device->DropOffInDfuMode(*o.dropAtReport, o.awayMs, o.dropSnapshot);
    }
    return device;
}

int Serve(zel::redir::ReportDevice& device, const Options& o) {
    const int fd = zel::redir::AcceptOne(o.socketPath);
    if (fd < 0) {
        return 1;
    }
    zel::redir::RedirPeer peer(device, fd, o.verbose);
    peer.Run(g_stop);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: zel-redir-device --socket PATH [--kind KIND] [--flash-in FILE]\n"
                     "  [--flash-out FILE] [--sub-version HEX] [--boot-flag HEX]\n"
                     "  [--drop-at-report N --away-ms MS [--drop-snapshot FILE] [--back-as-serial SERIAL]]\n"
                     "  [--switch-away-ms MS]\n"
                     "  [--back-in-normal-mode] [--zero-answers] [--echo]\n"
                     "  [--other-make receiver|security-key] [--verbose]\n");
        return 2;
    }
    // Without SA_RESTART, so that a stop also ends the wait for qemu.
    struct sigaction stop = {};
    stop.sa_handler = OnSignal;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    if (options.echo) {
        auto echo = MakeEchoDevice();
        return Serve(*echo, options);
    }
    if (options.otherMake) {
        zel::redir::OtherMakeDevice other(*options.otherMake);
        return Serve(other, options);
    }
    auto device = MakeModelDevice(options);
    if (!device) {
        return 1;
    }
    const int status = Serve(*device, options);
    if (!options.flashOut.empty() && !device->Model().Flash().SaveToFile(options.flashOut)) {
        std::fprintf(stderr, "zel-redir-device: cannot save %s\n", options.flashOut.c_str());
        return 1;
    }
    return status;
}
