// One or two hostile devices on a simulated hub, and the library driven over
// them through every operation a caller has: identification, mode switches
// and the searches after them, flash, register, UART and touch commands.
// Every caller buffer is allocated at exactly the size the interface
// promises to stay within, so that AddressSanitizer sees any overrun.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <vector>

#include "ZelHidApi.h"
#include "fuzz/ByteSource.h"
#include "fuzz/FuzzTargets.h"
#include "fuzz/HostileDevice.h"
#include "platform/sim/SimBus.h"
#include "platform/sim/SimClock.h"
#include "platform/sim/SimPlatform.h"

namespace zel::fuzz {

namespace {

// The ports of the shared hub; the devices take ports 1 and 3.
constexpr int kHubPorts = 4;
// Bounds one input's run; Run also stops once the input is used up.
constexpr int kMostSteps = 48;
// Operation bytes that act on the list rather than on one device.
constexpr uint8_t kEnumerate = 0xFE;
// Taken before Operate, which would ignore both anyway: 0xFE and 0xFF are 30 and 31 modulo 32.
constexpr uint8_t kAddByPath = 0xFF;
// The longest string a device object hands out, without its terminator.
constexpr size_t kLongestDeviceString = 127;
constexpr uint32_t kUartBufferBytes = 8;

// The caller's tables: a known normal-mode identity, two patch entries (one
// for the HID copy and one for the register loaders) and three flash chips.
struct Tables {
    // Matches kIdentities[1] with the release 0x0100 that NextSpec gives when its Bool is true;
    // the empty record ends the table.
    _ZEL_USB_DEV_ID_INFO knownIds[2] = {{0x1209, 0x0001, 0x0100, 0}, {}};
    // These identities are kIdentities[2] and kIdentities[3]; the empty record ends the table.
    _ZEL_USB_DEV_INFO patches[3] = {{0x1209, 0x0002, 0x0100, 0x00010203, 0x02, 0x00, {}},
                                    {0x1209, 0x0003, 0x0100, 0x00010203, 0x01, 0x80, {}},
                                    {}};
    // chips[3] stays all zero and ends the table.
    _FLASH_INFO chips[4] = {};

    Tables() {
        SetChip(chips[0], "W25Q40", 0xEF, 0x40, 0x14, 0, 0x9F);
        SetChip(chips[1], "TWO-BYTE-ID", 0xBF, 0x48, 0x00, 3, 0x90);
        SetChip(chips[2], "OVERLONG-READ-ID", 0x01, 0x02, 0x03, 9, 0xAB);
        // The library reads these globals; the destructor clears them so nothing points into
        // tables freed after the input.
        g_pKnownIDs_NormalMode = knownIds;
        g_pKnownDfuPatchInfos = patches;
        g_pFlashInfo = chips;
    }
    ~Tables() {
        g_pKnownIDs_NormalMode = nullptr;
        g_pKnownDfuPatchInfos = nullptr;
        g_pFlashInfo = nullptr;
    }
    static void SetChip(_FLASH_INFO& chip, const char* name, uint8_t id0, uint8_t id1, uint8_t id2,
                        uint8_t argLen, uint8_t command) {
        // snprintf cuts each name to its field and always terminates it.
        std::snprintf(chip.Name, sizeof(chip.Name), "%s", name);
        chip.Para.FlashID0 = id0;
        chip.Para.FlashID1 = id1;
        chip.Para.FlashID2 = id2;
        chip.Para.ReadIDArgLen = argLen;
        chip.Para.ReadIDCmd = command;
    }
};

// A caller's buffer of exactly `count` elements (none for 0, but a valid
// pointer all the same), so that one element more is an overrun.
template <typename T>
std::unique_ptr<T[]> Exactly(int count) {
    // A negative count, such as -1 from kSendCounts, gets a zero-length array while the call under
    // test still receives -1.
    return std::make_unique<T[]>(count > 0 ? static_cast<size_t>(count) : 0);
}

std::unique_ptr<unsigned char[]> Filled(ByteSource& source, int count) {
    auto buffer = Exactly<unsigned char>(count);
    // Near the end of the input Bytes gives fewer bytes; make_unique left the rest of the buffer
    // zero.
    std::vector<uint8_t> bytes = source.Bytes(count > 0 ? static_cast<size_t>(count) : 0);
    std::copy(bytes.begin(), bytes.end(), buffer.get());
    return buffer;
}

// Counts at and around each operation's limits.
constexpr int kSendCounts[] = {-1, 0, 1, 2, 6, 7, 8, 9, 31, 32, 33, 61, 62, 63, 64, 65, 100};
constexpr int kWriteLengths[] = {-1, 0, 1, 2, 31, 32, 33, 64, 100, 4096};
constexpr int kUploadLengths[] = {-1, 0, 1, 2, 7, 8, 9, 63, 64, 65, 100, 1000, 4096, 65536};

class Driver {
public:
    Driver(ByteSource& source, sim::SimBus& bus, const std::vector<std::unique_ptr<HostileDevice>>& devices)
        : source_(source), bus_(bus), devices_(devices) {}

    void Run() {
        // The first enumeration gives the list; later 0xFE bytes replace it.
        list_ = EnumZelUsbDevices(source_.Bool(), nullptr);
        for (int step = 0; step < kMostSteps && !source_.Empty(); ++step) Step();
    }

private:
    void Step() {
        const uint8_t operation = source_.Byte();
        if (operation == kEnumerate) {
            list_ = EnumZelUsbDevices(source_.Bool(), nullptr);
            return;
        }
        if (operation == kAddByPath) {
            AddByPath();
            return;
        }
        if (list_ == nullptr || list_->GetCount() == 0) return;
        // A second byte picks the device: with 3 devices, byte 7 selects index 1.
        Operate(*list_->GetAt(source_.Byte() % list_->GetCount()), operation);
    }

    void AddByPath() {
        std::vector<std::wstring> paths = bus_.PresentHidInterfaces();
        // With no interfaces present, no byte is spent on this choice and the path is made up.
        // Otherwise a zero byte still picks a made-up path of up to 40 characters, and any other
        // byte is followed by one that indexes the list.
        std::wstring path = paths.empty() || source_.Byte() == 0 ? source_.WideText(40)
                                                                 : paths[source_.Byte() % paths.size()];
        AddZelUsbDevice(path.c_str());
    }

    void Operate(CZelUsbDevice& device, int operation) {
        // Cases 0 to 26 each exercise calls; 27 to 31 do nothing.
        switch (operation % 32) {
            case 0: {
                uint32_t subVersion = 0;
                device.GetSubVersion(&subVersion);
                break;
            }
            case 1: {
                unsigned short value = 0;
                device.QuerySoundEffect(&value);
                device.QueryDfuSupport(&value);
                break;
            }
            case 2: {
                unsigned char high = 0, low = 0;
                device.GetDeviceType(&high, &low);
                device.IsHidDfuSupported();
                device.IsHidDfuBootLoaderSupported();
                break;
            }
            case 3: device.GetSerialNumberAddress(); break;
            case 4: CustomInfo(device); break;
            case 5: {
                unsigned char value = 0;
                device.ReadRegister(source_.U16(), &value);
                // The address is read in its own statement so that its bytes come before the value
                // byte, since the order in which a call's arguments are evaluated is unspecified.
                const unsigned short address = source_.U16();
                device.WriteRegister(address, source_.Byte());
                break;
            }
            case 6: device.ConfigFlash(); break;
            case 7: FlashAccess(device); break;
            case 8: SpiRead(device); break;
            case 9: Write(device, false); break;
            case 10: Write(device, true); break;
            case 11: Upload(device); break;
            case 12: {
                const int count = source_.Pick(kSendCounts);
                device.UartSendData(count, Filled(source_, count).get());
                device.UartStartReceive();
                break;
            }
            case 13: UartReceive(device); break;
            case 14: TouchFrame(device); break;
            case 15: device.TriggerIntTransfer(); break;
            case 16:
                device.SwitchToHidDfuModeDirectly();
                CheckModeMatchesIdentity(device);
                break;
            case 17: {
                // Sized takes its length from two bytes and caps it at 300.
                std::vector<uint8_t> image = source_.Sized(300);
                const int length = static_cast<int>(image.size());
                auto copy = Exactly<unsigned char>(length);
                std::copy(image.begin(), image.end(), copy.get());
                device.SwitchToHidDfuMode(copy.get(), length);
                CheckModeMatchesIdentity(device);
                break;
            }
            case 18:
                device.SwitchToNormalMode();
                CheckModeMatchesIdentity(device);
                break;
            case 19:
                if (source_.Bool())
                    device.EnumHidDeviceInEitherModeWithTheSameHubPort();
                else
                    device.EnumHidDeviceWithTheSameHubPortUntilTimeOut();
                CheckModeMatchesIdentity(device);
                break;
            case 20: device.GotoDfuMode(); break;
            case 21: device.GotoNormalMode(); break;
            case 22: {
                _flash_para para;
                std::vector<uint8_t> bytes = source_.Bytes(sizeof(para));
                // Short input is padded with zeros to the full parameter block.
                bytes.resize(sizeof(para), 0);
                std::memcpy(&para, bytes.data(), sizeof(para));
                device.SetFlashParam(&para);
                break;
            }
            case 23: {
                device.RamCopyStart();
                const int count = source_.Pick(kSendCounts);
                device.RamCopyData(Filled(source_, count).get(), count);
                break;
            }
            case 24: Strings(device); break;
            case 25: ReleaseZelUsbDevice(&device); break;
            case 26: {
                // The path is copied out before the release, so the string passed does not point
                // into the object being released.
                const std::wstring path = device.GetDevicePath();
                ReleaseZelUsbDevice(path.c_str());
                break;
            }
            default: break;
        }
    }

    // After a switch or a search, a device object that holds an interface
    // is in DFU mode exactly when that interface showed the DFU identity:
    // no answer, zeros included, makes a device of the other mode pass.
    void CheckModeMatchesIdentity(CZelUsbDevice& device) {
        if (!device.IsDeviceAvailable()) return;
        for (const auto& hostile : devices_) {
            std::optional<bool> dfu = hostile->ShowedDfuIdentity(device.GetDevicePath());
            // A current mode of 1 is taken as DFU mode. A path that no hostile device plugged in
            // gives no answer and is not checked.
            if (dfu) Check(*dfu == (device.GetCurrentMode() == 1), "mode does not match the interface's identity");
        }
    }

    void CustomInfo(CZelUsbDevice& device) {
        const unsigned char wanted = source_.Byte() % 64;
        auto buffer = Exactly<unsigned char>(wanted);
        // count goes in as the buffer size, 0 to 63, and comes back as the length the call
        // reports.
        unsigned char count = wanted;
        if (device.GetCustomInfo(buffer.get(), source_.U16(), &count))
            Check(count <= wanted, "custom information longer than asked for");
    }

    void FlashAccess(CZelUsbDevice& device) {
        const int sent = source_.Pick(kSendCounts);
        const int wanted = source_.Pick(kSendCounts);
        auto reply = Exactly<unsigned char>(wanted);
        // The two counts are picked independently, so a 65-byte command may meet a reply buffer
        // sized for -1.
        device.FlashAccess(Filled(source_, sent).get(), sent, reply.get(), wanted);
    }

    void SpiRead(CZelUsbDevice& device) {
        const int sent = source_.Pick(kSendCounts);
        const int wanted = source_.Pick(kSendCounts);
        auto reply = Exactly<unsigned char>(wanted);
        device.SPIReadCmd(Filled(source_, sent).get(), sent, reply.get(), wanted);
    }

    void Write(CZelUsbDevice& device, bool program) {
        const uint32_t address = source_.U32();
        const int length = source_.Pick(kWriteLengths);
        auto data = Filled(source_, length);
        if (program) {
            device.FlashProgram(address, length, data.get(), source_.Bool());
        } else {
            device.FlashDownload(address, length, data.get(), source_.Bool());
        }
    }

    void Upload(CZelUsbDevice& device) {
        const int requested = source_.Pick(kUploadLengths);
        auto buffer = Exactly<unsigned char>(requested);
        int length = requested;
        // The check applies only on success: a request of -1 passes with length -1, while a
        // request of 8 needs 0 to 8.
        if (device.FlashUpload(source_.U32(), &length, buffer.get()))
            Check(length <= requested && (length >= 0 || requested < 0), "upload length out of range");
    }

    void UartReceive(CZelUsbDevice& device) {
        auto buffer = Exactly<unsigned char>(kUartBufferBytes);
        // A -1 that a successful call leaves unchanged fails the check.
        int count = -1;
        if (device.UartReceiveData(&count, buffer.get()))
            Check(count >= 0 && count <= static_cast<int>(kUartBufferBytes), "UART count out of range");
    }

    void TouchFrame(CZelUsbDevice& device) {
        // Bytes are cast to signed, so values above 0x7F reach the call as -128 to -1; separate
        // statements fix the order of the two reads.
        const int first = static_cast<int8_t>(source_.Byte());
        device.SetCTouchMatrix(first, static_cast<int8_t>(source_.Byte()));
        // Half as many shorts as the frame's byte limit makes the buffer exactly that many bytes.
        auto frame = Exactly<unsigned short>(ZEL_CTOUCH_MAX_FRAME_BYTES / 2);
        const int bytes = device.ReadCTouchFrame(frame.get());
        Check(bytes >= 0 && bytes <= ZEL_CTOUCH_MAX_FRAME_BYTES, "touch frame out of range");
    }

    void Strings(CZelUsbDevice& device) {
        Check(std::wcslen(device.GetProductString()) <= kLongestDeviceString, "product string too long");
        Check(std::wcslen(device.GetSerialNumber()) <= kLongestDeviceString, "serial number too long");
        // Read to its end, so that AddressSanitizer sees a missing terminator.
        const wchar_t* path = device.GetDevicePath();
        Check(path[std::wcslen(path)] == L'\0', "device path");
    }

    ByteSource& source_;
    sim::SimBus& bus_;
    const std::vector<std::unique_ptr<HostileDevice>>& devices_;
    // Null until an enumeration gives a list; Step skips device operations while it is null or
    // empty.
    CZelUsbDeviceList* list_ = nullptr;
};

// The simulated bus as the library's platform for one input.
struct World {
    sim::SimClock clock;
    // Each member is built from the one before, so destruction runs platform, bus, clock.
    sim::SimBus bus{clock};
    sim::SimPlatform platform{bus};
    sim::NodeId hub = bus.PlugHub(bus.AddRootHub(kHubPorts), 1, kHubPorts);
    // The simulated platform becomes the library's current one for this input only.
    World() { platform::SetCurrent(&platform); }
    ~World() { platform::SetCurrent(nullptr); }
};

}  // namespace

int FuzzHostileDevice(const uint8_t* data, size_t size) {
    ByteSource source(data, size);
    // Declared before world, so the tables outlive the platform.
    Tables tables;
    World world;
    std::vector<std::unique_ptr<HostileDevice>> devices;
    // Bit 0: one or two devices; bit 1: every answer is zeros.
    const uint8_t setup = source.Byte();
    // A setup byte of 3 gives two devices with zero answers; 0 gives one device whose answers come
    // from the input.
    const int count = 1 + (setup & 1);
    const bool zeroAnswers = (setup & 2) != 0;
    for (int i = 0; i < count; ++i)
        devices.push_back(std::make_unique<HostileDevice>(world.bus, world.hub, 1 + 2 * i, source, zeroAnswers));
    Driver(source, world.bus, devices).Run();
    // The device objects hold handles on the bus: they go first.
    ReleaseZelUsbDevices();
    // Each HostileDevice destructor cancels its pending returns and unplugs.
    devices.clear();
    return 0;
}

}  // namespace zel::fuzz
