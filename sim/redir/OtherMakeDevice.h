// Another maker's composite USB device for the test on a real kernel: its
// HID function has 64-byte input and output reports without report ID, as
// ours does, but in a collection on a page with a published meaning (the
// consumer page of a wireless receiver, the FIDO page of a security key),
// under a vendor and product ID of its own. It takes every report and
// answers every request as if it supported both ways into DFU mode; the
// front end's count of reports at the end shows whether anyone asked.
#pragma once

#include "sim/redir/ReportDevice.h"

namespace zel::redir {

enum class OtherMake { Receiver, SecurityKey };

class OtherMakeDevice : public ReportDevice {
public:
    explicit OtherMakeDevice(OtherMake kind);

    bool Attached() override { return true; }
    UsbPersona Persona() override { return m_persona; }
    bool SetOutputReport(const uint8_t* report, size_t length) override;
    bool GetInputReport(uint8_t* report, size_t length) override;

private:
    UsbPersona m_persona;
};

}  // namespace zel::redir
