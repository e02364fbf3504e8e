// VM and application monitoring through its real VM operations manager:
// lost heartbeats confirmed by quick statistics reset the VM within its
// budget, IO activity spares it, application states reset it at once.

#include "brix/qel/policies/localVmMonitoringPolicy/LocalVmMonitoringPolicy.h"

#include "brix/qel/policies/test/LocalPolicyFixture.h"

namespace LocalPolicyTest {
namespace {

using Brix::Notifications::DsStateChange;
using Brix::Notifications::HostAgentCnxChange;
using Brix::Notifications::VmAppStateChange;
using Brix::Notifications::VmHeartbeatStateChange;
using Brix::Notifications::VmStateChange;
using Verdict = LocalVmMonitoringPolicy::QuickStatsVerdict;

constexpr int32_t kGreen = 1, kRed = 3;
constexpr const char* kMonitoring = "VmOperationState(MonitorHeartbeat";
constexpr const char* kReset = "VmOperationState(Reset";

class VmMonitoring : public LocalPolicyFixture {
  protected:
    VmMonitoring() {
        inventory.AddVm(vm, {"ds-1"});
        inventory.AddDatastore("/tarvo/volumes/ds1", "ds-1");
        Apply();
        policy = new LocalVmMonitoringPolicy(queue.GetPtr(), manager.GetPtr(), cache.GetPtr());
        EXPECT_TRUE(policy->Enable());
        Settle();
    }
    ~VmMonitoring() override {
        policy->Disable();
        Settle();
    }

    void Heartbeat(Quillet::Optional<int32_t> guest, Quillet::Optional<int32_t> app = {},
                   Quillet::Optional<bool> crashed = {}) {
        Ref<VmHeartbeatStateChange> change(new VmHeartbeatStateChange);
        change->vmId = vm;
        change->guestHB = guest;
        change->appHB = app;
        change->guestKernelCrashed = crashed;
        policy->HandleChanges(std::vector<Ref<VmHeartbeatStateChange>>{change});
    }
    void AppState(int32_t state) {
        Ref<VmAppStateChange> change(new VmAppStateChange);
        change->vmId = vm;
        change->appState = state;
        policy->HandleChanges(std::vector<Ref<VmAppStateChange>>{change});
    }
    // The guest heartbeat turns red and the statistics show no heartbeat.
    void LoseGuestHeartbeat() {
        inventory.vms[vm]->guestHB = kRed;
        Heartbeat(kRed);
        ASSERT_TRUE(inventory.stats->Deliver(vm, 0, 600));
        Settle();
    }
    void DatastoreAccess(bool accessible) {
        Ref<DsStateChange> change(new DsStateChange("/tarvo/volumes/ds1"));
        change->lumdMoId = std::string("ds-1");
        change->accessible = accessible;
        policy->HandleChanges(std::vector<Ref<DsStateChange>>{change});
    }

    Ref<LocalVmMonitoringPolicy> policy;
};

TEST_F(VmMonitoring, AHeartbeatBackBeforeTheFailureIntervalResetsNothing) {
    LoseGuestHeartbeat();
    EXPECT_EQ(StateOf(vm), kMonitoring);
    env.AdvanceSec(20);
    Pass();
    Heartbeat(kGreen);
    EXPECT_EQ(inventory.stats->subscribed.count(vm), 0u);  // unsubscribed
    env.AdvanceSec(40);
    Pass();
    Pass();
    EXPECT_EQ(StateOf(vm), "");
    EXPECT_TRUE(agent.resets.empty());
    EXPECT_EQ(agent.ioQueries, 0);
}

TEST_F(VmMonitoring, ALostHeartbeatIsReportedOnlyOnceTheStatisticsConfirmIt) {
    Heartbeat(kRed);
    EXPECT_EQ(StateOf(vm), "");  // nothing before the statistics
    ASSERT_TRUE(inventory.stats->Deliver(vm, 0, 119));  // too little uptime
    Settle();
    EXPECT_EQ(StateOf(vm), "");
    ASSERT_TRUE(inventory.stats->Deliver(vm, 0, 120));  // uptime equal to minUpTime is enough
    Settle();
    EXPECT_EQ(StateOf(vm), kMonitoring);
    // A second red heartbeat does not subscribe again.
    Heartbeat(kRed);
    EXPECT_EQ(inventory.stats->subscribeCalls, 1);
}

TEST_F(VmMonitoring, IoActivitySparesTheVmAndItsAbsenceLetsTheResetGoAhead) {
    LoseGuestHeartbeat();
    env.AdvanceSec(31);
    agent.ioActivity = true;
    Pass();  // reset state, IO check: activity
    EXPECT_EQ(agent.ioQueries, 1);
    Pass();
    EXPECT_TRUE(agent.resets.empty());
    EXPECT_EQ(StateOf(vm), kMonitoring);

    // The timers started again: another full interval, now without IO.
    agent.ioActivity = false;
    env.AdvanceSec(31);
    Pass();  // check: no activity
    Pass();  // the reset
    EXPECT_EQ(agent.ioQueries, 2);
    EXPECT_EQ(agent.resets, std::vector<std::string>{vm});
}

TEST_F(VmMonitoring, ResetsStopWhenTheBudgetIsSpent) {
    // maxFailures 2 without a window.
    for (int round = 0; round < 3; ++round) {
        LoseGuestHeartbeat();
        env.AdvanceSec(31);
        Pass();
        Pass();
        Pass();
        inventory.vms[vm]->guestHB = kGreen;
        Heartbeat(kGreen);  // the reset VM comes back
        Pass();
    }
    EXPECT_EQ(agent.resets.size(), 2u);
}

TEST_F(VmMonitoring, ALostApplicationHeartbeatResetsWithoutAnIoCheck) {
    Heartbeat({}, /*appStatusRed*/ 2);
    EXPECT_EQ(StateOf(vm), kMonitoring);
    env.AdvanceSec(30);
    Pass();
    EXPECT_TRUE(agent.resets.empty());  // 30 s is not past the interval
    env.AdvanceSec(1);
    Pass();
    EXPECT_EQ(agent.resets, std::vector<std::string>{vm});
    EXPECT_EQ(agent.ioQueries, 0);
}

TEST_F(VmMonitoring, AnApplicationAskingForAResetIsResetAtOnceUnlessItTakesItBack) {
    AppState(/*appStateNeedReset*/ 2);
    AppState(/*appStateOk*/ 1);
    Pass();
    EXPECT_TRUE(agent.resets.empty());
    AppState(2);
    Pass();
    EXPECT_EQ(agent.resets, std::vector<std::string>{vm});
}

TEST_F(VmMonitoring, AGuestCrashWaitsForTheDumpOrResetsAtOnce) {
    Heartbeat(kRed, {}, true);
    EXPECT_EQ(inventory.stats->subscribeCalls, 0);  // the red heartbeat is ignored
    EXPECT_EQ(StateOf(vm), kMonitoring);

    options.waitForDumpOnGosCrash = false;
    Apply();
    Heartbeat({}, {}, true);
    EXPECT_EQ(StateOf(vm), "VmOperationState(Immediate Reset");
}

TEST_F(VmMonitoring, ACrashIsNotActedOnForAVmWhoseGuestMonitoringIsOff) {
    config.ownVm = vm;
    config.ownVmMonitoring = "vmMonitoringDisabled";
    Apply();
    policy->HandleChanges(std::vector<Ref<Brix::Notifications::ClusterConfigChange>>{});
    Heartbeat(kRed, /*appStatusRed*/ 2, true);
    EXPECT_EQ(StateOf(vm), "");
    EXPECT_EQ(inventory.stats->subscribeCalls, 0);
}

TEST_F(VmMonitoring, WhileLumdIsAwayNoVmCountsAsFailing) {
    LoseGuestHeartbeat();
    Ref<HostAgentCnxChange> lost(new HostAgentCnxChange(0));
    Ref<HostAgentCnxChange> back(new HostAgentCnxChange(2));
    policy->HandleChanges(std::vector<Ref<HostAgentCnxChange>>{lost, back});  // the first counts
    EXPECT_TRUE(inventory.stats->subscribed.empty());
    Heartbeat(kRed);  // skipped while disconnected
    EXPECT_EQ(inventory.stats->subscribeCalls, 1);
    env.AdvanceSec(31);
    Pass();
    Pass();
    EXPECT_TRUE(agent.resets.empty());
    EXPECT_EQ(agent.ioQueries, 0);
}

TEST_F(VmMonitoring, AVmThatIsRemovedStopsBeingMonitored) {
    LoseGuestHeartbeat();
    Ref<VmStateChange> removed(new VmStateChange(vm));
    removed->removed = true;
    policy->HandleChanges(std::vector<Ref<VmStateChange>>{removed});
    EXPECT_TRUE(inventory.stats->subscribed.empty());
    Pass();
    EXPECT_EQ(StateOf(vm), "");
}

TEST_F(VmMonitoring, ADatastoreThatComesBackReportsItsVmsAgain) {
    DatastoreAccess(true);  // never inaccessible: nothing
    EXPECT_EQ(inventory.stats->subscribeCalls, 0);
    inventory.vms[vm]->guestHB = kRed;
    DatastoreAccess(false);
    DatastoreAccess(true);
    EXPECT_EQ(inventory.stats->subscribeCalls, 1);  // the record's red heartbeat again

    // A VM that component protection resets is left to it.
    Heartbeat(kGreen);
    config.reaction = "reset";
    Apply();
    DatastoreAccess(false);
    DatastoreAccess(true);
    EXPECT_EQ(inventory.stats->subscribeCalls, 1);
}

TEST_F(VmMonitoring, TurningMonitoringOffUnsubscribesEveryVm) {
    LoseGuestHeartbeat();
    config.vmMonitoring = "vmMonitoringDisabled";
    Apply();
    policy->HandleChanges(std::vector<Ref<Brix::Notifications::ClusterConfigChange>>{});
    EXPECT_TRUE(inventory.stats->subscribed.empty());
    Pass();
    EXPECT_EQ(StateOf(vm), "");
}

TEST_F(VmMonitoring, QuickStatisticsVerdicts) {
    struct Row {
        const char* name;
        bool vmStats;
        Quillet::Optional<int32_t> hbValue, uptime, interval;
        Verdict verdict;
    } rows[] = {
        {"no VM statistics", false, 0, 600, 20, Verdict::Green},
        {"no heartbeat value", true, {}, 600, 20, Verdict::Green},
        {"no sample interval", true, 0, 600, {}, Verdict::Green},
        {"zero sample interval", true, 0, 600, 0, Verdict::Green},
        {"negative sample interval", true, 0, 600, -20, Verdict::Green},
        {"no uptime", true, 0, {}, 20, Verdict::Green},
        {"too little uptime", true, 0, 119, 20, Verdict::NoReport},
        {"no heartbeat", true, 0, 120, 20, Verdict::Red},
        {"heartbeats", true, 5, 600, 20, Verdict::Green},
    };
    for (const Row& row : rows) {
        Ref<Brix::Inventory::QuickStats> stats(new Brix::Inventory::QuickStats);
        if (row.vmStats) {
            stats->vmStats = new Brix::Inventory::VmQuickStats(vm);
            stats->vmStats->hbValue = row.hbValue;
            stats->vmStats->uptime = row.uptime;
        }
        stats->sampleInterval = row.interval;
        EXPECT_EQ(policy->EvaluateQuickStats(vm, stats.GetPtr()), row.verdict) << row.name;
    }
}

}  // namespace
}  // namespace LocalPolicyTest
