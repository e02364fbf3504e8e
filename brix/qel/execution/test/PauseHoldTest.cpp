// A master's power-on after a pause of its own: held only past the host
// time-out, and then until two passes begun after the pause have ended.
#include "brix/qel/execution/PauseHold.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Brix::Execution::PauseHold;

constexpr int64_t kS = 1'000'000;

TEST(PauseHold, HoldsPastTheHostTimeoutUntilTwoPassesAfterThePause) {
    struct Case {
        const char* what;
        int64_t notRunUs;
        std::vector<int64_t> passes;  // the last ended pass's start, as seen in turn
        size_t heldFor;               // passes seen before it lets go; none: not held
        bool held;
    };
    const Case cases[] = {
        {"no pause", 0, {99 * kS}, 0, false},
        {"a pause of the host time-out", 10 * kS, {99 * kS}, 0, false},
        {"a longer pause, passes after it", 11 * kS, {101 * kS, 102 * kS}, 1, true},
        {"a stale pass first", 11 * kS, {99 * kS, 100 * kS, 101 * kS, 101 * kS, 102 * kS}, 4,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PauseHold hold(10 * kS);
        EXPECT_EQ(hold.Paused(c.notRunUs, 100 * kS), c.held);
        EXPECT_EQ(hold.Holding(), c.held);
        for (size_t i = 0; i < c.passes.size(); ++i) {
            const bool free = hold.Viewed(c.passes[i]);
            EXPECT_EQ(free, i >= c.heldFor) << "pass " << i;
        }
        EXPECT_FALSE(hold.Holding());
    }
}

}  // namespace
