// Sets how the library finds devices again after they left the bus, for the
// life of the object, and puts back what was set before.
#pragma once

#include <ostream>

#include "ZelHidApi.h"

namespace zel::test {

class RefindWaitScope {
public:
    explicit RefindWaitScope(RefindWait wait) : previous_(GetZelRefindWait()) { SetZelRefindWait(wait); }
    ~RefindWaitScope() { SetZelRefindWait(previous_); }
    RefindWaitScope(const RefindWaitScope&) = delete;
    RefindWaitScope& operator=(const RefindWaitScope&) = delete;

private:
    RefindWait previous_;
};

inline const char* NameOf(RefindWait wait) { return wait == RefindWait::BusEvents ? "BusEvents" : "FixedPauses"; }

}  // namespace zel::test

namespace zel {
inline void PrintTo(RefindWait wait, std::ostream* os) { *os << test::NameOf(wait); }
}  // namespace zel
