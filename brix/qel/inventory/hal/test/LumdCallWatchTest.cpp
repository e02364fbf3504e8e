#include "brix/qel/inventory/hal/LumdCallWatch.h"

#include <gtest/gtest.h>

namespace {

constexpr int64_t kBound = 15'000'000;

// lumd answers while no call has waited past the bound, whatever else is
// under way: a slow call that does answer, or a hung one beside quick ones.
TEST(LumdCallWatch, AnsweringUntilOneCallWaitsPastTheBound) {
    int64_t now = 1'000'000;
    LumdCallWatch watch([&] { return now; }, kBound);
    EXPECT_TRUE(watch.Answering());
    EXPECT_EQ(watch.LongestWaitUs(), 0);

    const uint64_t hung = watch.Begin();
    now += kBound;
    EXPECT_TRUE(watch.Answering()) << "at the bound itself";
    const uint64_t quick = watch.Begin();
    watch.End(quick);
    now += 1;
    EXPECT_FALSE(watch.Answering()) << "quick answers beside a hung call";
    EXPECT_EQ(watch.LongestWaitUs(), kBound + 1);

    // A younger call still waiting counts from its own start.
    const uint64_t younger = watch.Begin();
    now += 1'000'000;
    watch.End(hung);
    EXPECT_TRUE(watch.Answering());
    EXPECT_EQ(watch.LongestWaitUs(), 1'000'000);
    now += kBound;
    EXPECT_FALSE(watch.Answering());
    watch.End(younger);
    EXPECT_TRUE(watch.Answering());

    // A reset connection's calls are waited for no more; an answer that
    // still comes for one of them changes nothing.
    const uint64_t lost = watch.Begin();
    now += 2 * kBound;
    EXPECT_FALSE(watch.Answering());
    watch.Clear();
    EXPECT_TRUE(watch.Answering());
    watch.End(lost);
    EXPECT_TRUE(watch.Answering());
}

}  // namespace
