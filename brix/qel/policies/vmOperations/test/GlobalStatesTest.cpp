// The global family (InitialState, PlaceState, MonitorState,
// ExtendedMonitorState) and the visitor scheme, on a fake clock.

#include "brix/qel/policies/vmOperations/test/FakeVmOpEnvironment.h"
#include "brix/qel/policies/vmOperations/vmOpStates/ComponentStates.h"

namespace VmOpTest {
namespace {

// Microseconds in a second, for comparing the states' times with periods given in seconds.
constexpr int64_t kUs = 1'000'000;

class GlobalStates : public VmOpFixture {};

// Evaluation returns the same object, now marked for reaping, rather than a successor, so the
// caller has to look at IsReap and not at a change of state.
TEST_F(GlobalStates, InitialEvaluateMarksItselfForRemoval) {
    StateRef initial = new InitialState(env, vm);
    StateRef next = initial->Evaluate(vm);
    EXPECT_EQ(next, initial);
    EXPECT_TRUE(next->IsReap());
}

// One PlaceState gathers the requests of all types. Placing the secondary keeps the object but
// turns the pending failover from PLACE into CANCEL, so a single request is left to place.
TEST_F(GlobalStates, PlaceWithdrawsOtherRequestsAndDescribesInTypeOrder) {
    StateRef state = StateRef(new InitialState(env, vm))->Place(vm, Brix::VmFailover);
    ASSERT_NE(As<PlaceState>(state), nullptr);
    EXPECT_EQ(state->Place(vm, Brix::FtRestartSecondary), state);
    const auto& requests = As<PlaceState>(state)->GetRequests();
    EXPECT_EQ(requests.at(Brix::VmFailover), PlaceState::CANCEL);
    EXPECT_EQ(requests.at(Brix::FtRestartSecondary), PlaceState::PLACE);
    EXPECT_EQ(state->Describe(),
              "VmOperationState(Placement, [ (VmFailover,CANCEL) (FtRestartSecondary,PLACE) ] " +
                  vm + ", reap=false)");
    // A PlaceState never expires and a Monitor replaces its requests.
    EXPECT_EQ(state->Evaluate(vm), state);
    EXPECT_NE(As<MonitorState>(state->Monitor(vm, 10)), nullptr);
}

// A watch carries a PlaceState for what follows it. Cancels of other types are collected there,
// while cancelling the failover, which the watch is waiting to place, ends the watch at once and
// returns that prepared state.
TEST_F(GlobalStates, CancelDuringMonitoring) {
    StateRef monitor = StateRef(new InitialState(env, vm))->Monitor(vm, 30);
    ASSERT_NE(As<MonitorState>(monitor), nullptr);
    // Another type's cancel keeps the watch and is remembered in _next.
    EXPECT_EQ(monitor->Cancel(vm, Brix::FtRestartSecondary), monitor);
    auto next = As<MonitorState>(monitor)->GetNext();
    EXPECT_EQ(next->GetRequests().at(Brix::FtRestartSecondary), PlaceState::CANCEL);
    // Cancelling the failover ends the watch with the failover cancelled.
    StateRef ended = monitor->Cancel(vm, Brix::VmFailover);
    ASSERT_EQ(ended, StateRef(next.GetPtr()));
    EXPECT_EQ(next->GetRequests().at(Brix::VmFailover), PlaceState::CANCEL);
}

// The failover that the watch was holding back is withdrawn, although the call asked only for the
// secondary.
TEST_F(GlobalStates, PlaceEndsTheWatch) {
    StateRef monitor = StateRef(new InitialState(env, vm))->Monitor(vm, 30);
    StateRef placed = monitor->Place(vm, Brix::FtRestartSecondary);
    ASSERT_NE(As<PlaceState>(placed), nullptr);
    EXPECT_EQ(As<PlaceState>(placed)->GetRequests().at(Brix::VmFailover), PlaceState::CANCEL);
}

// Counted from the start, the watch ends at 30 s and is capped at 60 s. At 10 s, a request for 5 s
// would end at 15 and is ignored, one for 40 s moves the end to 50, and one for 500 s is cut to
// 60.
TEST_F(GlobalStates, LengtheningIsCappedAndNeverShortens) {
    env.maxMonitorPeriod = 60;
    StateRef state = new MonitorState(env, vm, 30);
    auto* monitor = As<MonitorState>(state);
    int64_t start = env.now;
    EXPECT_EQ(monitor->GetExpirationCap(), start + 60 * kUs);

    env.AdvanceSec(10);
    EXPECT_EQ(state->Monitor(vm, 5), state);  // ends earlier: nothing changes
    EXPECT_EQ(monitor->GetExpirationTime(), start + 30 * kUs);
    state->Monitor(vm, 40);
    EXPECT_EQ(monitor->GetExpirationTime(), start + 50 * kUs);
    state->Monitor(vm, 500);
    EXPECT_EQ(monitor->GetExpirationTime(), monitor->GetExpirationCap());
}

// The maximum limits later lengthening, not the first request: with 120 s asked and 60 s allowed,
// the cap itself moves up to 120 s.
TEST_F(GlobalStates, RequestLongerThanTheMaximumIsHonoured) {
    env.maxMonitorPeriod = 60;
    MonitorState monitor(env, vm, 120);
    EXPECT_EQ(monitor.GetExpirationCap(), monitor.GetExpirationTime());
    EXPECT_EQ(monitor.GetExpirationTime(), env.now + 120 * kUs);
}

// A maximum that is not positive would cap a watch at its start or before, so 60 s takes its
// place; positive values pass unchanged.
TEST_F(GlobalStates, MaxMonitorPeriodOfZeroOrLessIsTheDefault) {
    EXPECT_EQ(NormalizeMaxMonitorPeriod(0), 60);
    EXPECT_EQ(NormalizeMaxMonitorPeriod(-5), 60);
    EXPECT_EQ(NormalizeMaxMonitorPeriod(90), 90);
}

// Expiry of a MonitorState under each cluster condition.
TEST_F(GlobalStates, ExpiryTable) {
    // A watch is extended only if it has expired, not all hosts are live, the lock is fresh and
    // the watch was shorter than the 25 s acquired period. Expiry includes the exact end time,
    // unlike the strict terminate delay.
    struct Case {
        const char* name;
        int64_t watchSec;
        int64_t advanceSec;
        bool allLive;
        bool recentlyAcquired;
        enum { Itself, Next, Extended } expect;
    } cases[] = {
        {"not yet expired", 30, 29, false, false, Case::Itself},
        {"expired exactly at its time", 30, 30, false, false, Case::Next},
        {"all live beats a fresh lock", 10, 11, true, true, Case::Next},
        {"fresh lock extends a short watch", 10, 11, false, true, Case::Extended},
        {"a watch longer than the period is not extended", 30, 31, false, true, Case::Next},
        {"a watch of exactly the period is not extended", 25, 26, false, true, Case::Next},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        env.allLive = c.allLive;
        env.recentlyAcquired = c.recentlyAcquired;
        // The clock runs on from case to case, and each new watch starts at the current time.
        StateRef state = new MonitorState(env, vm, c.watchSec);
        // Fetched before evaluating, so the test can tell that the prepared state itself is
        // returned and not an equal one.
        auto next = As<MonitorState>(state)->GetNext();
        env.AdvanceSec(c.advanceSec);
        StateRef result = state->Evaluate(vm);
        switch (c.expect) {
            case Case::Itself: EXPECT_EQ(result, state); break;
            case Case::Next: EXPECT_EQ(result, StateRef(next.GetPtr())); break;
            case Case::Extended:
                ASSERT_NE(As<ExtendedMonitorState>(result), nullptr);
                // 25 - 10 seconds more, from now.
                EXPECT_EQ(As<MonitorState>(result)->GetExpirationTime(), env.now + 15 * kUs);
                break;
        }
    }
}

// Woken after a stall longer than its watch, the agent still watches what
// was left of it; a stall before the watch began does not lengthen it.
TEST_F(GlobalStates, AWatchDoesNotCountTheTimeTheAgentDidNotRun) {
    StateRef state = new MonitorState(env, vm, 2);
    auto next = As<MonitorState>(state)->GetNext();
    env.AdvanceSec(1);
    // The 2 s watch has run for 1 s when the stall begins. The 10 s stall moves its end from
    // second 2 to second 12, so on waking at 11 there is still 1 s due.
    env.notRunFrom = env.now;
    env.AdvanceSec(10);
    env.notRunTo = env.now;
    EXPECT_EQ(state->Evaluate(vm), state);
    EXPECT_EQ(As<MonitorState>(state)->DueUs(), env.now + 1 * kUs);
    env.AdvanceSec(1);
    EXPECT_EQ(state->Evaluate(vm), StateRef(next.GetPtr()));

    // This watch begins 1 s after the stall ended, so nothing is added and it ends after its plain
    // 2 s.
    StateRef later = new MonitorState(env, vm, 2);
    auto laterNext = As<MonitorState>(later)->GetNext();
    env.AdvanceSec(2);
    EXPECT_EQ(later->Evaluate(vm), StateRef(laterNext.GetPtr()));
}

// Ten steps of 11 s make 110 s, well over the 30 s maximum. The partition keeps the state in place
// all the same, while its expiry time is held at the cap.
TEST_F(GlobalStates, ExtendedWatchStaysAtItsCapWhileTheClusterIsSplit) {
    env.maxMonitorPeriod = 30;
    env.recentlyAcquired = true;
    env.partitioned = true;
    StateRef state = new ExtendedMonitorState(env, vm, 15);
    auto* monitor = As<MonitorState>(state);
    auto next = monitor->GetNext();
    for (int i = 0; i < 10; ++i) {
        env.AdvanceSec(11);
        EXPECT_EQ(state->Evaluate(vm), state);
        EXPECT_LE(monitor->GetExpirationTime(), monitor->GetExpirationCap());
    }
    EXPECT_EQ(monitor->GetExpirationTime(), monitor->GetExpirationCap());
    // The clock does not move here: once the split is over, the next evaluation goes on to
    // placement, even with the lock still counted as fresh.
    env.partitioned = false;
    EXPECT_EQ(state->Evaluate(vm), StateRef(next.GetPtr()));
}

// Handles just two types, to show where states without a visit of their own end up.
struct MonitorVisitor : Visitor<MonitorState>, Visitor<InitialState> {
    void Visit(MonitorState&) override { ++monitors; }
    void Visit(InitialState&) override { ++initials; }
    int monitors = 0, initials = 0;
};

TEST_F(GlobalStates, VisitorSeesTheMostSpecificStateItHandles) {
    MonitorVisitor visitor;
    StateRef extended = new ExtendedMonitorState(env, vm, 10);
    extended->Accept(visitor);
    StateRef place = new PlaceState(env, vm, Brix::VmFailover, PlaceState::PLACE);
    place->Accept(visitor);
    StateRef component = new MonitorComponentState(env, vm);
    component->Accept(visitor);
    // The extended watch is visited as a MonitorState. The place and component states have no
    // closer match in this visitor, so both arrive as InitialState.
    EXPECT_EQ(visitor.monitors, 1);
    EXPECT_EQ(visitor.initials, 2);
}

TEST_F(GlobalStates, IllegalOperationStopsTheProcess) {
    // The threadsafe style runs the test again in a fresh process instead of just forking, which
    // matters if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    StateRef place = new PlaceState(env, vm, Brix::VmFailover, PlaceState::PLACE);
    // A PlaceState accepts no heartbeat reports: the call must end the process with this text in
    // its error output, not return a state.
    EXPECT_DEATH(place->MonitorHeartbeat(vm, Guest, Red, false, nullptr), "NOT_REACHED");
}

}  // namespace
}  // namespace VmOpTest
