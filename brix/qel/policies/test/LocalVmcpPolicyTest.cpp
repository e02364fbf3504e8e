// VM component protection through its real VM operations manager: lost
// datastores become per-VM storage states; a VM whose storage timed out is
// terminated after its reservation, one with a permanent device loss at
// once, and one whose storage came back in time is left alone.

#include "brix/qel/policies/LocalVmcpPolicy.h"

#include "brix/qel/policies/test/LocalPolicyFixture.h"

namespace LocalPolicyTest {
namespace {

using Brix::VmReservationResult;
using Brix::Notifications::ClusterConfigChange;
using Brix::Notifications::CompatListChange;
using Brix::Notifications::DsStateChange;
using Brix::Notifications::HostAgentCnxChange;
using Brix::Notifications::VmStateChange;

// The unclosed parenthesis is part of the expected text: the tests compare StateOf's result with
// EXPECT_EQ, so it has to match this string exactly, not just begin with it.
constexpr const char* kMonitoring = "VmOperationState(MonitorComponent";
constexpr const char* kDs1 = "/tarvo/volumes/ds1";
// Event type ids for CountEvents. A second argument there, such as "apdTimeout" or "pdl", narrows
// the count to one reason.
constexpr const char* kCleared = "com.tolvex.qvp.HA.VmcpStorageFailureCleared";
constexpr const char* kDetected = "com.tolvex.qvp.HA.VmcpStorageFailureDetectedForVm";
constexpr const char* kNotTerminate = "com.tolvex.qvp.HA.VmcpNotTerminateVmWithInaccessibleDatastore";

// The policy is created and enabled once per test over three datastores. vm sits on ds-1 alone, so
// one report decides its state, while vm2 spans ds-2 and ds-3 and shows how the states of two
// datastores combine.
class Vmcp : public LocalPolicyFixture {
  protected:
    Vmcp() {
        inventory.AddDatastore(kDs1, "ds-1");
        inventory.AddDatastore("/tarvo/volumes/ds2", "ds-2");
        inventory.AddDatastore("/tarvo/volumes/ds3", "ds-3");
        inventory.AddVm(vm, {"ds-1"});
        inventory.AddVm(vm2, {"ds-2", "ds-3"});
        Apply();
        // Comes after the inventory and the configuration are in place, so that Enable already
        // finds the VMs and their datastores.
        policy = LocalVmcpPolicy::Create(queue.GetPtr(), manager.GetPtr(), cache.GetPtr());
        EXPECT_EQ(LocalVmcpPolicy::GetInstance(), policy.GetPtr());
        EXPECT_TRUE(policy->Enable());
        Settle();
    }
    // A derived destructor runs before the base fixture's members go, so the policy is switched
    // off and its work settled while the queue, manager and cache it was created with still exist.
    ~Vmcp() override {
        policy->Disable();
        Settle();
    }

    // The host reports the datastore's accessibility, with a new reason
    // when one is given; the inventory's record already shows it.
    void Report(const std::string& path, bool accessible, const std::string& reason = "",
                bool recordIt = true) {
        // With recordIt false the inventory keeps its old record and the change alone says the
        // datastore is lost. An accessible report wipes the recorded reason.
        if (recordIt) inventory.SetDatastoreReason(path, accessible ? "" : reason);
        Ref<DsStateChange> change(new DsStateChange(path));
        // The path must be one of the datastores added in the constructor, since at() throws for
        // any other.
        change->lumdMoId = inventory.datastores.at(path)->lumdMoId;
        change->accessible = accessible;
        // An empty reason leaves the field unset rather than set to an empty string, which is how
        // a test reports a loss without a reason.
        if (!reason.empty()) change->inaccessibleReason.Set(reason);
        policy->HandleChanges(std::vector<Ref<DsStateChange>>{change});
    }
    // The list is empty because the change carries no values. A test alters config, calls Apply
    // and then this, in that order, for the policy to act on the new settings.
    void ConfigChanged() { policy->HandleChanges(std::vector<Ref<ClusterConfigChange>>{}); }
    // Hands the master's answer straight to the policy, without a message. The issue time is 0, so
    // the answer finds its request by the VM id.
    void Answer(const std::string& vmId, VmReservationResult::ResultValue value) {
        VmReservationResult result;
        result.entries.push_back({vmId, value, 0});
        policy->ProcessVmReservationResult(result);
    }

    const std::string vm2 = "/tarvo/volumes/ds2/vm2/vm2.tqx";
    Ref<LocalVmcpPolicy> policy;
};

TEST_F(Vmcp, StorageBackBeforeTheTerminateDelayTerminatesNothing) {
    Report(kDs1, false, "AllPathsDown_Timeout");
    EXPECT_EQ(StateOf(vm), kMonitoring);
    EXPECT_EQ(CountEvents(kDetected, "apdTimeout"), 1);
    env.AdvanceSec(30);
    Pass();
    Report(kDs1, true);
    EXPECT_EQ(CountEvents(kCleared), 1);
    // 30 s and 60 s make 90 s since the loss, well past the terminate delay. A VM still being
    // monitored would have asked for a reservation by now.
    env.AdvanceSec(60);
    Pass();
    Pass();
    EXPECT_EQ(StateOf(vm), "");
    EXPECT_TRUE(agent.reservations.empty());
    EXPECT_TRUE(agent.terminates.empty());
}

TEST_F(Vmcp, ATimedOutVmIsTerminatedOnceItsReservationIsGranted) {
    Report(kDs1, false, "AllPathsDown_Timeout");
    env.AdvanceSec(60);
    Pass();
    EXPECT_TRUE(agent.reservations.empty());  // 60 s is not past the delay
    // 61 s in all. The delay has to be exceeded, not just reached, so this is the first whole
    // second at which the request goes out.
    env.AdvanceSec(1);
    Pass();
    ASSERT_EQ(agent.reservations.size(), 1u);
    EXPECT_EQ(agent.reservations[0]->placementTypes.count(vm), 1u);
    EXPECT_EQ(agent.reservations[0]->hostId, "host-1");
    Pass();
    EXPECT_TRUE(agent.terminates.empty());  // waits for the answer
    Answer(vm, VmReservationResult::RESOURCE_RESERVED);
    Pass();
    EXPECT_EQ(agent.terminates, std::vector<std::string>{vm});
}

// The clock is not advanced at all: a single pass is enough to terminate, because a permanent loss
// has neither a delay to wait out nor an answer to wait for.
TEST_F(Vmcp, APermanentDeviceLossTerminatesAtOnceWithoutAReservation) {
    Report(kDs1, false, "PermanentDeviceLoss");
    EXPECT_EQ(CountEvents(kDetected, "pdl"), 1);
    Pass();
    EXPECT_TRUE(agent.reservations.empty());
    EXPECT_EQ(agent.terminates, std::vector<std::string>{vm});
}

TEST_F(Vmcp, ARefusedReservationIsAskedAgainLaterWithoutTerminating) {
    Report(kDs1, false, "AllPathsDown_Timeout");
    env.AdvanceSec(61);
    Pass();
    ASSERT_EQ(agent.reservations.size(), 1u);
    Answer(vm, VmReservationResult::NO_RESOURCE);
    env.AdvanceSec(61);
    Pass();
    EXPECT_EQ(agent.reservations.size(), 1u);  // the retry interval is 180 s
    // 61 s and 120 s make 181 s since the refusal, just past the retry interval, so the second
    // request is due.
    env.AdvanceSec(120);
    Pass();
    ASSERT_EQ(agent.reservations.size(), 2u);
    Answer(vm, VmReservationResult::NO_RESOURCE);
    Pass();
    // A lower bound, because the test does not fix how often the refusal is announced over its two
    // requests.
    EXPECT_GE(CountEvents(kNotTerminate, "notEnoughResources"), 1);
    EXPECT_TRUE(agent.terminates.empty());
}

TEST_F(Vmcp, AnUnknownResourceGrantsTheReservationOnlyForAnAggressiveResponse) {
    struct Row {
        const char* response;
        bool terminated;
    } rows[] = {{"restartConservative", false}, {"restartAggressive", true}};
    // Both rows run on the same policy and VM, so each one has to switch the response, empty the
    // agent's records and, at its end, bring the storage back.
    for (const Row& row : rows) {
        config.apd = row.response;
        Apply();
        ConfigChanged();
        agent.terminates.clear();
        agent.reservations.clear();
        Report(kDs1, false, "AllPathsDown_Timeout");
        env.AdvanceSec(61);
        Pass();
        ASSERT_EQ(agent.reservations.size(), 1u) << row.response;
        Answer(vm, VmReservationResult::UNKNOWN_RESOURCE);
        Pass();
        EXPECT_EQ(agent.terminates.size(), row.terminated ? 1u : 0u) << row.response;
        Report(kDs1, true);  // the next row starts from accessible storage
        // Long past both the delay and the retry interval, so that the state left by this row is
        // finished before the next row reports a new loss.
        env.AdvanceSec(600);
        Pass();
        Pass();
    }
}

TEST_F(Vmcp, AFailureWhoseResponseIsOffIsOnlyAnnounced) {
    config.apd = "disabled";
    Apply();
    // The policy must learn of the disabled response before the loss is reported, because the
    // choice between monitoring and announcing is made at the report.
    ConfigChanged();
    Report(kDs1, false, "AllPathsDown_Timeout");
    EXPECT_EQ(CountEvents(kNotTerminate, "terminateNotEnabled"), 1);
    EXPECT_EQ(CountEvents(kDetected), 0);
    EXPECT_EQ(StateOf(vm), "");
}

// Calls the computation directly, with no report or pass in between, so the result rests on the
// inventory's records alone. Failures of different kinds add up: a loss on ds2 and a timeout on
// ds3 give both states.
TEST_F(Vmcp, AVmsStorageStateOverItsDatastores) {
    struct Row {
        const char* name;
        const char* ds2;
        const char* ds3;
        uint32_t ds3Type;
        LocalVmcpPolicy::States states;
    } rows[] = {
        {"both accessible", "", "", 1, {Accessible}},
        {"all paths down only started", "AllPathsDown_Start", "", 1, {Accessible}},
        {"loss on one, timeout on the other", "PermanentDeviceLoss", "AllPathsDown_Timeout", 1,
         {ApdTimedOut, PermanentDeviceLoss}},
        {"an unknown reason", "Unplugged", "", 1, {Accessible}},
        {"an Ombrel datastore is never failed", "", "PermanentDeviceLoss", 2, {Accessible}},
    };
    // Each row writes both reasons and the type of ds3, so nothing carries over from the row
    // before.
    for (const Row& row : rows) {
        inventory.SetDatastoreReason("/tarvo/volumes/ds2", row.ds2);
        inventory.SetDatastoreReason("/tarvo/volumes/ds3", row.ds3);
        inventory.datastores.at("/tarvo/volumes/ds3")->dsType = row.ds3Type;
        EXPECT_EQ(policy->ComputeVmStorageState(vm2), row.states) << row.name;
    }
    // Inaccessible without a reason counts as accessible.
    inventory.datastores.at("/tarvo/volumes/ds2")->accessibleHosts.clear();
    // The last row left ds3 with a device loss and type 2. Resetting both leaves ds2, which now
    // has no host that can reach it, as the one datastore that could change the result.
    inventory.SetDatastoreReason("/tarvo/volumes/ds3", "");
    inventory.datastores.at("/tarvo/volumes/ds3")->dsType = 1;
    EXPECT_EQ(policy->ComputeVmStorageState(vm2), LocalVmcpPolicy::States{Accessible});
}

// The event marks a change back from a reasoned loss. The first pair of reports gives none, and of
// the two accessible reports after the started APD the second adds nothing, which leaves a count
// of 1.
TEST_F(Vmcp, TheClearedEventNeedsAnInaccessibleReportWithAReason) {
    Report(kDs1, false, "", false);  // no new reason: counts as accessible
    Report(kDs1, true);
    EXPECT_EQ(CountEvents(kCleared), 0);
    Report(kDs1, false, "AllPathsDown_Start");
    Report(kDs1, true);
    Report(kDs1, true);
    EXPECT_EQ(CountEvents(kCleared), 1);
    EXPECT_EQ(StateOf(vm), "");  // APD only started: nothing was reported
}

TEST_F(Vmcp, AnUnprotectedVmIsExaminedAgainWhenTheCompatibilityListChanges) {
    inventory.unprotected.insert(vm);
    Ref<VmStateChange> change(new VmStateChange(vm));
    change->pwrState = Brix::Inventory::poweredOn;
    policy->HandleChanges(std::vector<Ref<VmStateChange>>{change});
    Report(kDs1, false, "AllPathsDown_Timeout");
    EXPECT_EQ(StateOf(vm), "");

    inventory.unprotected.clear();
    // No datastore is reported again here. The timeout that Report left in the inventory is what
    // the renewed examination finds.
    policy->HandleChanges(std::vector<Ref<CompatListChange>>{new CompatListChange});
    EXPECT_EQ(StateOf(vm), kMonitoring);
}

TEST_F(Vmcp, AConfigurationThatKeepsProtectionOnDoesNotRestartIt) {
    Report(kDs1, false, "AllPathsDown_Timeout");
    inventory.connected = false;  // a restart would stop monitoring every VM
    ConfigChanged();
    Pass();
    EXPECT_EQ(StateOf(vm), kMonitoring);

    // The counterpart: a configuration that does turn protection off must end the monitoring that
    // the first half saw survive.
    config.vmcp = "disabled";
    Apply();
    ConfigChanged();
    Pass();
    EXPECT_EQ(StateOf(vm), "");
}

TEST_F(Vmcp, RemoteDraloDatastoresOfTheHostAreKeptForTheProvider) {
    auto change = [&](int32_t kind, int32_t draloType) {
        Ref<DsStateChange> ds(new DsStateChange("/tarvo/volumes/remote"));
        ds->changeType = kind;
        ds->draloDsType = draloType;
        policy->HandleChanges(std::vector<Ref<DsStateChange>>{ds});
    };
    // Fetches the provider from the cache on each call, so the answer reflects what the policy has
    // passed on up to then.
    auto remote = [&] {
        Ref<VmcpConfigProvider> provider;
        cache->GetVmcpConfigProvider(provider);
        return provider->IsRemoteDraloDatastore("/tarvo/volumes/remote");
    };
    change(DsStateChange::Added, DsStateChange::DraloRemote);
    EXPECT_FALSE(remote()) << "only on a host that supports them";
    inventory.zez = true;
    // A local datastore is ignored even on a supporting host, so it takes both the host's support
    // and the remote type for the path to be kept.
    change(DsStateChange::Added, DsStateChange::DraloLocal);
    EXPECT_FALSE(remote());
    change(DsStateChange::Added, DsStateChange::DraloRemote);
    EXPECT_TRUE(remote());
    change(DsStateChange::Removed, DsStateChange::DraloRemote);
    EXPECT_FALSE(remote());
}

TEST_F(Vmcp, LosingLumdStopsMonitoringEveryVm) {
    Report(kDs1, false, "AllPathsDown_Timeout");
    policy->HandleChanges(std::vector<Ref<HostAgentCnxChange>>{new HostAgentCnxChange(0)});
    Pass();
    EXPECT_EQ(StateOf(vm), "");
    // Past the terminate delay of the loss reported before the disconnect: had the monitoring gone
    // on, this pass would request a reservation.
    env.AdvanceSec(61);
    Pass();
    EXPECT_TRUE(agent.reservations.empty());
}

}  // namespace
}  // namespace LocalPolicyTest
