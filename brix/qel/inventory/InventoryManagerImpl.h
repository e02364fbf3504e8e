#pragma once
// The inventory manager: the maps of hosts, VMs and datastores, the update
// queue that applies every change in posting order, and the connection
// state of lumd. See InventoryManager.h for the threading rules.
//
// The map mutators (Add*, Remove*, Reconcile*, ClearInventory, AddHosts)
// and the unlocked getters expect the caller to hold "InventoryLock"; they
// run on the update queue's thread, from a change's Apply.

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "brix/public/DsStateChange.h"
#include "brix/public/HostStateChange.h"
#include "brix/public/VmChanges.h"
#include "brix/qel/BrixUtil.h"
#include "brix/qel/inventory/ChangeMessages.h"
#include "brix/qel/inventory/ChangeTarget.h"
#include "brix/qel/inventory/InventoryManager.h"
#include "brix/qel/inventory/InventoryOperationProvider.h"
#include "brix/qel/inventory/hal/ZundOperationQueue.h"
#include "kvx/common/KvxMutex.h"

namespace Brix {
class StatsProviderImpl;
}

namespace Brix::Inventory {

class InventoryManagerImpl : public InventoryManager,
                             public InventoryOperationProvider,
                             public ChangeTarget,
                             public ChangeQueue {
  public:
    struct RefHash {
        template <class T>
        size_t operator()(const Quillet::Ref<T>& ref) const {
            return std::hash<const void*>()(ref.GetPtr());
        }
    };
    using VmSet = std::unordered_set<Quillet::Ref<Vm>, RefHash>;
    using DatastoreSet = std::unordered_set<Quillet::Ref<Datastore>, RefHash>;
    // 0 NotConnected, 1 Connected (QelInvtHost::ConnectState).
    enum CnxState : uint32_t { NotConnected = 0, Connected = 1 };

    // The host operation queue runs at most maxOperations at once and
    // keeps at most maxWaitingOperations waiting.
    explicit InventoryManagerImpl(int32_t maxOperations = 32,
                                  int32_t maxWaitingOperations = 131072);

    bool Start() override;
    // Starts only the update queue: what Start does without lumd.
    void StartUpdateQueue();
    // Hands the host objects' update sets to their monitors; Start does it
    // after making the host objects.
    void StartMonitors();
    // Waits until every item posted so far ran; false when timeoutMs ran out.
    bool WaitForUpdates(int64_t timeoutMs);

    std::string GetLocalHostId() override { return kLocalHostKey; }
    Brix::ClusterInfo::ClusterState GetClusterState() override;
    std::string GetClusterHostId() override;
    bool IsZezSupported() override { return false; }

    // Reads; each takes "InventoryLock".
    bool GetVmCopy(const std::string& id, Quillet::Ref<Vm>& out) override;
    void GetHostCopies(std::vector<Quillet::Ref<Host>>& out) override;
    void GetHostCopy(const std::string& hostId, Quillet::Ref<Host>& out) override;
    bool GetDatastoreCopy(const std::string& path, Quillet::Ref<Datastore>& out) override;
    void GetHostVms(const std::string& hostId, std::vector<Quillet::Ref<Vm>>& out) override;
    void GetDatastoresOfHost(const std::string& hostId,
                             std::vector<Quillet::Ref<Datastore>>& out) override;
    uint32_t GetLocalDatastoreCount() override;
    bool GetDatastoreByMoId(const std::string& moId, Quillet::Ref<Datastore>& out);
    // Only a VM registered on the local host.
    bool GetLocalVmCopy(const std::string& id, Quillet::Ref<Vm>& out) override;
    size_t GetVmCount();

    // The queue operations: each copies its arguments and posts one item.
    void QueueDsChanges(const std::vector<Quillet::Ref<Brix::Notifications::DsStateChange>>& changes);
    void QueueDsChange(Brix::Notifications::DsStateChange* change) override;
    void QueueHostChange(Brix::Notifications::HostStateChange* change) override;
    void QueueVmChange(Brix::Notifications::VmStateChange* change) override;
    void QueueVmHeartbeatChange(Brix::Notifications::VmHeartbeatStateChange* change) override;
    void QueueVmAppStateChange(Brix::Notifications::VmAppStateChange* change) override;
    void QueueVmReservationRequest(Brix::Notifications::VmReservationRequest* request) override;
    // The lumd connection's state callback.
    void QueueHostAgentCnxChange(CnxState state);

    // Direct host operations (HostOperations.cpp): they call lumd on the
    // caller's thread.
    // Opens or closes the agent's firewall ruleset for its ports; never
    // throws, false when lumd failed a step.
    bool ConfigureFirewall(bool open, uint32_t tcpPort, uint32_t udpPort);
    // This agent's new role; any role but master drops the rest of the
    // cluster from the view.
    void QueueClusterChange(Brix::ClusterInfo::ClusterState state);

    // ChangeTarget, and the mutators (caller holds "InventoryLock").
    Quillet::Ref<Datastore> GetDatastore(const std::string& path) override;
    void AddDatastoresToHost(std::vector<Quillet::Ref<Datastore>>& datastores,
                             const std::string& hostId) override;
    bool RemoveDatastoreFromHost(const std::string& path, const std::string& hostId) override;
    void RemoveDatastoresFromHost(const std::vector<std::string>& paths,
                                  const std::string& hostId);
    bool IsDatastoreDisabled(const std::string& path) override;
    Quillet::Ref<Host> GetHost(const std::string& key) override;
    void AddHosts(const std::vector<Quillet::Ref<Host>>& hosts) override;
    void RemoveHosts(const std::set<std::string>& keys) override;

    void AddVmToHost(const Quillet::Ref<Vm>& vm, const std::string& hostId,
                     const std::string& moId);
    // True when the VM is no longer registered anywhere it was asked to
    // leave (gone from the inventory, or kept in the unknown power state).
    bool RemoveVmFromHost(const std::string& id, const std::string& hostId,
                          bool removeIfUnhosted);
    Quillet::Ref<Vm> GetVmRef(const std::string& id);
    // Appends the VM state changes that bring the inventory to what the host
    // reports as powered on.
    void ReconcileHostVms(const std::string& hostId, const std::set<std::string>& reported,
                          std::vector<Quillet::Ref<Brix::Notifications::VmStateChange>>& changes);
    // Everything but the local host's record.
    void ClearInventory();

    KvxMutex* GetInventoryLock() { return _inventoryLock.GetPtr(); }

    // The asynchronous VM operations (VmOperations.cpp).
    InventoryOperationProvider* GetOperationProvider() override { return this; }
    StatsProvider* GetStatsProvider() override;
    Quillet::Ref<Brix::HostOperationQueue> GetOperationQueue() { return _operationQueue; }
    void ShutdownGuestAsync(const std::string& vmId, const Done& onDone,
                            const Failed& onError) override;
    void PowerOnAsync(const std::string& vmId, const Done& onDone,
                      const Failed& onError) override;
    void PowerOffAsync(const std::string& vmId, const Done& onDone,
                       const Failed& onError) override;
    void TerminateAsync(const std::string& vmId, const Done& onDone,
                        const Failed& onError) override;
    void ResetAsync(const std::string& vmId, const Done& onDone,
                    const Failed& onError) override;
    void CreateScreenshotAsync(const std::string& vmId, const Screenshot& onDone,
                               const Failed& onError) override;
    void ReconfigureAsync(const std::string& vmId, Zund::Vm::ConfigSpec* spec,
                          const Done& onDone, const Failed& onError) override;

    // The VMs this agent asked to stop; IsPoweringOff wants "InventoryLock"
    // held, RemoveFromPoweringOffSet takes it unless the thread holds it.
    void AddToPoweringOffSet(const std::string& vmId);
    void RemoveFromPoweringOffSet(const std::string& vmId);
    bool IsPoweringOff(const std::string& vmId);

  protected:
    ~InventoryManagerImpl() override = default;

  private:
    using HostTask = std::function<void(const std::string& moId,
                                        Quillet::Ref<Ostik::MoRef>& task)>;
    using HostCall = std::function<void(const std::string& moId)>;
    void EnqueueVmTask(const std::string& vmId, const char* name, HostTask call,
                       Brix::HostOperationQueue::ResultFn onResult, const Failed& onError);
    void EnqueueVmCall(const std::string& vmId, HostCall call, const Done& onDone,
                       const Failed& onError);
    void ProcessDsChanges(const std::vector<Quillet::Ref<Brix::Notifications::DsStateChange>>& changes);
    void ProcessHostChange(const Quillet::Ref<Brix::Notifications::HostStateChange>& change);
    void ProcessHostAgentCnxChange(CnxState state);
    void ProcessClusterChange(Brix::ClusterInfo::ClusterState state);
    void RemoveVmFromInventory(const std::string& id);
    void GetHostVmsLocked(const std::string& hostId, std::vector<Quillet::Ref<Vm>>& out);
    void GetDatastoresOfHostLocked(const std::string& hostId,
                                   std::vector<Quillet::Ref<Datastore>>& out);
    void DropVmRecord(const char* what);

    Quillet::Ref<Brix::WorkQueue> _updateQueue;
    std::unordered_map<std::string, Quillet::Ref<Host>> _hosts;
    std::unordered_map<std::string, Quillet::Ref<Vm>> _vms;
    std::unordered_map<std::string, Quillet::Ref<Vm>> _ftVms;
    std::unordered_map<std::string, Quillet::Ref<Datastore>> _datastores;
    std::unordered_map<std::string, Quillet::Ref<Datastore>> _datastoresByMoId;
    std::unordered_map<std::string, VmSet> _hostToVms;
    std::unordered_map<std::string, DatastoreSet> _hostToDatastores;
    Quillet::Ref<KvxMutex> _inventoryLock;
    Brix::ClusterInfo::ClusterState _clusterState = Brix::ClusterInfo::Uninitialized;
    CnxState _hostAgentConnectState = NotConnected;
    std::set<std::string> _disabledDatastores;
    Quillet::Ref<KvxMutex> _disabledDsLock;
    Quillet::Ref<Brix::HostOperationQueue> _operationQueue;
    std::unordered_set<std::string> _poweringOffVms;
    Quillet::Ref<Brix::StatsProviderImpl> _statsProvider;
};

}  // namespace Brix::Inventory
