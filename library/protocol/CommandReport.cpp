#include "protocol/CommandReport.h"

#include <cstring>

#include "transport/HidDevice.h"

namespace zel::protocol {

bool CanSend(const CHidDevice* hid, uint32_t requestLength) {
    return hid != nullptr && hid->m_nOutputReportLength >= requestLength;
}

bool SendRequest(CHidDevice* hid, const uint8_t* request, uint32_t requestLength) {
    if (!CanSend(hid, requestLength)) return false;
    return hid->SetOutputReport(request, requestLength);
}

bool ReadAnswer(CHidDevice* hid, uint8_t* answer, uint32_t answerLength) {
    if (hid == nullptr) return false;
    std::memset(answer, 0, answerLength);
    answer[0] = kReportId;
    return hid->GetInputReport(answer, answerLength);
}

}  // namespace zel::protocol
