// The VM and application monitoring family: failure timers, the reset
// budget per window, the reset's progress and immediate resets.

#include "brix/qel/policies/vmOperations/test/FakeVmOpEnvironment.h"
#include "brix/qel/policies/vmOperations/vmOpStates/HealthStates.h"

namespace VmOpTest {
namespace {

// The settings fix the numbers the tests below rely on: a 30 s failure interval, three resets and
// a window of -1, under which spent resets never come back. A test that needs a window overrides
// the setting before its first report. The clock moves when a test steps env, so the ages are
// exact.
class HealthStates : public VmOpFixture {
  protected:
    HealthStates() : provider(new FakeMonitoringProvider) {
        provider->settings.failureInterval = 30;
        provider->settings.maxFailures = 3;
        provider->settings.maxFailureWindow = -1;
    }
    // Passes the shared provider along with the report and returns the state that follows. That
    // can be the same object, changed in place, so several tests compare it by identity or drop
    // the result.
    StateRef Report(StateRef state, HeartbeatType type, HeartbeatValue value,
                    bool crashed = false) {
        return state->MonitorHeartbeat(vm, type, value, crashed, provider.GetPtr());
    }
    StateRef Fresh() { return new InitialState(env, vm); }
    // Runs a reset to success on the state's ResetState and back.
    StateRef SucceedReset(StateRef reset) {
        // The raw pointer stays valid while reset holds its reference. It must not be used after
        // the report below, which assigns reset anew.
        auto* r = As<ResetState>(reset);
        r->BeginReset();
        r->ResetCompleted(true, "");
        // A completed reset still waits for a green guest heartbeat. Without this report Evaluate
        // would keep returning the ResetState instead of the monitoring state.
        reset = Report(reset, Guest, Green);
        return reset->Evaluate(vm);
    }

    Quillet::Ref<FakeMonitoringProvider> provider;
};

TEST_F(HealthStates, HealthyReportsLeaveNoMonitoringState) {
    StateRef state = Fresh();
    EXPECT_EQ(Report(state, Guest, Green), state);
    EXPECT_TRUE(state->IsReap());
    // A crash is remembered even when the heartbeat value is Inactive, so a monitoring state is
    // created, but no timer starts because nothing reported red.
    StateRef crashed = Report(Fresh(), GuestOsCrash, Inactive, true);
    ASSERT_NE(As<MonitorHeartbeatState>(crashed), nullptr);
    EXPECT_FALSE(As<MonitorHeartbeatState>(crashed)->HasFailureTimers());
}

TEST_F(HealthStates, RedKeepsItsFirstStartAndGreenStopsTheTimer) {
    StateRef state = Report(Fresh(), Guest, Red);
    std::string first = state->Describe();
    env.AdvanceSec(5);
    EXPECT_EQ(Report(state, Guest, Red), state);
    EXPECT_EQ(state->Describe(), first);
    // The clock counts microseconds, so 5 s after the first report the start time is now minus
    // 5,000,000. The second red report must not have moved it.
    EXPECT_NE(first.find(", time=" + std::to_string(env.now - 5'000'000)), std::string::npos);
    Report(state, Guest, Green);
    EXPECT_FALSE(As<MonitorHeartbeatState>(state)->HasFailureTimers());
}

// The failure interval is compared in whole seconds, strictly.
TEST_F(HealthStates, TimerExpiryAndReasonTable) {
    // With the 30 s interval an age of 30 gives no reset and 31 does. The later rows fix which
    // reason wins: the application comes before the guest, a crash replaces the guest reason, and
    // a crash alone acts at age 0.
    struct Case {
        const char* name;
        bool appRed, guestRed, crashed;
        int64_t ageSec;
        int expectReason;  // -1: no reset
    } cases[] = {
        {"guest timer at the interval", false, true, false, 30, -1},
        {"guest timer past the interval", false, true, false, 31,
         VmHealth::DozavurHeartbeatFailure},
        {"application before guest", true, true, false, 31, VmHealth::AppHeartbeatFailure},
        {"guest timer with a crashed kernel", false, true, true, 31,
         VmHealth::GuestOsCrashFailure},
        {"crash without waiting", false, false, true, 0, VmHealth::GuestOsCrashFailure},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StateRef state = Fresh();
        if (c.appRed) state = Report(state, Application, Red, c.crashed);
        // Both red reports come at the same clock time, so the application's precedence cannot
        // come from an older timer.
        if (c.guestRed) state = Report(state, Guest, Red, c.crashed);
        // When the guest is red, its report already carries the crash flag. This branch covers the
        // crash that has no red heartbeat beside it.
        if (c.crashed && !c.guestRed) state = Report(state, GuestOsCrash, Inactive, true);
        env.AdvanceSec(c.ageSec);
        StateRef next = state->Evaluate(vm);
        if (c.expectReason < 0) {
            EXPECT_EQ(next, state);
        } else {
            ASSERT_NE(As<ResetState>(next), nullptr);
            EXPECT_EQ(As<ResetState>(next)->GetReason(), c.expectReason);
        }
    }
}

TEST_F(HealthStates, AllInactiveEndsMonitoring) {
    StateRef state = Report(Fresh(), Guest, Red);
    // The report changes the monitoring state in place, and the Evaluate below then sees no active
    // source and ends the monitoring.
    Report(state, Guest, Inactive);
    StateRef next = state->Evaluate(vm);
    ASSERT_EQ(As<MonitorHealthState>(next), nullptr);
    EXPECT_TRUE(next->IsReap());
}

TEST_F(HealthStates, SuccessfulResetWaitsForAHeartbeatAndHandsBack) {
    StateRef state = Report(Fresh(), Guest, Red);
    env.AdvanceSec(31);
    StateRef reset = state->Evaluate(vm);
    auto* r = As<ResetState>(reset);
    ASSERT_NE(r, nullptr);
    r->BeginIoStatsCheck();
    r->SetResetNeeded();
    r->BeginReset();
    // While the reset is under way, evaluation keeps returning the same ResetState, so no second
    // reset is started.
    EXPECT_EQ(reset->Evaluate(vm), reset);
    r->ResetCompleted(true, "");
    EXPECT_EQ(r->GetProgress(), ResetState::ResetProgressType::ResetDone);
    // The reset is counted on the monitoring state that created it, when it completes. The count
    // therefore outlives the ResetState.
    EXPECT_EQ(As<MonitorHeartbeatState>(state)->GetResetCount(), 1u);
    Report(reset, Guest, Red);
    EXPECT_EQ(r->GetProgress(), ResetState::ResetProgressType::ResetDone);
    // The timers restarted with the reset: no new reset before a full interval.
    EXPECT_EQ(reset->Evaluate(vm), reset);
    Report(reset, Guest, Green);
    EXPECT_EQ(r->GetProgress(), ResetState::ResetProgressType::Finished);
    // Evaluation returns the very object that started the reset, not a copy, so its reset history
    // carries on.
    EXPECT_EQ(reset->Evaluate(vm), state);
}

TEST_F(HealthStates, SpentBudgetWaitsForOldResetsToAgeOut) {
    provider->settings.maxFailureWindow = 3600;
    StateRef state = Report(Fresh(), Guest, Red);
    for (int i = 0; i < 3; ++i) {
        // One second past the 30 s interval, so the three resets complete at 31, 62 and 93 s.
        env.AdvanceSec(31);
        StateRef reset = state->Evaluate(vm);
        ASSERT_NE(As<ResetState>(reset), nullptr) << i;
        Report(reset, Guest, Red);
        ASSERT_EQ(SucceedReset(reset), state);
        // Reports the failure again so that a timer is running for the next round.
        Report(state, Guest, Red);
    }
    auto* monitor = As<MonitorHeartbeatState>(state);
    EXPECT_EQ(monitor->GetResetCount(), 3u);
    env.AdvanceSec(31);
    EXPECT_EQ(state->Evaluate(vm), state);  // timer expired, budget spent
    EXPECT_TRUE(monitor->CanStillReset());  // with a window the budget comes back
    // The clock now stands at 124 + 3510 = 3634 s. The first reset is 3603 s old and falls out of
    // the 3600 s window, while the second is 3572 s old and still counts.
    env.AdvanceSec(3510);  // the first reset (at 31 s) leaves the window, the second stays
    StateRef again = state->Evaluate(vm);
    EXPECT_NE(As<ResetState>(again), nullptr);
    // Two rather than three: the aged reset has been dropped, and the new one is not counted
    // before it completes.
    EXPECT_EQ(monitor->GetResetCount(), 2u);
}

TEST_F(HealthStates, WithoutWindowTheBudgetNeverReturns) {
    StateRef state = Report(Fresh(), Guest, Red);
    for (int i = 0; i < 3; ++i) {
        env.AdvanceSec(31);
        StateRef reset = state->Evaluate(vm);
        ASSERT_NE(As<ResetState>(reset), nullptr);
        SucceedReset(reset);
        // After the third round this leaves a failing guest behind, so the spent budget, not a
        // missing timer, is what prevents a reset at the end.
        Report(state, Guest, Red);
    }
    EXPECT_FALSE(As<MonitorHeartbeatState>(state)->CanStillReset());
    env.AdvanceSec(1'000'000);
    EXPECT_EQ(state->Evaluate(vm), state);
    EXPECT_EQ(As<MonitorHeartbeatState>(state)->GetResetCount(), 3u);
}

TEST_F(HealthStates, FailedResetRestartsTimersAndRecordsNothing) {
    StateRef state = Report(Fresh(), Guest, Red);
    env.AdvanceSec(31);
    StateRef reset = state->Evaluate(vm);
    As<ResetState>(reset)->BeginReset();
    As<ResetState>(reset)->ResetCompleted(false, "zund.fault.SystemError");
    EXPECT_EQ(As<MonitorHeartbeatState>(state)->GetResetCount(), 0u);
    // A failed reset hands back without waiting for a heartbeat. The evaluation yields the
    // monitoring state because the restarted timer has age 0.
    EXPECT_EQ(reset->Evaluate(vm), state);  // timer restarted: not yet due
    env.AdvanceSec(31);
    EXPECT_NE(As<ResetState>(state->Evaluate(vm)), nullptr);
}

// A failure puts the progress back to New, which allows another issue, and a success lets the next
// evaluation end in a state marked for reaping.
TEST_F(HealthStates, ImmediateResetIsIssuedAgainUntilItSucceeds) {
    StateRef state = new ImmediateResetState(env, vm);
    auto* immediate = As<ImmediateResetState>(state);
    EXPECT_EQ(state->Evaluate(vm), state);
    immediate->MarkIssued();
    EXPECT_EQ(Report(state, Guest, Red), state);  // ignored while pending
    immediate->ResetCompleted(false);
    EXPECT_EQ(immediate->GetProgress(), ImmediateResetState::ImmediateResetProgressType::New);
    immediate->MarkIssued();
    immediate->ResetCompleted(true);
    StateRef done = state->Evaluate(vm);
    EXPECT_NE(done, state);
    EXPECT_TRUE(done->IsReap());
    // The three rounds cancel a reset that is new, issued and completed. The third round also
    // passes through MarkIssued, so it follows the normal order of calls.
    for (auto progress : {0, 1, 2}) {
        StateRef fresh = new ImmediateResetState(env, vm);
        if (progress >= 1) As<ImmediateResetState>(fresh)->MarkIssued();
        if (progress == 2) As<ImmediateResetState>(fresh)->ResetCompleted(true);
        EXPECT_TRUE(fresh->Cancel(vm, Brix::VmFailover)->IsReap()) << progress;
    }
}

}  // namespace
}  // namespace VmOpTest
