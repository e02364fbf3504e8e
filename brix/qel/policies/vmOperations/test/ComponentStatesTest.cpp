// The component protection family: the storage timer, terminates with their
// back-off and reservations, resets after an APD cleared and the two
// maximum counts.

#include "brix/qel/policies/vmOperations/test/FakeVmOpEnvironment.h"
#include "brix/qel/policies/vmOperations/vmOpStates/ComponentStates.h"

namespace VmOpTest {
namespace {

// The provider is handed over again with every storage report, and tests change its fields between
// steps, so a state can see new settings without being rebuilt.
class ComponentStates : public VmOpFixture {
  protected:
    ComponentStates() : provider(new FakeVmcpProvider) {}
    // Gives back whatever state the report leads to, which may be another one than was passed in.
    // Tests that drop the result rely on the watch changing in place.
    StateRef Report(StateRef state, ComponentState value) {
        return state->MonitorComponent(vm, Storage, value, provider.GetPtr());
    }
    // Each call starts from a fresh InitialState, so a test can open several independent watches
    // on the same VM.
    StateRef Watch(ComponentState value) { return Report(new InitialState(env, vm), value); }
    // An empty reason counts the events of that type whatever their arguments; otherwise the first
    // argument must equal it. Recorded events are not cleared within a test, so the count covers
    // everything since the test began.
    size_t Count(const std::string& typeId, const std::string& reason = "") const {
        size_t n = 0;
        for (const auto& e : env.events)
            if (e.typeId == typeId &&
                (reason.empty() || (!e.args.empty() && e.args[0].textValue == reason)))
                ++n;
        return n;
    }
    // Carries a terminate through to completion and back to the watch.
    StateRef CompleteTerminate(StateRef terminate, bool success, const char* fault = "") {
        // The cast gives null for any other kind of state, so callers first assert that they hold
        // a terminate.
        auto* t = As<TerminateState>(terminate);
        t->BeginTerminate();
        // The terminate names itself as the state being answered; an answer naming another state
        // changes nothing. The finished terminate is returned so that the caller can evaluate it
        // and get back to the watch.
        t->TerminateCompleted(success, t, fault);
        return terminate;
    }

    Quillet::Ref<FakeVmcpProvider> provider;
};

// An APD that has just started is not yet a failure: the report leaves a state ready to be reaped.
// Its timeout is what opens a watch with running failure timers.
TEST_F(ComponentStates, OnlyFailuresStartMonitoring) {
    StateRef started = Watch(ApdStarted);
    EXPECT_EQ(As<MonitorComponentState>(started), nullptr);
    EXPECT_TRUE(started->IsReap());
    StateRef timedOut = Watch(ApdTimedOut);
    ASSERT_NE(As<MonitorComponentState>(timedOut), nullptr);
    EXPECT_TRUE(As<MonitorComponentState>(timedOut)->HasFailureTimers());
}

// A watch that already holds the permanent loss keeps it when the weaker APD timeout arrives.
TEST_F(ComponentStates, ApdTimeoutAfterPdlIsIgnored) {
    StateRef state = Watch(PermanentDeviceLoss);
    Report(state, ApdTimedOut);
    EXPECT_EQ(As<MonitorComponentState>(state)->GetStorageState(), PermanentDeviceLoss);
}

// The fake delay is 180 s. At exactly 180 s the watch still returns itself, and at 181 s it orders
// the terminate, which begins in New because capacity has yet to be reserved.
TEST_F(ComponentStates, TerminateDelayIsStrict) {
    StateRef state = Watch(ApdTimedOut);
    env.AdvanceSec(180);
    EXPECT_EQ(state->Evaluate(vm), state);
    env.AdvanceSec(1);
    StateRef terminate = state->Evaluate(vm);
    ASSERT_NE(As<TerminateState>(terminate), nullptr);
    EXPECT_EQ(As<TerminateState>(terminate)->GetProgress(),
              TerminateState::TerminateProgressType::New);
}

// Going straight to ReadyToTerminate takes either the setting that drops resource checks, or a zez
// host and a remote dralo datastore together. The last two rows show that one of that pair alone
// still leaves the terminate in New.
TEST_F(ComponentStates, CapacityCheckIsSkippedWhenConfiguredOrOnRemoteDralo) {
    struct Case {
        bool withoutChecks, zez, remoteDralo;
        TerminateState::TerminateProgressType expect;
    } cases[] = {
        {false, false, false, TerminateState::TerminateProgressType::New},
        {true, false, false, TerminateState::TerminateProgressType::ReadyToTerminate},
        {false, true, true, TerminateState::TerminateProgressType::ReadyToTerminate},
        {false, true, false, TerminateState::TerminateProgressType::New},
        {false, false, true, TerminateState::TerminateProgressType::New},
    };
    for (const Case& c : cases) {
        provider->withoutResourceChecks = c.withoutChecks;
        provider->remoteDralo = c.remoteDralo;
        env.zez = c.zez;
        StateRef state = Watch(ApdTimedOut);
        // The clock is not wound back between cases. Each watch counts its 180 s from its own
        // start, so 181 s more is enough every time.
        env.AdvanceSec(181);
        StateRef terminate = state->Evaluate(vm);
        ASSERT_NE(As<TerminateState>(terminate), nullptr);
        EXPECT_EQ(As<TerminateState>(terminate)->GetProgress(), c.expect)
            << c.withoutChecks << c.zez << c.remoteDralo;
    }
}

// The report of access only marks the storage ApdCleared and leaves the timers on. The following
// Evaluate settles it to Accessible under both reactions, and the reaction decides only whether a
// reset comes out or the watch itself.
TEST_F(ComponentStates, AccessBackAfterTimeoutResetsOrDrops) {
    for (const char* reaction : {"reset", "none"}) {
        SCOPED_TRACE(reaction);
        provider->settings->vmReactionOnAPDCleared = std::string(reaction);
        StateRef state = Watch(ApdTimedOut);
        Report(state, Accessible);
        auto* watch = As<MonitorComponentState>(state);
        EXPECT_EQ(watch->GetStorageState(), ApdCleared);
        EXPECT_TRUE(watch->HasFailureTimers());
        StateRef next = state->Evaluate(vm);
        EXPECT_EQ(watch->GetStorageState(), Accessible);
        if (std::string(reaction) == "reset") {
            ASSERT_NE(As<ResetState>(next), nullptr);
            EXPECT_EQ(As<ResetState>(next)->GetReason(), VmHealth::VmcpResetApdCleared);
        } else {
            EXPECT_EQ(next, state);
        }
    }
}

// A permanent loss needs no delay and no reservation, so the first terminate is ready at time
// zero. Each later wait doubles the 30 s retry interval, and its limit is strict: at exactly 60 s
// the watch still holds, at 61 s it orders the next terminate.
TEST_F(ComponentStates, PdlTerminatesAtOnceThenBacksOff) {
    StateRef state = Watch(PermanentDeviceLoss);
    auto* watch = As<MonitorComponentState>(state);
    // Back-off after each completed terminate: 30 s, then 60 s, then 120 s.
    provider->maxTerminates = 10;
    for (int64_t backOff : {0, 30, 60, 120}) {
        SCOPED_TRACE(backOff);
        if (backOff > 0) {
            env.AdvanceSec(backOff);
            EXPECT_EQ(state->Evaluate(vm), state);
            env.AdvanceSec(1);
        }
        StateRef terminate = state->Evaluate(vm);
        ASSERT_NE(As<TerminateState>(terminate), nullptr);
        EXPECT_EQ(As<TerminateState>(terminate)->GetProgress(),
                  TerminateState::TerminateProgressType::ReadyToTerminate);
        // The terminate is reported as failed and evaluating it returns the original watch, which
        // carries the count and the back-off from one attempt to the next.
        EXPECT_EQ(CompleteTerminate(terminate, false)->Evaluate(vm), state);
    }
    // Failed attempts count too, which gives four. The event announcing the terminate is still
    // posted once for the whole series, not once per attempt.
    EXPECT_EQ(watch->GetTerminateCount(), 4u);
    EXPECT_EQ(Count("com.tolvex.qvp.HA.VmcpTerminatingVm"), 1u);
}

// The fake maximum is 3 terminates, and successful ones use it up as well while the storage stays
// lost. Waits of 1, 31 and 61 s each pass the back-off of 0, 30 and 60 s by one second.
TEST_F(ComponentStates, MaximumTerminatesAbortsAndEndsMonitoring) {
    StateRef state = Watch(PermanentDeviceLoss);
    int64_t backOff[] = {0, 30, 60};
    for (int64_t wait : backOff) {
        env.AdvanceSec(wait + 1);
        StateRef terminate = state->Evaluate(vm);
        ASSERT_NE(As<TerminateState>(terminate), nullptr);
        CompleteTerminate(terminate, true);
    }
    // Ending takes two evaluations: the first posts the abort event, with the maximum as its first
    // argument, and keeps the watch; the second gives a different state that is ready to be
    // reaped.
    EXPECT_EQ(state->Evaluate(vm), state);
    ASSERT_EQ(Count("com.tolvex.qvp.HA.VmcpTerminateVmAborted"), 1u);
    EXPECT_EQ(env.events.back().args[0].intValue, 3);
    StateRef end = state->Evaluate(vm);
    EXPECT_NE(end, state);
    EXPECT_TRUE(end->IsReap());
}

// This fault means there is no VM left to terminate, so evaluation leads to a reapable state
// instead of back to the watch for another attempt.
TEST_F(ComponentStates, TerminateOfAGoneVmEndsMonitoring) {
    StateRef state = Watch(PermanentDeviceLoss);
    StateRef terminate = state->Evaluate(vm);
    CompleteTerminate(terminate, false, "pravl.fault.ManagedObjectNotFound");
    EXPECT_TRUE(terminate->Evaluate(vm)->IsReap());
}

// The warning is tied to the watch and not to each evaluation: three evaluations past the delay
// give one event.
TEST_F(ComponentStates, TerminateDisabledIsReportedOnce) {
    provider->terminateEnabled = false;
    StateRef state = Watch(ApdTimedOut);
    env.AdvanceSec(181);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(state->Evaluate(vm), state);
    EXPECT_EQ(Count("com.tolvex.qvp.HA.VmcpNotTerminateVmWithInaccessibleDatastore",
                    "terminateNotEnabled"),
              1u);
    // A terminate ordered in between lets the warning come again.
    provider->terminateEnabled = true;
    StateRef terminate = state->Evaluate(vm);
    ASSERT_NE(As<TerminateState>(terminate), nullptr);
    CompleteTerminate(terminate, false);
    provider->terminateEnabled = false;
    // Steps past the 30 s back-off that follows the first terminate, so that the watch would be
    // due to terminate again if it were enabled.
    env.AdvanceSec(31);
    // Evaluating the finished terminate is enough to bring the second warning; the watch is not
    // evaluated separately here.
    terminate->Evaluate(vm);
    EXPECT_EQ(Count("com.tolvex.qvp.HA.VmcpNotTerminateVmWithInaccessibleDatastore",
                    "terminateNotEnabled"),
              2u);
}

// Each terminate ordered by the APD timeout reports a lack of resources
// once; it is not counted as an attempt.
TEST_F(ComponentStates, NoResourcesIsReportedPerTerminateAndNotCounted) {
    StateRef state = Watch(ApdTimedOut);
    auto* watch = As<MonitorComponentState>(state);
    env.AdvanceSec(181);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        StateRef terminate = state->Evaluate(vm);
        auto* t = As<TerminateState>(terminate);
        ASSERT_NE(t, nullptr);
        t->BeginReservation();
        // False stands for a plain lack of resources. The attempt count stays at zero, so a full
        // cluster does not use up the maximum number of terminates.
        t->ReservationFailed(t, false);
        EXPECT_EQ(terminate->Evaluate(vm), state);
        // The next try waits for the reservation retry interval.
        env.AdvanceSec(180);
        // The reservation retry interval is strict like the other delays: nothing happens at 180
        // s, and one second later the next round gets a new terminate.
        EXPECT_EQ(state->Evaluate(vm), state);
        env.AdvanceSec(1);
    }
    EXPECT_EQ(Count("com.tolvex.qvp.HA.VmcpNotTerminateVmWithInaccessibleDatastore",
                    "notEnoughResources"),
              2u);
    EXPECT_EQ(watch->GetTerminateCount(), 0u);
}

// With true as its last argument the same failure is charged as an attempt, unlike a lack of
// resources, and so moves the watch towards its maximum.
TEST_F(ComponentStates, InvalidReservationCountsAsAnAttempt) {
    StateRef state = Watch(ApdTimedOut);
    env.AdvanceSec(181);
    StateRef terminate = state->Evaluate(vm);
    auto* t = As<TerminateState>(terminate);
    t->BeginReservation();
    t->ReservationFailed(t, true);
    EXPECT_EQ(As<MonitorComponentState>(state)->GetTerminateCount(), 1u);
}

// While the reservation is out, a repeated timeout report leaves the terminate in place. A report
// of access returns the very watch that ordered it, not a new one.
TEST_F(ComponentStates, StorageBackWhileReservingAbandonsTheTerminate) {
    StateRef state = Watch(ApdTimedOut);
    env.AdvanceSec(181);
    StateRef terminate = state->Evaluate(vm);
    As<TerminateState>(terminate)->BeginReservation();
    EXPECT_EQ(Report(terminate, ApdTimedOut), terminate);
    EXPECT_EQ(Report(terminate, Accessible), state);
}

// Answers carry the state they were asked for. Both a grant and a completion naming the watch
// instead of the terminate are dropped, leaving the progress at Reserving and the count at zero;
// the grant naming the terminate itself is then accepted.
TEST_F(ComponentStates, LateAnswersForAFormerStateChangeNothing) {
    StateRef state = Watch(ApdTimedOut);
    env.AdvanceSec(181);
    StateRef terminate = state->Evaluate(vm);
    auto* t = As<TerminateState>(terminate);
    t->BeginReservation();
    t->ReservationGranted(state.GetPtr());
    EXPECT_EQ(t->GetProgress(), TerminateState::TerminateProgressType::Reserving);
    t->TerminateCompleted(true, state.GetPtr(), "");
    EXPECT_EQ(As<MonitorComponentState>(state)->GetTerminateCount(), 0u);
    t->ReservationGranted(t);
    EXPECT_EQ(t->GetProgress(), TerminateState::TerminateProgressType::ReadyToTerminate);
}

// The clock stands still throughout, so these retries wait for no interval. The count runs 1, 2,
// 3, and evaluating the third failure posts the abort event with the maximum of 3 and sets the
// count back to zero.
TEST_F(ComponentStates, FailedApdResetRetriesUpToTheMaximum) {
    provider->settings->vmReactionOnAPDCleared = std::string("reset");
    StateRef state = Watch(ApdTimedOut);
    Report(state, Accessible);
    auto* watch = As<MonitorComponentState>(state);
    StateRef reset = state->Evaluate(vm);
    ASSERT_NE(As<ResetState>(reset), nullptr);
    // An expected fault still leaves one retry counted.
    As<ResetState>(reset)->ResetCompleted(false, "zund.fault.TaskInProgress");
    EXPECT_EQ(watch->GetResetCount(), 1u);
    // No timer and retries left: the storage is marked cleared again.
    EXPECT_EQ(reset->Evaluate(vm), state);
    EXPECT_EQ(watch->GetStorageState(), ApdCleared);
    // No new storage report is needed for a retry: the watch was put back to ApdCleared, so
    // evaluating it orders the next reset.
    for (uint32_t expected : {2u, 3u}) {
        reset = state->Evaluate(vm);
        ASSERT_NE(As<ResetState>(reset), nullptr);
        As<ResetState>(reset)->ResetCompleted(false, "zund.fault.SystemError");
        EXPECT_EQ(watch->GetResetCount(), expected);
        reset->Evaluate(vm);
    }
    EXPECT_EQ(Count("com.tolvex.qvp.HA.VmHovaResetAbortedEvent"), 1u);
    EXPECT_EQ(env.events.back().args[0].intValue, 3);
    EXPECT_EQ(watch->GetResetCount(), 0u);
}

// From zero, an expected fault leaves a count of 1; here it starts from 2 and stays at 2. Such a
// fault therefore ensures at least one counted retry without adding to a count that already
// exists.
TEST_F(ComponentStates, ExpectedFaultDoesNotRaiseACountAboveZero) {
    provider->settings->vmReactionOnAPDCleared = std::string("reset");
    StateRef state = Watch(ApdTimedOut);
    auto* watch = As<MonitorComponentState>(state);
    // Sets up two earlier retries directly. They outlast the report of access and the ordering of
    // the reset.
    watch->IncrementResetCount();
    watch->IncrementResetCount();
    Report(state, Accessible);
    StateRef reset = state->Evaluate(vm);
    As<ResetState>(reset)->ResetCompleted(false, "zund.fault.TaskInProgress");
    EXPECT_EQ(watch->GetResetCount(), 2u);
}

}  // namespace
}  // namespace VmOpTest
