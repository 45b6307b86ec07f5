// udev gives a new device node its access rule a moment after the node
// appears: an open refused with EACCES during the node's first second is
// tried again, on the platform clock, until that second is over; only then
// does the refusal count as "no access". Both backends open through this.
#pragma once

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>

#include "platform/Platform.h"

namespace zel::platform {

inline constexpr uint64_t kAccessGraceMs = 1000;
inline constexpr uint64_t kAccessRetryMs = 50;

// One try at opening: the handle, or the error number of the refusal.
struct OpenAttempt {
    std::unique_ptr<HidHandle> handle;
    int error = 0;
};

// `ageMs` tells how long ago the node appeared; nullopt when that cannot be
// told, which counts as old.
inline std::unique_ptr<HidHandle> OpenWithAccessGrace(Clock& clock, const std::function<OpenAttempt()>& open,
                                                      const std::function<std::optional<uint64_t>()>& ageMs) {
    OpenAttempt attempt = open();
    if (attempt.handle || attempt.error != EACCES) return std::move(attempt.handle);
    const std::optional<uint64_t> age = ageMs();
    if (!age || *age >= kAccessGraceMs) return nullptr;
    const uint64_t end = clock.NowMs() + (kAccessGraceMs - *age);
    for (uint64_t now = clock.NowMs(); now < end; now = clock.NowMs()) {
        clock.SleepMs(static_cast<uint32_t>(std::min(kAccessRetryMs, end - now)));
        attempt = open();
        if (attempt.handle || attempt.error != EACCES) return std::move(attempt.handle);
    }
    return nullptr;
}

}  // namespace zel::platform
