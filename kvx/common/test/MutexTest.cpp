// The lock order of ranked mutexes: a lock taken against it is reported.
#include <gtest/gtest.h>

#include "kvx/common/KvxMutex.h"
#include "kvx/common/test/KvxTestEnv.h"

namespace {

// Every test binary checks the order and stops at the first violation,
// whatever its build type.
TEST(LockOrder, IsCheckedInTestBinaries) {
    // Uses no fixture, so it reads the process-wide settings as they are, not the ones
    // RankChecking switches on for its own tests.
    EXPECT_TRUE(KvxMutex::IsRankChecking());
    EXPECT_TRUE(KvxMutex::IsRankViolationFatal());
}

// Checking on, violations only logged, so that they can be looked at.
class RankChecking : public ::testing::Test {
  protected:
    void SetUp() override {
        // The settings are static and shared by all tests in the process, so the old values are
        // kept here and put back in TearDown.
        was = KvxMutex::IsRankChecking();
        wasFatal = KvxMutex::IsRankViolationFatal();
        KvxMutex::SetRankChecking(true);
        KvxMutex::SetRankViolationFatal(false);
    }
    void TearDown() override {
        KvxMutex::SetRankViolationFatal(wasFatal);
        KvxMutex::SetRankChecking(was);
    }
    bool was = false;
    bool wasFatal = false;
};

TEST_F(RankChecking, ALockTakenAgainstTheOrderIsReported) {
    // Ranks must rise strictly: 40 then 60 is fine, while 60 then 40 and 40 then 40 are reported.
    // Rank 0 is exempt on either side, which is why 40 then 0 passes although the number falls.
    struct Case {
        int outer, inner;
        bool violation;
    } cases[] = {
        {40, 60, false}, {60, 40, true}, {40, 40, true}, {0, 40, false}, {40, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.outer) + " then " + std::to_string(c.inner));
        Quillet::Ref<KvxMutex> outer(new KvxMutex("outer", c.outer));
        Quillet::Ref<KvxMutex> inner(new KvxMutex("inner", c.inner));
        // A new capture for each case keeps an earlier case's report from satisfying this one.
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
        // Locked by hand because a Locker would release in reverse order, and this test needs
        // middle released while high is still held.
        middle->Lock();
        KvxMutex::Locker third(high.GetPtr());
        middle->Unlock();  // released out of order
    }
    { KvxMutex::Locker again(middle.GetPtr()); }
    EXPECT_FALSE(log.Contains("Lock order violated")) << log.Get();
}

TEST_F(RankChecking, AFatalViolationStopsAtOnceNamingBothLocks) {
    Quillet::Ref<KvxMutex> high(new KvxMutex("high", 60));
    Quillet::Ref<KvxMutex> low(new KvxMutex("low", 40));
    // Undoes the fixture's non-fatal setting for this test; TearDown restores the saved value.
    KvxMutex::SetRankViolationFatal(true);
    // The block runs in a child process, so neither the stop nor the held locks affect this one.
    // The text is a regular expression matched against the child's error output, hence the escaped
    // parentheses.
    EXPECT_DEATH(
        {
            KvxMutex::Locker first(high.GetPtr());
            KvxMutex::Locker second(low.GetPtr());
        },
        "Lock order violated: low \\(rank 40\\) taken while holding high \\(rank 60\\)");
}

}  // namespace
