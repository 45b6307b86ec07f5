// The device side of a simulated HID interface: what a device model plugged
// into the simulated bus implements. The bus calls it for every report the
// host sends or asks for, never while it holds its own lock, so a model may
// plug, unplug and schedule events from inside these calls.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel::sim {

class SimDeviceModel {
public:
    virtual ~SimDeviceModel() = default;
    // One output report (SET_REPORT), `length` bytes with the report ID in
    // byte 0. False makes the transfer fail, as a stalled request does.
    virtual bool SetOutputReport(const uint8_t* report, size_t length) = 0;
    // One input report (GET_REPORT) of `length` bytes; byte 0 holds the
    // report ID on entry. False makes the transfer fail.
    virtual bool GetInputReport(uint8_t* report, size_t length) = 0;
};

}  // namespace zel::sim
