// The steppable clock and timers several agents of one test share.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brix/qel/common/AgentContext.h"

namespace {

using Brix::SteppableScheduler;

// Timers fire inside the step that reaches their time, each at its own time,
// in time order and, at one time, in the order they were scheduled; a
// cancelled one never fires, and work scheduled by a firing timer runs in
// the same step when it falls due by the step's end.
TEST(SteppableScheduler, TimersFireInTimeOrderWithinTheStepThatReachesThem) {
    SteppableScheduler clock(1'000);
    std::vector<std::string> fired;
    auto note = [&](const std::string& what) {
        return [&fired, &clock, what] { fired.push_back(what + "@" + std::to_string(clock.NowUs())); };
    };
    clock.ScheduleTimer(note("c"), 300);
    clock.ScheduleTimer(note("a"), 100);
    clock.ScheduleTimer(note("b"), 300);
    auto cancelled = clock.ScheduleTimer(note("never"), 200);
    clock.ScheduleTimer(
        [&] {
            fired.push_back("chain@" + std::to_string(clock.NowUs()));
            clock.ScheduleTimer(note("chained"), 50);
            clock.ScheduleTimer(note("late"), 500);
        },
        150);
    EXPECT_TRUE(cancelled->Cancel());
    EXPECT_FALSE(cancelled->Cancel());

    clock.Step(99);
    EXPECT_TRUE(fired.empty());
    EXPECT_EQ(1'099, clock.NowUs());
    clock.Step(201);
    EXPECT_EQ((std::vector<std::string>{"a@1100", "chain@1150", "chained@1200", "c@1300",
                                        "b@1300"}),
              fired);
    EXPECT_EQ(1'300, clock.NowUs());
    clock.Step(349);
    EXPECT_EQ(5u, fired.size());
    clock.Step(1);
    EXPECT_EQ("late@1650", fired.back());
}

// Work handed over runs at the current time on the next step, in order; the
// UTC clock keeps its offset from the monotonic one.
TEST(SteppableScheduler, WorkRunsOnTheNextStepAndUtcFollowsTheClock) {
    SteppableScheduler clock(0, 5'000'000);
    std::vector<int> ran;
    clock.RunOnThread([&] { ran.push_back(1); });
    clock.RunWorkItem("op", [&] { ran.push_back(2); });
    EXPECT_TRUE(ran.empty());
    clock.RunDue();
    EXPECT_EQ((std::vector<int>{1, 2}), ran);
    EXPECT_EQ(0, clock.NowUs());
    clock.Step(7);
    EXPECT_EQ(5'000'007, clock.UtcUs());
}

}  // namespace
