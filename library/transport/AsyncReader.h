// The asynchronous input reader: one thread per HID handle that reads input
// reports and hands each one to a notification target, a callback, or both.
#pragma once

class CHidDevice;

namespace zel::transport {

// Stops the reader of `hid`, if one runs, and waits until it has ended and
// its pending read has completed. Safe to call when no reader was started.
void StopAsyncReader(CHidDevice& hid);

}  // namespace zel::transport
