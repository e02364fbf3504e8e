// The single scheduled callback on a steppable scheduler: one run per
// schedule, a request during the run taken up after it, and a stop.

#include <gtest/gtest.h>

#include "kvx/common/KvxScheduledSingleCallback.h"
#include "kvx/common/test/LroTestEnv.h"

namespace {

using Quillet::Ref;

TEST(ScheduledSingleCallbackTest, OneRunPerScheduleAndARequestDuringTheRunRunsAfterIt) {
    KvxTest::LroFixture fixture;
    int runs = 0;
    Ref<KvxScheduledSingleCallback> callback;
    bool rescheduledInside = false;
    // The callable needs the very object it is given to, so it captures the variable by reference.
    // The variable is assigned before the first run.
    callback = new KvxScheduledSingleCallback([&] {
        if (++runs == 2) rescheduledInside = callback->ScheduleInt(5'000'000);
    });
    EXPECT_TRUE(callback->ScheduleInt(1'000'000));
    EXPECT_FALSE(callback->ScheduleInt(1));  // pending: dropped
    EXPECT_TRUE(callback->IsScheduled());
    // One microsecond before the due time nothing may run. The dropped request for 1 must not have
    // moved the time forward either.
    fixture.scheduler.Advance(999'999);
    EXPECT_EQ(runs, 0);
    fixture.scheduler.Advance(1);
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(callback->IsScheduled());

    // A delay of zero is due at once, and Advance(0) runs it without moving the time.
    EXPECT_TRUE(callback->ScheduleInt(0));
    fixture.scheduler.Advance(0);
    EXPECT_EQ(runs, 2);
    EXPECT_TRUE(rescheduledInside);
    // The request made inside the second run was accepted and counts as pending, its 5 s starting
    // from that run.
    EXPECT_TRUE(callback->IsScheduled());
    fixture.scheduler.Advance(4'999'999);
    EXPECT_EQ(runs, 2);
    fixture.scheduler.Advance(1);
    EXPECT_EQ(runs, 3);

    EXPECT_TRUE(callback->ScheduleInt(10));
    // Stop drops the pending run and is final: later requests are refused.
    callback->Stop();
    EXPECT_FALSE(callback->IsScheduled());
    fixture.scheduler.Advance(100);
    EXPECT_EQ(runs, 3);
    EXPECT_FALSE(callback->ScheduleInt(10));
    callback = nullptr;
}

}  // namespace
