// The wall clock: the one place where the library really sleeps.
#pragma once

#include "platform/Platform.h"

namespace zel::platform {

class RealClock : public Clock {
public:
    void SleepMs(uint32_t milliseconds) override;
    uint64_t NowMs() override;
};

}  // namespace zel::platform
