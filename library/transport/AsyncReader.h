// The asynchronous input reader: one thread per HID handle that reads input
// reports and hands each one to a notification target, a callback, or both.
//
// The reader reads into a buffer of its own, never into the handle's input
// buffer, so command exchanges on the caller's thread and the reader never
// share a buffer. The target fields of the handle are guarded by its target
// lock, which the reader holds while it delivers a report: once a
// StartAsyncRead has returned, the target it replaced gets no further report.
#pragma once

#include <cstdint>

class CHidDevice;

namespace zel::platform {
class HidHandle;
}

namespace zel::transport {

// Thread procedure of the reader of `hid`: reads from `handle` into a buffer
// of `length` bytes until stopped or until a read fails.
void ReadThreadProc(CHidDevice* hid, zel::platform::HidHandle* handle, uint32_t length);

// Stops the reader of `hid`, if one runs, and waits until it has ended and
// its pending read has completed. Safe to call when no reader was started.
// Must not be called from the reader's own thread (a callback or a target).
void StopAsyncReader(CHidDevice& hid);

}  // namespace zel::transport
