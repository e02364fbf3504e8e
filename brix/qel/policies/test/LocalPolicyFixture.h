#pragma once
// The local policies over their real VM operations manager and cluster
// configuration cache, with a scripted inventory, statistics provider and
// VM operations on the state machine's fake clock. Handlers are called
// directly, as their queueing listeners would on the policy queue.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "bindings/SchemaRegistration.h"
#include "bindings/zund/zund.h"
#include "brix/qel/inventory/StatsProvider.h"
#include "brix/qel/policies/LocalPolicyInventory.h"
#include "brix/qel/policies/clusterConfigCache/ClusterConfigCache.h"
#include "brix/qel/policies/test/LocalPolicyConfig.h"
#include "brix/qel/policies/vmOperations/VmOperationsManager.h"
#include "brix/qel/policies/vmOperations/test/FakeVmOpEnvironment.h"
#include "kvx/common/test/KvxTestEnv.h"

namespace LocalPolicyTest {

using namespace Brix::Policies;
using namespace Brix::Policies::VmOperations;
using Brix::Inventory::Datastore;
using Brix::Inventory::Vm;
using Quillet::Ref;

class FakeStats : public Brix::Inventory::StatsProvider, public Quillet::ObjectImpl {
  public:
    bool SubscribeForQuickStats(const std::string& vmId,
                                const QuickStatsCallback& callback) override {
        ++subscribeCalls;
        return subscribed.emplace(vmId, callback).second;
    }
    void UnsubscribeQuickStats(const std::string& vmId) override { subscribed.erase(vmId); }
    void QueryStats(const std::string&, const Quillet::System::DateTime&,
                    const Quillet::System::DateTime&, const Quillet::Optional<int32_t>&,
                    MetricIds*, const QueryCallback&) override {}

    // A sample for the VM, as the provider's poll would deliver it; false
    // when the VM is not subscribed.
    bool Deliver(const std::string& vmId, Quillet::Optional<int32_t> hbValue,
                 Quillet::Optional<int32_t> uptime, Quillet::Optional<int32_t> interval = 20) {
        auto found = subscribed.find(vmId);
        if (found == subscribed.end()) return false;
        Ref<Brix::Inventory::QuickStats> stats(new Brix::Inventory::QuickStats);
        stats->vmStats = new Brix::Inventory::VmQuickStats(vmId);
        stats->vmStats->hbValue = hbValue;
        stats->vmStats->uptime = uptime;
        stats->sampleInterval = interval;
        QuickStatsCallback callback = found->second;
        callback(vmId, stats.GetPtr(), nullptr);
        return true;
    }

    std::map<std::string, QuickStatsCallback> subscribed;
    int subscribeCalls = 0;
};

class FakeInventory : public LocalPolicyInventory {
  public:
    std::string GetLocalHostId() override { return "__localhost__"; }
    void GetVmsOnHost(const std::string&, std::vector<Ref<Vm>>& out) override {
        for (auto& [id, vm] : vms) out.push_back(new Vm(*vm));
    }
    bool GetVm(const std::string& vmId, Ref<Vm>& out) override { return LookupVm(vmId, out); }
    bool LookupVm(const std::string& vmId, Ref<Vm>& out) override {
        auto found = vms.find(vmId);
        if (found == vms.end()) return false;
        out = new Vm(*found->second);
        return true;
    }
    bool IsVmOnHost(const std::string&, const std::string& vmId) override {
        return vms.count(vmId) != 0;
    }
    bool GetLocalPowerState(const std::string& vmId,
                            Quillet::Optional<Brix::Inventory::VmPowerState>& out) override {
        auto found = vms.find(vmId);
        if (found == vms.end()) {
            out = Brix::Inventory::unknown;
            return false;
        }
        out = found->second->localPowerState;
        return true;
    }
    bool IsDesiredProtected(const std::string& vmId) override {
        return unprotected.count(vmId) == 0;
    }
    void GetDatastores(std::vector<Ref<Datastore>>& out) override {
        for (auto& [path, ds] : datastores) out.push_back(new Datastore(*ds));
    }
    bool GetDatastore(const std::string& path, Ref<Datastore>& out) override {
        auto found = datastores.find(path);
        if (found == datastores.end()) return false;
        out = new Datastore(*found->second);
        return true;
    }
    bool IsConnected() override { return connected; }
    bool IsZezSupportedHost() override { return zez; }
    Brix::Inventory::StatsProvider* GetStatsProvider() override { return stats.GetPtr(); }

    // A powered-on local VM using the datastores (by identifier).
    Vm& AddVm(const std::string& id, std::vector<std::string> datastoreIds = {}) {
        Ref<Vm> vm(new Vm(id));
        vm->localPowerState = Brix::Inventory::poweredOn;
        vm->globalPowerState = Brix::Inventory::poweredOn;
        vm->hostRegistrations["__localhost__"] = "vm-1";
        auto used = std::make_shared<Vm::DatastoreMap>();
        for (const std::string& ds : datastoreIds)
            (*used)[std::make_shared<Brix::StringKey>(ds)] = false;
        vm->datastoresInUse = used;
        vms[id] = vm;
        return *vm;
    }
    // An accessible datastore of the host.
    Datastore& AddDatastore(const std::string& path, const std::string& id) {
        Ref<Datastore> ds(new Datastore(path));
        ds->lumdMoId = id;
        ds->dsType = 1;
        ds->hosts.insert("__localhost__");
        ds->accessibleHosts.insert("__localhost__");
        datastores[path] = ds;
        return *ds;
    }
    // The host loses the datastore with the reason, or regains it (empty).
    void SetDatastoreReason(const std::string& path, const std::string& reason) {
        Datastore& ds = *datastores.at(path);
        if (reason.empty()) {
            ds.accessibleHosts.insert("__localhost__");
            ds.inaccessibleReason.Unset();
        } else {
            ds.accessibleHosts.erase("__localhost__");
            ds.inaccessibleReason = reason;
        }
    }

    std::map<std::string, Ref<Vm>> vms;
    std::map<std::string, Ref<Datastore>> datastores;
    std::set<std::string> unprotected;
    bool connected = true;
    bool zez = false;
    Ref<FakeStats> stats{new FakeStats};
};

// The VM operations: every operation is recorded and answered at once; the
// answers not scripted here are those of the process's agent, the fixture's.
class FakeAgent : public VmOperationsAgent {
  public:
    explicit FakeAgent(FakeInventory& inventory)
        : VmOperationsAgent(Brix::ProcessAgentPeers()), _inventory(inventory) {}
    void CreateScreenshotAsync(const std::string&, const Screenshot& onDone,
                               const Failed&) override {
        onDone(nullptr);
    }
    void ResetAsync(const std::string& vmId, const Done& onDone, const Failed&) override {
        resets.push_back(vmId);
        onDone();
    }
    void TerminateAsync(const std::string& vmId, const Done& onDone, const Failed&) override {
        terminates.push_back(vmId);
        onDone();
    }
    // One integer series of the disk counter: 1 when ioActivity is set.
    void QueryStats(const std::string& vmId, const Quillet::System::DateTime&,
                    const Quillet::System::DateTime&, int32_t,
                    Brix::Inventory::StatsProvider::MetricIds*,
                    const Brix::Inventory::StatsProvider::QueryCallback& callback) override {
        ++ioQueries;
        namespace PM = Zund::PerformanceManager_;
        Ref<PM::EntityMetric> metric(new PM::EntityMetric);
        Ref<PM::IntSeries> series(new PM::IntSeries);
        series->id = new PM::MetricId;
        series->id->counterId = 589826;
        series->GetValue()->elements = {0, ioActivity ? 1 : 0};
        metric->GetValue()->Append(series.GetPtr());
        callback(vmId, metric.GetPtr(), nullptr);
    }
    void QueueVmReservationRequest(Brix::Notifications::VmReservationRequest* request) override {
        reservations.emplace_back(request);
    }
    void FilterVmsToPlace(const std::map<std::string, int32_t>& in,
                          std::map<std::string, int32_t>& out) override {
        out = in;
    }
    bool LookupVm(const std::string& vmId, Ref<Vm>& out) override {
        return _inventory.LookupVm(vmId, out);
    }
    bool IsIsolated() override { return false; }
    std::string GetMyHostId() override { return "host-1"; }

    std::vector<std::string> resets, terminates;
    std::vector<Ref<Brix::Notifications::VmReservationRequest>> reservations;
    int ioQueries = 0;
    bool ioActivity = false;

  private:
    FakeInventory& _inventory;
};

// The policy queue, a VM operations manager and a configuration cache on
// the state machine's fake clock, over whatever inventory is installed.
class PolicyFixture : public VmOpTest::VmOpFixture {
  protected:
    static void SetUpTestSuite() {
        KvxTest::ConfigPath();
        Bindings::RegisterAllSchemaModules();
    }
    PolicyFixture()
        : queue(new Brix::WorkQueue("PolicyManager", 1)),
          // The process's timers, clocks and modules, as the agent's own.
          manager(new VmOperationsManager(
              queue.GetPtr(),
              new Brix::AgentContext(Brix::ProcessTimers(), Brix::SystemUtcUs, nullptr,
                                     nullptr, Ref<Brix::AgentPeers>(&Brix::ProcessAgentPeers())),
              nullptr, &env)),
          cache(new ClusterConfigCache) {
        queue->Start(true);
    }
    ~PolicyFixture() override { queue->WaitIdle(5000); }

    // The configuration in config, with options.
    void Apply() { ApplyTestConfig(*cache, config, options); }
    // Runs what the policy queued.
    void Settle() { ASSERT_TRUE(queue->WaitIdle(5000)); }
    void Pass() { manager->ProcessPendingWork(); }

    // The head of the VM's current state's description, or "" when it has
    // none or only an initial state.
    std::string StateOf(const std::string& vmId) {
        KvxMutex::Locker hold(manager->GetLock());
        State* state = manager->GetTable().Find(vmId);
        const std::string text = state ? state->Describe() : "";
        const std::string head = text.substr(0, text.find(','));
        return head == "VmOperationState(Initial)" ? "" : head;
    }
    int CountEvents(const std::string& typeId, const std::string& value = "") {
        int count = 0;
        for (const auto& event : env.events)
            if (event.typeId == typeId &&
                (value.empty() || (!event.args.empty() && event.args[0].textValue == value)))
                ++count;
        return count;
    }

    Ref<Brix::WorkQueue> queue;
    Ref<VmOperationsManager> manager;
    Ref<ClusterConfigCache> cache;
    Brix::HovaOptions options;
    TestConfig config;
};

// The same with the scripted inventory and VM operations installed.
class LocalPolicyFixture : public PolicyFixture {
  protected:
    LocalPolicyFixture() : agent(inventory) {
        _previousInventory = SetLocalPolicyInventory(&inventory);
        _previousAgent = SetVmOperationsAgent(&agent);
    }
    ~LocalPolicyFixture() override {
        queue->WaitIdle(5000);
        SetVmOperationsAgent(_previousAgent);
        SetLocalPolicyInventory(_previousInventory);
    }

    FakeInventory inventory;
    FakeAgent agent;

  private:
    LocalPolicyInventory* _previousInventory;
    VmOperationsAgent* _previousAgent;
};

}  // namespace LocalPolicyTest
