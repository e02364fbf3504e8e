#pragma once
// VM component protection on this host: follows the accessibility of the
// datastores that the host's powered-on, protected VMs use and reports each
// VM's storage state (all paths down timed out, permanent device loss,
// accessible again) to its VM operations manager, whose states decide to
// terminate (after reserving capacity elsewhere) or to reset. Failures
// whose configured response is off are only announced by events.
//
// One per process, made by Create. All work runs on the policy manager's
// queue; OnEnable and OnDisable only queue.

#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "brix/public/ClusterConfigChange.h"
#include "brix/public/DsStateChange.h"
#include "brix/public/InventoryChanges.h"
#include "brix/public/VmChanges.h"
#include "brix/qel/events/Notifications.h"
#include "brix/qel/policies/MapOfSets.h"
#include "brix/qel/policies/Policy.h"
#include "brix/qel/policies/VmReservationResult.h"
#include "brix/qel/policies/vmOperations/ConfigProviders.h"
#include "brix/qel/policies/vmOperations/vmOpStates/State.h"
#include "kvx/common/KvxMutex.h"

namespace Brix::Inventory {
class Datastore;
}

namespace Brix::Policies {

class ClusterConfigCache;
namespace VmOperations {
class VmOperationsManager;
}

class LocalVmcpPolicy
    : public Policy,
      public Notifications::QueueingListener<Notifications::ClusterConfigChange>,
      public Notifications::QueueingListener<Notifications::HostAgentCnxChange>,
      public Notifications::QueueingListener<Notifications::DsStateChange>,
      public Notifications::QueueingListener<Notifications::VmStateChange>,
      public Notifications::QueueingListener<Notifications::CompatListChange>,
      public virtual Quillet::ObjectImpl {
  public:
    using States = std::set<VmOperations::ComponentState>;

    // A new policy, disabled and without listeners, made the process-wide
    // one in place of the previous.
    // It listens on bus.
    static Quillet::Ref<LocalVmcpPolicy> Create(
        Brix::WorkQueue* workQueue, VmOperations::VmOperationsManager* vmOpManager,
        ClusterConfigCache* clusterConfigCache,
        Notifications::Bus& bus = Notifications::ProcessBus());
    // Null before Create; the last one made. An agent's modules reach their
    // own through the policy manager in its peers, which holds it.
    static LocalVmcpPolicy* GetInstance();

    ~LocalVmcpPolicy() override;

    void StartClusterConfigListener();

    void Print(Quillet::Writer& writer, int indentation) override;

    void HandleChanges(
        const std::vector<Quillet::Ref<Notifications::ClusterConfigChange>>& changes) override;
    void HandleChanges(
        const std::vector<Quillet::Ref<Notifications::DsStateChange>>& changes) override;
    void HandleChanges(
        const std::vector<Quillet::Ref<Notifications::HostAgentCnxChange>>& changes) override;
    void HandleChanges(
        const std::vector<Quillet::Ref<Notifications::VmStateChange>>& changes) override;
    void HandleChanges(
        const std::vector<Quillet::Ref<Notifications::CompatListChange>>& changes) override;

    // The master's answer to this host's reservation requests, handed over
    // directly when the master is this host; any thread.
    void ProcessVmReservationResult(const VmReservationResult& result);

    // The VM's storage state over all the datastores it uses.
    States ComputeVmStorageState(const std::string& vmId);

  protected:
    bool OnEnable() override;
    bool OnDisable() override;

  private:
    LocalVmcpPolicy(Brix::WorkQueue* workQueue,
                    VmOperations::VmOperationsManager* vmOpManager,
                    ClusterConfigCache* clusterConfigCache, Notifications::Bus& bus);

    void EnableStep();
    void DisableStep();
    void ProcessVmcpChange();
    void StartVmcpMonitoring();
    void StopVmcpMonitoring();
    void SetMonitoringListeners(bool on);
    bool IsVmcpOn();
    void ProcessVm(const Quillet::Optional<Inventory::VmPowerState>& powerState,
                   const std::string& vmId);
    // The VM leaves the maps and is reported NotMonitored.
    void DropVm(const std::string& vmId);
    void RemoveVm(const std::string& vmId);
    void AddVmDatastores(const std::string& vmId);
    VmOperations::ComponentState Classify(const Inventory::Datastore& datastore,
                                          const std::string& localHost);
    void RequestMonitoring(const std::string& vmId, const States& states);
    void ReportComponentState(const std::string& vmId, VmOperations::ComponentState state);
    void ProcessAccessibility(const Notifications::DsStateChange& change);
    void ProcessDatastoreState(const std::string& datastore, VmOperations::ComponentState state);

    Quillet::Ref<Brix::WorkQueue> _workQueue;
    Quillet::Ref<VmOperations::VmOperationsManager> _vmOpManager;
    Quillet::Ref<ClusterConfigCache> _clusterConfigCache;
    const Quillet::Ref<Notifications::Bus> _bus;
    bool _isPolicyEnabled = false;
    bool _isConnected = false;
    Quillet::Ref<VmOperations::VmcpConfigProvider> _configProvider;
    Quillet::Ref<KvxMutex> _lock;
    MapOfSets<StringKey, StringKey> _vmDatastores;
    MapOfSets<StringKey, StringKey> _datastoreVms;
    std::unordered_set<std::string> _inaccessibleDs;
    std::unordered_set<std::string> _unprotectedVms;
};

}  // namespace Brix::Policies
