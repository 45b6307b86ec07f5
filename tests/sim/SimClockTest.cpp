#include <gtest/gtest.h>

#include <string>

#include "platform/sim/SimClock.h"

namespace zel::sim {
namespace {

TEST(SimClock, SleepRunsDueEventsInTimeOrderAtTheirOwnTime) {
    SimClock clock;
    std::string trace;
    auto note = [&](char name) { return [&, name] { trace += name + std::to_string(clock.NowMs()) + " "; }; };
    clock.ScheduleInMs(300, note('c'));
    clock.ScheduleInMs(100, note('a'));
    clock.ScheduleInMs(100, note('b'));  // same time: after 'a', in scheduling order
    SimClock::EventId dropped = clock.ScheduleInMs(200, note('x'));
    // An event may schedule another that is due within the same sleep.
    clock.ScheduleInMs(150, [&] { clock.ScheduleInMs(50, note('d')); });
    clock.ScheduleInMs(900, note('z'));
    EXPECT_TRUE(clock.Cancel(dropped));
    EXPECT_FALSE(clock.Cancel(dropped));

    clock.SleepMs(500);

    EXPECT_EQ(trace, "a100 b100 d200 c300 ");
    EXPECT_EQ(clock.NowMs(), 500u);
    EXPECT_EQ(clock.PendingEvents(), 1u);
    clock.AdvanceUs(400'500);
    EXPECT_EQ(trace, "a100 b100 d200 c300 z900 ");
    EXPECT_EQ(clock.NowUs(), 900'500u);
}

}  // namespace
}  // namespace zel::sim
