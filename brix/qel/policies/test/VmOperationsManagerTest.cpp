// The VM operations manager and its pending-work pass: what the pass sends
// to placement, the reset paths with their fault classification, the
// IO-statistics check, immediate resets, and the slave's reservation
// requests with the master's answers in message 29.

#include <cstring>
#include <set>

#include "brix/qel/transport/MsgLib.h"
#include "brix/qel/transport/QelMsgs.h"
#include "brix/qel/policies/test/PolicyTestEnv.h"

namespace PolicyTest {
namespace {

using Brix::FtRestartSecondary;
using Brix::VmFailover;
using Brix::VmReservation;
using Brix::VmReservationResult;
using VmOpTest::FakeMonitoringProvider;

class ManagerTest : public PolicyFixture {
  protected:
    ManagerTest()
        : queue(new Brix::WorkQueue("ManagerTest", 1)),
          monitoring(new FakeMonitoringProvider) {
        monitoring->settings.failureInterval = 30;
        monitoring->settings.maxFailures = 3;
        FreshManager();
    }
    // Each row of a table on its own manager, so no rescan of an earlier
    // row acts in between.
    void FreshManager() {
        manager = new VmOperationsManager(queue.GetPtr(), context, placementLinks, &env);
        manager->SetVmMonitoringConfigProvider(monitoring.GetPtr());
    }
    ~ManagerTest() override { manager = nullptr; }

    State* StateOf(const std::string& vmId) {
        KvxMutex::Locker hold(manager->GetLock());
        return manager->GetTable().Find(vmId);
    }
    // A VM whose heartbeat of type has been Red past the failure interval.
    void FailHeartbeat(const std::string& vmId, HeartbeatType type) {
        manager->MonitorHeartbeat(vmId, type, Red, false);
        AdvanceSec(31);
    }
    ResetState* ResetOf(const std::string& vmId) {
        return dynamic_cast<ResetState*>(StateOf(vmId));
    }
    bool Called(const std::string& call) const {
        return std::find(agent.calls.begin(), agent.calls.end(), call) != agent.calls.end();
    }
    // The VM's events.
    std::vector<VmOpTest::PostedEvent> EventsOf(const std::string& vmId) const {
        std::vector<VmOpTest::PostedEvent> events;
        for (const auto& event : env.events)
            if (event.vmId == vmId) events.push_back(event);
        return events;
    }

    Ref<Brix::WorkQueue> queue;
    Ref<VmOperationsManager> manager;
    Ref<FakeMonitoringProvider> monitoring;
    const std::string vm = "/tarvo/volumes/ds1/a/a.tqx";
    const std::string vm2 = "/tarvo/volumes/ds1/b/b.tqx";
};

TEST_F(ManagerTest, CancelMarkedAndPlainRequestsOfOneVmGoToRemoveAndPlace) {
    agent.AddVm(vm, Brix::Inventory::poweredOff);
    agent.protectedVms = {vm};
    // A later placement of another type marks the earlier one cancelled.
    manager->Place(vm, VmFailover);
    manager->Place(vm, FtRestartSecondary);
    manager->ProcessPendingWork();

    ASSERT_EQ(placement.removed.size(), 1u);
    // The cancel mark, then the other restart type of what the FT rule chose.
    std::multimap<std::string, Brix::PlacementType> removed{{vm, VmFailover},
                                                            {vm, FtRestartSecondary}};
    EXPECT_EQ(placement.removed[0], removed);
    ASSERT_EQ(placement.added.size(), 1u);
    // The FT rule decides the type, not the request: a plain VM fails over.
    EXPECT_EQ(placement.added[0], (std::map<std::string, Brix::PlacementType>{{vm, VmFailover}}));
    EXPECT_EQ(StateOf(vm), nullptr);  // reaped in the same pass

    manager->ProcessPendingWork();
    EXPECT_EQ(placement.added.size(), 1u);
    EXPECT_EQ(placement.removed.size(), 1u);
}

TEST_F(ManagerTest, AVmWithoutAPlacementAnswerIsSkippedAndNotRemoved) {
    const std::string secondary = "/tarvo/volumes/ds1/a/a2.tqx";
    agent.AddVm(vm).ftState = 5;
    agent.AddVm(secondary).ftState = 5;
    agent.Pair(vm, secondary);
    agent.protectedVms = {vm, secondary};
    KvxTest::LogCapture log;
    manager->Place(vm, VmFailover);
    manager->ProcessPendingWork();
    EXPECT_TRUE(placement.removed.empty());
    EXPECT_TRUE(placement.added.empty());
    EXPECT_NE(log.Get().find("No placement information returned for VM " + vm +
                             ", skipping processing"),
              std::string::npos);
}

TEST_F(ManagerTest, VmsThatTheInventoryFiltersOutAreNotSent) {
    agent.AddVm(vm, Brix::Inventory::poweredOff);
    KvxTest::LogCapture log;
    manager->Place(vm, VmFailover);
    manager->ProcessPendingWork();
    EXPECT_TRUE(placement.added.empty());
    EXPECT_EQ(log.Get().find("Sending a list of"), std::string::npos);
}

// Two agents in one process: each manager's placements reach its own
// agent's placement module only.
TEST_F(ManagerTest, EachManagerPlacesThroughItsOwnAgentsLinks) {
    RecordingPlacement other;
    Ref<Brix::PlacementLinks> otherLinks(new Brix::PlacementLinks);
    otherLinks->Install(nullptr, &other);
    Ref<VmOperationsManager> otherManager(
        new VmOperationsManager(queue.GetPtr(), context, otherLinks, &env));
    agent.AddVm(vm, Brix::Inventory::poweredOff);
    agent.AddVm(vm2, Brix::Inventory::poweredOff);
    agent.protectedVms = {vm, vm2};
    manager->Place(vm, VmFailover);
    otherManager->Place(vm2, VmFailover);
    manager->ProcessPendingWork();
    otherManager->ProcessPendingWork();
    using Placed = std::vector<std::map<std::string, Brix::PlacementType>>;
    EXPECT_EQ(placement.added, (Placed{{{vm, VmFailover}}}));
    EXPECT_EQ(other.added, (Placed{{{vm2, VmFailover}}}));
}

// Two agents in one process, each on its own clock: a watch ends when its
// own agent's clock says so, whatever the other's reads.
TEST_F(ManagerTest, EachManagersStatesAgeOnItsOwnAgentsClock) {
    struct Agent {
        Brix::SteppableScheduler clock;
        RecordingPlacement placement;
        Ref<Brix::PlacementLinks> links{new Brix::PlacementLinks};
        Ref<VmOperationsManager> manager;
    };
    Agent first, second;
    for (Agent* a : {&first, &second}) {
        a->links->Install(nullptr, &a->placement);
        Brix::SteppableScheduler& clock = a->clock;
        // No environment handed in: the agent's own, on its context's clock.
        a->manager = new VmOperationsManager(
            queue.GetPtr(),
            new Brix::AgentContext(clock, [&clock] { return clock.UtcUs(); }, nullptr),
            a->links);
        a->manager->Monitor(vm, 30);
    }
    agent.AddVm(vm, Brix::Inventory::poweredOff);
    agent.protectedVms = {vm};
    using Placed = std::vector<std::map<std::string, Brix::PlacementType>>;
    auto pass = [&] {
        first.manager->ProcessPendingWork();
        second.manager->ProcessPendingWork();
    };

    first.clock.Step(31 * kUsPerSec);
    pass();
    EXPECT_EQ(first.placement.added, (Placed{{{vm, VmFailover}}}));
    EXPECT_TRUE(second.placement.added.empty());
    {
        KvxMutex::Locker hold(second.manager->GetLock());
        EXPECT_NE(dynamic_cast<MonitorState*>(second.manager->GetTable().Find(vm)), nullptr);
    }

    second.clock.Step(31 * kUsPerSec);
    pass();
    EXPECT_EQ(second.placement.added, (Placed{{{vm, VmFailover}}}));
    EXPECT_EQ(first.placement.added.size(), 1u);
    for (Agent* a : {&first, &second}) a->manager = nullptr;
}

// The rescan is a timer of the manager's own agent: the process's clock
// moving on leaves it pending, and its agent's clock fires it.
TEST_F(ManagerTest, TheRescanRunsOnItsAgentsTimers) {
    Brix::SteppableScheduler clock;
    Ref<VmOperationsManager> own(new VmOperationsManager(
        queue.GetPtr(), new Brix::AgentContext(clock, [&clock] { return clock.UtcUs(); }, nullptr),
        placementLinks, &env));
    own->ScheduleRescan(3);
    AdvanceSec(3);
    EXPECT_TRUE(own->IsRescanPending());
    clock.Step(3 * kUsPerSec - 1);
    EXPECT_TRUE(own->IsRescanPending());
    clock.Step(1);
    EXPECT_FALSE(own->IsRescanPending());
    own = nullptr;
}

TEST_F(ManagerTest, WithoutAPlacementModuleThePassDropsItsPlacements) {
    placementLinks->Install(nullptr, nullptr);
    agent.protectedVms = {vm};
    manager->Place(vm, VmFailover);
    manager->ProcessPendingWork();
    EXPECT_EQ(StateOf(vm), nullptr);
}

// The application heartbeat goes straight to the reset; how each answer of
// the screenshot and the reset reaches the state and the events.
TEST_F(ManagerTest, ResetPathsTable) {
    struct Case {
        const char* name;
        Answer screenshot;
        std::string path;
        Answer reset;
        Ref<Ostik::MethodFault> fault;
        bool resetIssued;
        ResetState::ResetProgressType progress;  // ResetDone: success; Finished: failure
        std::vector<std::string> events;
    } cases[] = {
        {"screenshot and reset", Answer::Succeed, "/shots/a.png", Answer::Succeed, nullptr, true,
         ResetState::ResetProgressType::ResetDone,
         {"zund.event.VmHovaBeingResetWithScreenshotEvent"}},
        {"a failed screenshot still resets", Answer::Fail, "", Answer::Succeed, nullptr, true,
         ResetState::ResetProgressType::ResetDone, {"zund.event.VmHovaBeingResetEvent"}},
        {"a screenshot that cannot be issued aborts the reset", Answer::Throw, "",
         Answer::Succeed, nullptr, false, ResetState::ResetProgressType::Finished,
         {"zund.event.VmHovaResetFailedEvent"}},
        {"a secondary VM counts as reset", Answer::Succeed, "", Answer::Fail,
         new Zund::Fault::InvalidOperationOnSecondaryVm(), true,
         ResetState::ResetProgressType::ResetDone, {}},
        {"a VM that is gone counts as reset", Answer::Succeed, "", Answer::Fail,
         new Ostik::Fault::ManagedObjectNotFound(), true,
         ResetState::ResetProgressType::ResetDone, {}},
        {"an inaccessible component counts as reset", Answer::Succeed, "", Answer::Fail,
         new Zund::Fault::CannotAccessVmComponent(), true,
         ResetState::ResetProgressType::ResetDone,
         {"com.tolvex.qvp.HA.CannotResetVmWithInaccessibleDatastore"}},
        {"any other fault fails", Answer::Succeed, "", Answer::Fail,
         new Zund::Fault::InvalidPowerState(), true, ResetState::ResetProgressType::Finished,
         {"zund.event.VmHovaResetFailedEvent"}},
        {"a reset that cannot be issued fails", Answer::Succeed, "", Answer::Throw, nullptr, true,
         ResetState::ResetProgressType::Finished, {"zund.event.VmHovaResetFailedEvent"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        agent.screenshot = c.screenshot;
        agent.screenshotPath = c.path;
        agent.reset = c.reset;
        agent.resetFault = c.fault;
        const std::string id = std::string("/tarvo/volumes/ds1/") + c.name + ".tqx";
        FreshManager();
        FailHeartbeat(id, Application);
        manager->ProcessPendingWork();

        EXPECT_TRUE(Called("screenshot " + id));
        EXPECT_EQ(Called("reset " + id), c.resetIssued);
        ResetState* state = ResetOf(id);
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(state->GetProgress(), c.progress);
        std::vector<std::string> types;
        for (const auto& event : EventsOf(id)) types.push_back(event.typeId);
        EXPECT_EQ(types, c.events);
        if (!c.path.empty()) {
            ASSERT_EQ(EventsOf(id).size(), 1u);
            ASSERT_EQ(EventsOf(id)[0].args.size(), 2u);
            EXPECT_EQ(EventsOf(id)[0].args[1].textValue, c.path);
        }
    }
}

TEST_F(ManagerTest, IoStatsIntervalZeroSkipsTheQueryAndResets) {
    // The no-activity report is work on the agent's own timers, here apart
    // from the process's.
    Brix::SteppableScheduler agentTimers;
    manager = new VmOperationsManager(
        queue.GetPtr(),
        new Brix::AgentContext(agentTimers, [&] { return agentTimers.UtcUs(); }, nullptr),
        nullptr, &env);
    manager->SetVmMonitoringConfigProvider(monitoring.GetPtr());
    KvxTest::LogCapture log;
    FailHeartbeat(vm, Guest);
    manager->ProcessPendingWork();
    EXPECT_EQ(ResetOf(vm)->GetProgress(), ResetState::ResetProgressType::CheckingIoStats);
    EXPECT_FALSE(Called("stats " + vm));
    EXPECT_NE(log.Get().find("Interval <= 0, so won't check for IO stats"), std::string::npos);
    scheduler.RunAll();
    EXPECT_EQ(ResetOf(vm)->GetProgress(), ResetState::ResetProgressType::CheckingIoStats);
    agentTimers.RunDue();  // the no-activity report
    EXPECT_EQ(ResetOf(vm)->GetProgress(), ResetState::ResetProgressType::ResetNeeded);
    agentTimers.Step(3 * kUsPerSec);  // the rescan, on the agent's timers, starts the reset
    EXPECT_TRUE(Called("reset " + vm));
    EXPECT_EQ(ResetOf(vm)->GetProgress(), ResetState::ResetProgressType::ResetDone);
    manager = nullptr;  // it cancels its timers on going: before the scheduler they are on
}

TEST_F(ManagerTest, IoStatsActivityTable) {
    namespace PM = Zund::PerformanceManager_;
    struct Case {
        const char* name;
        int32_t counter;
        std::vector<int64_t> values;
        bool resetNeeded;
    } cases[] = {
        {"one value of 1 is activity", 589826, {0, 1, 0}, false},
        {"all zero is none", 589827, {0, 0}, true},
        {"an unknown counter is skipped", 12345, {5}, true},
    };
    monitoring->ioStatsInterval = 120;
    monitoring->maxIoStatsSamples = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = std::string("/tarvo/volumes/ds1/") + c.name + ".tqx";
        FreshManager();
        FailHeartbeat(id, Guest);
        manager->ProcessPendingWork();
        ASSERT_TRUE(Called("stats " + id));
        EXPECT_EQ(agent.statsSpanUs, 120'000'000);
        EXPECT_EQ(agent.statsEndUs, context->UtcUs());  // the agent's UTC clock
        EXPECT_EQ(agent.statsMaxSamples, 10);
        ASSERT_EQ(agent.statsIds->GetLength(), 3u);
        EXPECT_EQ(agent.statsIds->Get(0)->counterId, 589826);
        EXPECT_EQ(agent.statsIds->Get(0)->instance, "*");
        EXPECT_EQ(agent.statsIds->Get(2)->counterId, 196608);
        EXPECT_EQ(agent.statsIds->Get(2)->instance, "");

        Ref<PM::EntityMetric> metric(new PM::EntityMetric());
        metric->value = Ostik::DataArray<PM::MetricSeries>::CreateEmpty();
        Ref<PM::IntSeries> series(new PM::IntSeries());
        series->id = new PM::MetricId();
        series->id->counterId = c.counter;
        series->value = new Ostik::Array<int64_t>(c.values);
        metric->value->Append(series.GetPtr());
        agent.statsCallbacks.at(id)(id, metric.GetPtr(), nullptr);

        ResetState* state = ResetOf(id);
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(state->GetProgress(), c.resetNeeded ? ResetState::ResetProgressType::ResetNeeded
                                                      : ResetState::ResetProgressType::Finished);
    }
}

TEST_F(ManagerTest, AWatchShorterThanTheRescanIntervalEndsWhenItsPeriodIsUp) {
    // Two lost VMs watched 2 s from a millisecond apart go to placement
    // together a moment after 2 s, not at the 3 s rescan; a third watched
    // 5 s goes a moment after 5 s, not at 6 s.
    const std::string vm3 = "/tarvo/volumes/ds1/c/c.tqx";
    for (const std::string& id : {vm, vm2, vm3}) agent.AddVm(id, Brix::Inventory::unknown);
    agent.protectedVms = {vm, vm2, vm3};
    manager->Monitor(vm, 2);
    manager->Monitor(vm3, 5);
    scheduler.Advance(1000);
    manager->Monitor(vm2, 2);
    manager->ProcessPendingWork();
    AdvanceSec(2);
    EXPECT_TRUE(placement.added.empty());
    scheduler.Advance(150'000);
    ASSERT_EQ(placement.added.size(), 1u);
    EXPECT_EQ(placement.added[0], (std::map<std::string, Brix::PlacementType>{
                                      {vm, VmFailover}, {vm2, VmFailover}}));
    AdvanceSec(3);
    ASSERT_EQ(placement.added.size(), 2u);
    EXPECT_EQ(placement.added[1], (std::map<std::string, Brix::PlacementType>{{vm3, VmFailover}}));
    EXPECT_FALSE(manager->IsRescanPending());
}

// The pass of watches that end together comes when the last of them ended
// (within a moment after the first), not a fixed wait later; one ending
// later than that moment goes in a request of its own.
TEST_F(ManagerTest, WatchesEndingTogetherGoToPlacementWhenTheLastOfThemEnded) {
    const std::string vm3 = "/tarvo/volumes/ds1/c/c.tqx";
    for (const std::string& id : {vm, vm2, vm3}) agent.AddVm(id, Brix::Inventory::unknown);
    agent.protectedVms = {vm, vm2, vm3};
    manager->Monitor(vm, 2);
    scheduler.Advance(40'000);
    manager->Monitor(vm2, 2);  // 40 ms later: the same failure
    scheduler.Advance(160'000);
    manager->Monitor(vm3, 2);  // 200 ms after the first: not
    manager->ProcessPendingWork();
    scheduler.Advance(2'000'000 - 200'000 + 39'000);
    EXPECT_TRUE(placement.added.empty());
    scheduler.Advance(5'000);
    ASSERT_EQ(placement.added.size(), 1u);
    EXPECT_EQ(placement.added[0], (std::map<std::string, Brix::PlacementType>{
                                      {vm, VmFailover}, {vm2, VmFailover}}));
    scheduler.Advance(200'000);
    ASSERT_EQ(placement.added.size(), 2u);
    EXPECT_EQ(placement.added[1], (std::map<std::string, Brix::PlacementType>{{vm3, VmFailover}}));
}

// A protected VM that no host has reported while a live slave's VMs are still
// on their way is not restarted at the end of its watch: it waits for the
// report, which either shows it running (and cancels it) or not.
TEST_F(ManagerTest, AVmOnNoKnownHostWaitsForTheLiveSlavesReports) {
    for (const std::string& id : {vm, vm2}) agent.AddVm(id, Brix::Inventory::unknown);
    agent.protectedVms = {vm, vm2};
    agent.hostUnknown = {vm, vm2};
    manager->Monitor(vm, 2);
    manager->Monitor(vm2, 2);
    manager->ProcessPendingWork();
    AdvanceSec(5);
    EXPECT_TRUE(placement.added.empty());
    EXPECT_TRUE(manager->IsRescanPending());
    // And withdrawn from the placement manager meanwhile: a retry it holds
    // of an earlier start must not place them either (a start still out
    // stays there).
    std::set<std::string> withdrawn;
    for (const auto& removal : placement.withdrawn)
        for (const auto& [id, type] : removal)
            if (type == VmFailover) withdrawn.insert(id);
    EXPECT_EQ(withdrawn, (std::set<std::string>{vm, vm2}));

    // The slave's report: vm runs there, vm2 nowhere.
    manager->Cancel(vm, VmFailover);
    agent.hostUnknown.clear();
    AdvanceSec(1);
    ASSERT_EQ(placement.added.size(), 1u);
    EXPECT_EQ(placement.added[0], (std::map<std::string, Brix::PlacementType>{{vm2, VmFailover}}));
    EXPECT_EQ(StateOf(vm), nullptr);
    EXPECT_FALSE(manager->IsRescanPending());
}

TEST_F(ManagerTest, AfterAnImmediateResetTheNextRescanComesAfterSixtySeconds) {
    agent.reset = Answer::Hold;
    manager->ImmediateReset(vm);
    manager->ProcessPendingWork();
    EXPECT_TRUE(Called("reset " + vm));
    AdvanceSec(3);  // the pass's own recheck
    EXPECT_FALSE(manager->IsRescanPending());
    ASSERT_EQ(agent.held.size(), 1u);
    agent.held[0]();
    EXPECT_TRUE(manager->IsRescanPending());
    AdvanceSec(59);
    EXPECT_TRUE(manager->IsRescanPending());
    AdvanceSec(1);
    EXPECT_FALSE(manager->IsRescanPending());
    EXPECT_EQ(StateOf(vm), nullptr);  // done and reaped
}

TEST_F(ManagerTest, ASecondReservationRequestReplacesTheFirst) {
    KvxTest::LogCapture log;
    Ref<State> state(new InitialState(env, vm));
    manager->PerformVmReservationRequest({{vm, state}});
    AdvanceSec(5);
    manager->PerformVmReservationRequest({{vm, state}});
    EXPECT_EQ(manager->GetPendingReservationCount(), 1u);
    ASSERT_EQ(agent.requests.size(), 2u);
    EXPECT_EQ(agent.requests[1]->hostId, "host-7");
    EXPECT_EQ(agent.requests[1]->placementTypes,
              (std::map<std::string, int32_t>{{vm, VmReservation}}));
    EXPECT_EQ(agent.requests[1]->issueTime - agent.requests[0]->issueTime, 5'000'000);
    EXPECT_NE(log.Get().find(
                  "VM " + vm +
                  " already in _vmcpReservationRequests. Overwrite with the new request"),
              std::string::npos);
}

TEST_F(ManagerTest, AnIsolatedHostAnswersUnknownResourceItself) {
    agent.isolated = true;
    Ref<State> state(new InitialState(env, vm));
    manager->PerformVmReservationRequest({{vm, state}});
    EXPECT_TRUE(agent.requests.empty());
    EXPECT_EQ(manager->GetPendingReservationCount(), 0u);
}

TEST_F(ManagerTest, ANewMasterGetsThePendingRequestsAgainAndUninitializedDropsThem) {
    Ref<State> state(new InitialState(env, vm));
    manager->PerformVmReservationRequest({{vm, state}, {vm2, state}});
    ASSERT_EQ(agent.requests.size(), 2u);
    AdvanceSec(10);
    manager->HandleClusterStateChange(Brix::ClusterInfo::Startup);
    EXPECT_EQ(agent.requests.size(), 2u);
    agent.hostId = "host-8";
    manager->HandleClusterStateChange(Brix::ClusterInfo::Slave);
    ASSERT_EQ(agent.requests.size(), 4u);
    for (size_t i = 2; i < 4; ++i) {
        EXPECT_EQ(agent.requests[i]->hostId, "host-8");
        EXPECT_EQ(agent.requests[i]->issueTime - agent.requests[0]->issueTime, 10'000'000);
    }
    manager->HandleClusterStateChange(Brix::ClusterInfo::Uninitialized);
    EXPECT_EQ(manager->GetPendingReservationCount(), 0u);
}

Ref<MsgLib::Msg> RawMsg(uint32_t payloadLength, uint32_t count, const std::string& text) {
    Ref<MsgLib::Msg> msg(new MsgLib::Msg(payloadLength, 29));
    if (payloadLength >= 4) std::memcpy(msg->GetPayload(), &count, 4);
    std::memcpy(msg->GetPayload() + (payloadLength >= 4 ? 4 : 0), text.data(),
                std::min<size_t>(text.size(), payloadLength >= 4 ? payloadLength - 4 : 0));
    return msg;
}

// A malformed message is logged and dropped; the pending request stays.
TEST_F(ManagerTest, MalformedReservationResultMessagesAreDropped) {
    struct Case {
        const char* name;
        Ref<MsgLib::Msg> msg;
        std::string line;
    } cases[] = {
        {"too short", RawMsg(2, 0, ""), "Short QELVmReservationResultMsg"},
        {"count larger than the payload", RawMsg(9, 100, "1 2 ab"),
         "Expected QELVmReservationResultMsg length of 104, but got 9"},
        {"no entries", RawMsg(4 + 2, 2, "0 "), "Deserializing QELVmReservationResultMsg failed"},
        {"a VM id longer than the text", RawMsg(4 + 9, 9, "1 500 /ds"),
         "Deserializing QELVmReservationResultMsg failed"},
        {"a value that is no number", RawMsg(4 + 8, 8, "1 1 aX 7"),
         "Deserializing QELVmReservationResultMsg failed"},
    };
    Ref<State> state(new InitialState(env, vm));
    manager->PerformVmReservationRequest({{vm, state}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KvxTest::LogCapture log;
        manager->ProcessVmReservationResultMsg(agent.master.GetPtr(), c.msg.GetPtr());
        EXPECT_NE(log.Get().find(c.line), std::string::npos) << log.Get();
        EXPECT_EQ(manager->GetPendingReservationCount(), 1u);
    }
}

TEST_F(ManagerTest, AReservationResultAnswersTheRequestOfItsVm) {
    Ref<State> state(new InitialState(env, vm));
    manager->PerformVmReservationRequest({{vm, state}, {vm2, state}});
    VmReservationResult result;
    result.entries = {{vm, VmReservationResult::NO_RESOURCE, 77},
                      {"/other", VmReservationResult::RESOURCE_RESERVED, 1}};
    std::string text;
    result.Serialize(text);
    Ref<MsgLib::Msg> msg;
    Brix::Cluster::EncodeCountedText(29, text, msg);
    KvxTest::LogCapture log;
    manager->ProcessVmReservationResultMsg(agent.master.GetPtr(), msg.GetPtr());
    EXPECT_EQ(manager->GetPendingReservationCount(), 1u);  // vm2 still waits
    EXPECT_NE(log.Get().find("Can't find cached vmId /other, ignore"), std::string::npos);
}

// Only the master answers reservations: a result from any other peer
// could have a VM terminated on a reservation nobody made.
TEST_F(ManagerTest, AReservationResultFromAPeerThatIsNotTheMasterIsDropped) {
    Ref<State> state(new InitialState(env, vm));
    manager->PerformVmReservationRequest({{vm, state}});
    VmReservationResult result;
    result.entries = {{vm, VmReservationResult::RESOURCE_RESERVED, 1}};
    std::string text;
    result.Serialize(text);
    Ref<MsgLib::Msg> msg;
    Brix::Cluster::EncodeCountedText(29, text, msg);
    Ref<ClusterTest::FakeConnection> stranger(new ClusterTest::FakeConnection);
    KvxTest::LogCapture log;
    manager->ProcessVmReservationResultMsg(stranger.GetPtr(), msg.GetPtr());
    EXPECT_EQ(manager->GetPendingReservationCount(), 1u);
    EXPECT_TRUE(log.Contains("QELVmReservationResultMsg from 127.0.0.9, which is not the master"));
    manager->ProcessVmReservationResultMsg(agent.master.GetPtr(), msg.GetPtr());
    EXPECT_EQ(manager->GetPendingReservationCount(), 0u);
}

// A VM whose storage stayed lost past the terminate delay asks for a
// reservation first; the master's answer decides whether it is terminated.
TEST_F(ManagerTest, TheReservationAnswerDecidesTheTerminate) {
    struct Case {
        const char* name;
        VmReservationResult::ResultValue value;
        const char* apdResponse;
        bool terminated;
    } cases[] = {
        {"reserved", VmReservationResult::RESOURCE_RESERVED, "restartConservative", true},
        {"unknown resources, aggressive", VmReservationResult::UNKNOWN_RESOURCE,
         "restartAggressive", true},
        {"unknown resources, conservative", VmReservationResult::UNKNOWN_RESOURCE,
         "restartConservative", false},
        {"no resources", VmReservationResult::NO_RESOURCE, "restartAggressive", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = std::string("/tarvo/volumes/ds1/") + c.name + ".tqx";
        FreshManager();
        Ref<VmOpTest::FakeVmcpProvider> vmcp(new VmOpTest::FakeVmcpProvider);
        vmcp->settings->vmStorageProtectionForAPD = std::string(c.apdResponse);
        manager->SetVmcpConfigProvider(vmcp.GetPtr());
        agent.requests.clear();
        manager->MonitorComponent(id, Storage, ApdTimedOut);
        manager->ProcessPendingWork();
        AdvanceSec(183);
        ASSERT_EQ(agent.requests.size(), 1u);
        EXPECT_EQ(agent.requests[0]->placementTypes.count(id), 1u);

        VmReservationResult result;
        result.entries = {{id, c.value, agent.requests[0]->issueTime}};
        manager->ProcessVmReservationResult(result);
        AdvanceSec(3);
        EXPECT_EQ(Called("terminate " + id), c.terminated);
    }
}

TEST(VmReservationResultText, SerializedFormAndItsReading) {
    VmReservationResult result;
    result.entries = {{"/ds/a1", VmReservationResult::RESOURCE_RESERVED, 77}};
    std::string text;
    result.Serialize(text);
    EXPECT_EQ(text, "1 6 /ds/a10 77 ");
    VmReservationResult read;
    ASSERT_TRUE(read.Deserialize("3 6 /ds/a12 77 "));  // stops at the end of the text
    ASSERT_EQ(read.entries.size(), 1u);
    EXPECT_EQ(read.entries[0].vmId, "/ds/a1");
    EXPECT_EQ(read.entries[0].value, VmReservationResult::UNKNOWN_RESOURCE);
    EXPECT_EQ(read.entries[0].issueTime, 77);
}

}  // namespace
}  // namespace PolicyTest
