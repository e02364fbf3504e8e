// The lock order of ranked mutexes: a lock taken against it is reported.
#include <gtest/gtest.h>

#include "kvx/common/KvxMutex.h"
#include "kvx/common/test/KvxTestEnv.h"

namespace {

class RankChecking : public ::testing::Test {
  protected:
    void SetUp() override {
        was = KvxMutex::IsRankChecking();
        KvxMutex::SetRankChecking(true);
    }
    void TearDown() override { KvxMutex::SetRankChecking(was); }
    bool was = false;
};

// Release builds log a violation; debug builds also abort, so only the
// orders that hold are taken there.
TEST_F(RankChecking, ALockTakenAgainstTheOrderIsReported) {
    struct Case {
        int outer, inner;
        bool violation;
    } cases[] = {
        {40, 60, false}, {60, 40, true}, {40, 40, true}, {0, 40, false}, {40, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.outer) + " then " + std::to_string(c.inner));
#ifndef NDEBUG
        if (c.violation) continue;
#endif
        Quillet::Ref<KvxMutex> outer(new KvxMutex("outer", c.outer));
        Quillet::Ref<KvxMutex> inner(new KvxMutex("inner", c.inner));
        KvxTest::LogCapture log;
        {
            KvxMutex::Locker first(outer.GetPtr());
            KvxMutex::Locker second(inner.GetPtr());
        }
        EXPECT_EQ(log.Contains("Lock order violated: inner (rank " + std::to_string(c.inner) +
                               ") taken while holding outer (rank " +
                               std::to_string(c.outer) + ")"),
                  c.violation)
            << log.Get();
    }
}

TEST_F(RankChecking, OnlyTheLocksStillHeldCount) {
    Quillet::Ref<KvxMutex> low(new KvxMutex("low", 10));
    Quillet::Ref<KvxMutex> middle(new KvxMutex("middle", 20));
    Quillet::Ref<KvxMutex> high(new KvxMutex("high", 30));
    KvxTest::LogCapture log;
    { KvxMutex::Locker hold(high.GetPtr()); }
    {
        KvxMutex::Locker first(low.GetPtr());
        middle->Lock();
        KvxMutex::Locker third(high.GetPtr());
        middle->Unlock();  // released out of order
    }
    { KvxMutex::Locker again(middle.GetPtr()); }
    EXPECT_FALSE(log.Contains("Lock order violated")) << log.Get();
}

#ifndef NDEBUG
TEST_F(RankChecking, ADebugBuildStopsAtTheFirstViolation) {
    Quillet::Ref<KvxMutex> high(new KvxMutex("high", 60));
    Quillet::Ref<KvxMutex> low(new KvxMutex("low", 40));
    EXPECT_DEATH(
        {
            KvxMutex::Locker first(high.GetPtr());
            KvxMutex::Locker second(low.GetPtr());
        },
        "");
}
#endif

}  // namespace
