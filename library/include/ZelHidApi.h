// ZelHidApi: device library for USB devices that take vendor commands in HID
// reports. Finds devices, identifies them, switches them between normal and
// DFU mode and offers register, flash, UART and touch operations.
//
// Usage: publish the three tables, enumerate (or add one device by path),
// drive each listed device from one thread at a time, release the devices
// through the library, and free the tables last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#if defined(ZELHIDAPI_BUILD)
#define ZEL_API __attribute__((visibility("default")))
#else
#define ZEL_API __attribute__((visibility("default")))
#endif

class CHidDevice;

namespace zel {
// A receiver of input reports that stands for a window and a message number:
// the asynchronous reader posts every report to it. PostReport gets the
// report's bytes only for the duration of the call and must copy what it keeps.
class ZEL_API CNotifyTarget {
public:
    virtual ~CNotifyTarget() = default;
    virtual void PostReport(uint32_t message, uint32_t length, const uint8_t* report) = 0;
};
}  // namespace zel

namespace zel {

// What the library reports while it works, to the progress sink of the
// calling thread. The library prints nothing.
struct ProgressEvent {
    enum class Kind {
        // The search for a device on its hub port waits: at its start and
        // once a second of platform time.
        Waiting,
        // A flash command moved one report of data.
        Transfer,
    };
    Kind kind = Kind::Transfer;
    // Waiting: the mode the device is expected back in (0 normal, 1 DFU),
    // the time since the search began and the most it lasts, in platform
    // milliseconds.
    int expectedMode = 0;
    uint64_t elapsedMs = 0;
    uint64_t limitMs = 0;
    // Transfer: bytes of the current flash command moved so far, and its
    // length.
    uint32_t done = 0;
    uint32_t total = 0;
};

class ZEL_API CProgressSink {
public:
    virtual ~CProgressSink() = default;
    // Answering false asks the library to stop: a search gives up at once;
    // a flash command ends with its last report (the device is then between
    // commands) and fails.
    virtual bool OnProgress(const ProgressEvent& event) = 0;
};

// Installs the progress sink of the calling thread (null: none) and returns
// the one it replaces. The caller keeps ownership.
ZEL_API CProgressSink* SetProgressSink(CProgressSink* sink);

// The last operating-system call of the calling thread that failed inside
// the library: its error number (errno), the call ("open", "HIDIOCSOUTPUT",
// ...) and the path it concerned. code 0: none since the last clear.
struct PlatformError {
    int code = 0;
    std::string call;
    std::wstring path;
};
ZEL_API PlatformError GetLastPlatformError();
ZEL_API void ClearLastPlatformError();

// The name of a command code of the protocol ("FlashDownload"), or null for
// a code the protocol does not have.
ZEL_API const char* GetCommandName(uint8_t code);

// The last command of the calling thread that failed inside the library,
// and how: the device refused it (its status byte), stalled a report of it,
// did not answer in time, left the bus, answered something that does not
// fit, or the transfer failed otherwise (error). kind None: no command
// failed since the last clear.
struct CommandFailure {
    enum class Kind : uint8_t { None, Refused, Stalled, TimedOut, LeftBus, BadAnswer, Failed };
    Kind kind = Kind::None;
    uint8_t code = 0;
    std::string name;  // GetCommandName(code), or "command 0xNN"
    // Flash commands (download, program, upload): the command's address and
    // length.
    bool flash = false;
    uint32_t address = 0;
    uint32_t length = 0;
    // Refused: the device's status byte.
    uint8_t status = 0;
    // Stalled, TimedOut, LeftBus, Failed: the error number of the transfer,
    // and whether it was the answer (input report) that failed.
    int error = 0;
    bool answer = false;
    // BadAnswer: what did not fit.
    std::string detail;
    // The device's HID interface.
    std::wstring path;
};
ZEL_API CommandFailure GetLastCommandFailure();
ZEL_API void ClearLastCommandFailure();

// Every report that crosses a device's interface, as it crosses, for a trace
// of the whole exchange. Process-wide; off (null) unless set; it costs one
// pointer load per report then.
struct TracedReport {
    enum class Way : uint8_t { Set, Get };
    Way way = Way::Set;
    // The whole report, report ID included: what was sent, what was read,
    // or for a failed read the buffer it asked with.
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    // False when the transfer failed; error is then its error number.
    bool ok = true;
    int error = 0;
    // The command the report belongs to (its request, a data report of it,
    // an answer to it); 0 when none is known. data: a data report that
    // follows a download or program header, or an upload's data.
    uint8_t command = 0;
    bool data = false;
    // Milliseconds of the platform clock.
    uint64_t timeMs = 0;
    // The device's port ("1-2.3"; empty when not known yet) and interface.
    const std::wstring* port = nullptr;
    const std::wstring* path = nullptr;
};
class ZEL_API CReportObserver {
public:
    virtual ~CReportObserver() = default;
    // Runs on the thread that moved the report; the bytes live only for the
    // call. Must not call into the library.
    virtual void OnReport(const TracedReport& report) = 0;
};
// Installs the observer of every thread (null: none) and returns the one it
// replaces. The caller keeps ownership.
ZEL_API CReportObserver* SetReportObserver(CReportObserver* observer);
// The report decoded: "SET 87 FlashDownload 0x00003000 len 4096", "SET data
// 32 bytes", "GET status 00", "GET ReadRegister value 5A".
ZEL_API std::string DescribeReport(const TracedReport& report);

// One present HID interface as the device tree shows it, before anything is
// opened: its path, identity, and whether it can be a command interface of
// ours (only such interfaces are ever opened).
struct HidInterfaceInfo {
    std::wstring path;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    bool couldBeOurs = false;
};
ZEL_API std::vector<HidInterfaceInfo> ListHidInterfaces();

// No two processes talk to one device at once: a device object holds a lock
// on its device's port from the moment it opens the device until it is
// released, through every mode switch. A device whose port another process
// holds is not opened and not listed; the enumeration notes it here.
struct BusyDevice {
    std::wstring portPath;  // "1-2.3"
    std::wstring path;      // its HID interface, not opened
    int holder = 0;         // the process that holds it; 0 when unknown
};
// The devices that the last enumeration passed over because another process
// holds them.
ZEL_API std::vector<BusyDevice> GetBusyDevices();
// The folder of the lock files of this process's platform
// ("/run/lock/zel-fwtool"); empty when its locks are kept in memory only.
ZEL_API std::wstring GetDeviceLockFolder();

}  // namespace zel

using ZelNotifyTarget = zel::CNotifyTarget*;

namespace zel {
// How a device is found again on its hub port once it has left the bus (a
// mode switch, a lost connection).
enum class RefindWait : uint8_t {
    // Fixed pauses: 1000 ms after the direct switch command, then a look at
    // the port every 500 ms, in up to three passes of 100.5 s each.
    FixedPauses,
    // On the device tree's own news: the wait for the old interface to leave
    // the port ends when it leaves, and each further look follows a change
    // of the tree, or comes 50 ms after the last one should a change go
    // unseen. The same three passes of 100.5 s bound it; the old interface is
    // never taken before the fixed pauses would have first looked.
    BusEvents,
};
}  // namespace zel

// Callback of the asynchronous reader: (user value, report bytes, length).
// It runs on the reader thread and must not close or destroy the device.
typedef void (*PFN_ZEL_READ_CALLBACK)(void* param, unsigned char* report, uint32_t length);

#pragma pack(push, 1)
// One known normal-mode identity. A record with VendorID 0 ends the table.
struct _ZEL_USB_DEV_ID_INFO {
    uint16_t VendorID;
    uint16_t ProductID;
    uint16_t Version;
    uint16_t Reserved;
};

// One known DFU patch entry. A record with VendorID 0 ends the table.
struct _ZEL_USB_DEV_INFO {
    uint16_t VendorID;
    uint16_t ProductID;
    uint16_t Version;      // highest release number served
    uint32_t SubVersion;   // same high 24 bits, low byte at most this one
    uint8_t ChipsetTypeHigh;
    uint8_t ChipsetTypeLow;
    uint8_t Reserved[6];
};

// The 27-byte flash parameter block sent to the device as stored.
struct _flash_para {
    uint8_t Param1[4];  // most significant byte first
    uint8_t Param2[2];  // most significant byte first
    uint8_t Param3[2];  // most significant byte first
    uint8_t FlashID0;
    uint8_t FlashID1;
    uint8_t FlashID2;   // 0: the chip's ID has two bytes
    uint8_t Param7;
    uint8_t ReadIDArgLen;
    uint8_t ReadIDCmd;
    uint8_t Param10[13];  // Param10 to Param22
};

// One flash chip. A record whose Name starts with byte 0 ends the table.
struct _FLASH_INFO {
    char Name[256];
    _flash_para Para;
};
#pragma pack(pop)

static_assert(sizeof(_ZEL_USB_DEV_ID_INFO) == 8);
static_assert(sizeof(_ZEL_USB_DEV_INFO) == 18);
static_assert(sizeof(_flash_para) == 27);
static_assert(sizeof(_FLASH_INFO) == 283);

// Tables published by the caller before the first enumeration; the library
// only reads them.
extern "C" ZEL_API _ZEL_USB_DEV_ID_INFO* g_pKnownIDs_NormalMode;
extern "C" ZEL_API _ZEL_USB_DEV_INFO* g_pKnownDfuPatchInfos;
extern "C" ZEL_API _FLASH_INFO* g_pFlashInfo;

// Largest touch frame that ReadCTouchFrame ever writes: 32 x 28 values of
// 16 bits. Callers size the destination of ReadCTouchFrame for this many bytes.
constexpr int ZEL_CTOUCH_MAX_FRAME_BYTES = 32 * 28 * 2;

class ZEL_API CZelUsbDevice {
public:
    static CZelUsbDevice* CreateInstance(CHidDevice* hid, uint32_t node);

    explicit CZelUsbDevice(CHidDevice* hid);
    // A device object is the only holder of its HID handle; copies would
    // release it twice.
    CZelUsbDevice(const CZelUsbDevice&) = delete;
    CZelUsbDevice& operator=(const CZelUsbDevice&) = delete;

    // The virtual operations, in the order of the virtual table.
    virtual ~CZelUsbDevice();
    virtual bool GetSubVersion(uint32_t* subVersion);
    virtual bool SwitchToHidDfuModeDirectly();
    virtual bool SwitchToHidDfuMode(const unsigned char* image, int length);
    virtual bool SwitchToNormalMode();
    virtual bool ConfigFlash();
    virtual bool EnumHidDeviceWithTheSameHubPortUntilTimeOut();
    virtual bool ReadRegister(unsigned short address, unsigned char* value);
    virtual bool WriteRegister(unsigned short address, unsigned char value);
    virtual bool QuerySoundEffect(unsigned short* value);
    virtual bool GotoDfuMode();
    virtual bool QueryDfuSupport(unsigned short* supportWord);
    virtual bool GetCustomInfo(unsigned char* buffer, unsigned short offset, unsigned char* count);
    virtual unsigned short GetSerialNumberAddress();
    virtual bool SPIReadCmd(unsigned char* command, int commandCount, unsigned char* reply, int replyCount);
    virtual bool RamCopyStart();
    virtual bool RamCopyData(const unsigned char* data, int count);
    virtual bool UartSendData(int count, const unsigned char* data);
    virtual bool UartStartReceive();
    virtual bool UartReceiveData(int* count, unsigned char* buffer);
    virtual bool SetCTouchMatrix(int first, int second);
    // Writes at most ZEL_CTOUCH_MAX_FRAME_BYTES bytes to frame.
    virtual int ReadCTouchFrame(unsigned short* frame);
    virtual void TriggerIntTransfer();
    virtual bool FlashAccess(unsigned char* out, int outCount, unsigned char* in, int inCount);
    virtual bool SetFlashParam(_flash_para* para);
    virtual bool FlashDownload(uint32_t address, int length, unsigned char* data, bool option);
    virtual bool FlashProgram(uint32_t address, int length, unsigned char* data, bool option);
    virtual bool FlashUpload(uint32_t address, int* length, unsigned char* buffer);
    virtual bool GotoNormalMode();

    // Accessors: no command is sent.
    bool IsDeviceAvailable() const { return m_pHidDevice != nullptr; }
    uint16_t GetVendorID() const { return m_wVendorID; }
    uint16_t GetProductID() const { return m_wProductID; }
    uint16_t GetVersion() const { return m_wVersion; }
    uint32_t GetSubVersion() const { return m_dwSubVersion; }
    uint16_t GetChipsetType() const {
        return static_cast<uint16_t>((m_byChipsetTypeHigh << 8) | m_byChipsetTypeLow);
    }
    int GetCurrentMode() const { return m_nCurrentMode; }
    // Empty strings when the device has lost its HID handle.
    const wchar_t* GetProductString() const;
    const wchar_t* GetSerialNumber() const;
    const wchar_t* GetDevicePath() const;

    // Finds the device again on its hub port as the search after a mode
    // switch does, but takes it in whichever mode it shows: with the DFU
    // identity in DFU mode, with any other in normal mode, each answering
    // that mode's probe. The current mode becomes the one found; the
    // identity, sub-version and chipset type stay. On failure the mode stays
    // and the device has no HID handle.
    bool EnumHidDeviceInEitherModeWithTheSameHubPort();

    // Where the device is plugged in, as the kernel names it ("1-2.3": bus
    // 1, port 2 of the root hub, port 3 of the hub there). Stays the same
    // across mode switches.
    std::wstring GetPortPath() const;
    // The DFU support word (bit 8 HID DFU, bit 9 boot loader), asking the
    // device unless the tables already tell.
    unsigned short GetDfuSupportWord();
    // In DFU mode: the index of the device's flash chip in g_pFlashInfo,
    // asked of the chip by its read-ID commands; -1 when none matches or the
    // device is not in DFU mode (nothing is sent then).
    int IdentifyFlashChip();

    bool GetDeviceType(unsigned char* high, unsigned char* low);
    bool IsHidDfuSupported();
    bool IsHidDfuBootLoaderSupported();

    // Asynchronous input reader: deliver every input report to a notification
    // target (as the given message number), to a callback, or to both.
    bool StartAsyncRead(zel::CNotifyTarget* target, uint32_t message);
    bool StartAsyncRead(PFN_ZEL_READ_CALLBACK callback, void* param);

protected:
    void UpdateDevInfo();
    unsigned short GetDfuSupportMode();
    int GetFlashIndex();
    bool CopyDfuToRamViaHid(const unsigned char* image, int length);
    bool CopyDfuToRamViaRegister(const unsigned char* image, int length);
    bool CopyDfuToRamViaRegister_KR7120(const unsigned char* image, int length);
    bool CopyDfuToRamViaRegister_KR7126(const unsigned char* image, int length);
    bool IsRamCorrect(const unsigned char* data, int length);
    bool SearchHubPort(bool eitherMode);
    bool IsKnownId() const;
    void ReplaceHidDevice(CHidDevice* hid);

    uint16_t m_wVendorID = 0;
    uint16_t m_wProductID = 0;
    uint16_t m_wVersion = 0;
    uint32_t m_dwSubVersion = 0;
    uint8_t m_byChipsetTypeHigh = 0;
    uint8_t m_byChipsetTypeLow = 0;
    bool m_bDfuPatchKnown = false;
    int32_t m_nCurrentMode = 0;
    uint32_t m_dwParentDevInst = 0;
    int32_t m_nHubPort = -1;
    CHidDevice* m_pHidDevice = nullptr;
};

// The library's device list. It owns every device object in it; callers hold
// plain pointers and release devices only through the functions below.
class ZEL_API CZelUsbDeviceList {
public:
    int GetCount() const { return static_cast<int>(m_items.size()); }
    CZelUsbDevice* GetAt(int index) const {
        return index >= 0 && index < GetCount() ? m_items[static_cast<size_t>(index)] : nullptr;
    }

    // Library-internal list operations.
    void Append(CZelUsbDevice* device) { m_items.push_back(device); }
    void RemoveAt(int index) { m_items.erase(m_items.begin() + index); }

private:
    std::vector<CZelUsbDevice*> m_items;
};

ZEL_API CZelUsbDeviceList* EnumZelUsbDevices(bool includeDfuMode, const wchar_t* path);
// Builds the list anew with the one device on a hub port ("1-2.3"), found in
// normal mode or (with includeDfuMode) in DFU mode: no other device is opened
// or sent anything.
ZEL_API CZelUsbDeviceList* EnumZelUsbDevicesOnPort(bool includeDfuMode, const wchar_t* portPath);
ZEL_API CZelUsbDevice* AddZelUsbDevice(const wchar_t* path);
ZEL_API void ReleaseZelUsbDevices();
ZEL_API void ReleaseZelUsbDevice(const wchar_t* path);
ZEL_API void ReleaseZelUsbDevice(CZelUsbDevice* device);

// How every device of the process is found again after it left the bus,
// from the next search on: FixedPauses unless set otherwise.
ZEL_API void SetZelRefindWait(zel::RefindWait wait);
ZEL_API zel::RefindWait GetZelRefindWait();
