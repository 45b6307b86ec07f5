// Presents a ReportDevice as a real USB device to qemu's usb-redir device,
// over one stream socket, in the role of the usbredir "USB host" side. The
// guest's own USB and HID stack then drives the device.
#pragma once

#include <cstdint>
#include <string>

#include <usbredirparser.h>

#include "sim/redir/ReportDevice.h"

namespace zel::redir {

class RedirPeer {
public:
    // fd: a connected stream socket; the peer closes it.
    RedirPeer(ReportDevice& device, int fd, bool verbose);
    ~RedirPeer();
    RedirPeer(const RedirPeer&) = delete;
    RedirPeer& operator=(const RedirPeer&) = delete;

    // Serves the device until qemu closes the connection or stop becomes true.
    void Run(const volatile bool& stop);

    // Counters for the log at the end.
    uint64_t OutputReports() const { return m_outputReports; }
    uint64_t InputReports() const { return m_inputReports; }
    int Connections() const { return m_connections; }

private:
    enum class State { WaitingForHello, Detached, Attached, WaitingForDetachAck };

    void Log(const char* format, ...) const;
    void FollowDevice();
    void Connect();
    void Disconnect();
    void Flush();

    void OnControl(uint64_t id, usb_redir_control_packet_header& header, uint8_t* data, int length);
    int StandardRequest(const usb_redir_control_packet_header& h, uint8_t* answer);
    int HidRequest(const usb_redir_control_packet_header& h, const uint8_t* data, int length,
                   uint8_t* answer);

    static RedirPeer& Self(void* priv) { return *static_cast<RedirPeer*>(priv); }
    static int ReadSocket(void* priv, uint8_t* data, int count);
    static int WriteSocket(void* priv, uint8_t* data, int count);
    static void ParserLog(void* priv, int level, const char* message);
    static void Hello(void* priv, usb_redir_hello_header* hello);
    static void Reset(void* priv);
    static void SetConfiguration(void* priv, uint64_t id, usb_redir_set_configuration_header* h);
    static void GetConfiguration(void* priv, uint64_t id);
    static void SetAltSetting(void* priv, uint64_t id, usb_redir_set_alt_setting_header* h);
    static void GetAltSetting(void* priv, uint64_t id, usb_redir_get_alt_setting_header* h);
    static void StartInterrupt(void* priv, uint64_t id,
                               usb_redir_start_interrupt_receiving_header* h);
    static void StopInterrupt(void* priv, uint64_t id,
                              usb_redir_stop_interrupt_receiving_header* h);
    static void Cancel(void* priv, uint64_t id);
    static void DisconnectAck(void* priv);
    static void Control(void* priv, uint64_t id, usb_redir_control_packet_header* h, uint8_t* data,
                        int length);

    ReportDevice& m_device;
    int m_fd;
    bool m_verbose;
    bool m_closed = false;
    usbredirparser* m_parser = nullptr;
    State m_state = State::WaitingForHello;
    UsbPersona m_persona;
    uint8_t m_configuration = 0;
    bool m_reportSinceAttach = false;
    uint64_t m_outputReports = 0;
    uint64_t m_inputReports = 0;
    int m_connections = 0;
};

}  // namespace zel::redir
