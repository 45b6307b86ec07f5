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

// One step at a time: to the next event when it is due by the limit, and
// otherwise to the limit; time never goes back.
TEST(SimClock, AdvanceToNextEventStopsAtTheEventOrTheLimit) {
    SimClock clock;
    std::string trace;
    clock.ScheduleInMs(100, [&] { trace += "a"; });
    clock.ScheduleInMs(100, [&] { trace += "b"; });
    clock.ScheduleInMs(400, [&] { trace += "c"; });

    EXPECT_TRUE(clock.AdvanceToNextEventUs(250'000));
    EXPECT_EQ(trace, "a");
    EXPECT_EQ(clock.NowUs(), 100'000u);
    EXPECT_TRUE(clock.AdvanceToNextEventUs(250'000));
    EXPECT_EQ(trace, "ab");
    EXPECT_EQ(clock.NowUs(), 100'000u);
    EXPECT_FALSE(clock.AdvanceToNextEventUs(250'000));
    EXPECT_EQ(clock.NowUs(), 250'000u);
    EXPECT_FALSE(clock.AdvanceToNextEventUs(50'000));
    EXPECT_EQ(clock.NowUs(), 250'000u);
    EXPECT_TRUE(clock.AdvanceToNextEventUs(400'000));
    EXPECT_EQ(trace, "abc");
    EXPECT_EQ(clock.NowUs(), 400'000u);
}

}  // namespace
}  // namespace zel::sim
