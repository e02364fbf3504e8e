#pragma once
// The inventory manager: the maps of hosts, VMs and datastores, the update
// queue that applies every change in posting order, and the connection
// state of lumd. See InventoryManager.h for the threading rules.
//
// The map mutators (Add*, Remove*, Reconcile*, ClearInventory, AddHosts)
// and the unlocked getters expect the caller to hold "InventoryLock"; they
// run on the update queue's thread, from a change's Apply.

#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "brix/public/ClusterConfigChange.h"
#include "brix/public/DsStateChange.h"
#include "brix/public/HostStateChange.h"
#include "brix/public/VmChanges.h"
#include "brix/qel/BrixUtil.h"
#include "brix/qel/Notifications.h"
#include "brix/qel/inventory/ChangeMessages.h"
#include "brix/qel/inventory/ChangeTarget.h"
#include "brix/qel/inventory/ClusterConfigRead.h"
#include "brix/qel/inventory/InventoryManager.h"
#include "brix/qel/inventory/VmChangeTarget.h"
#include "kvx/common/KvxMutex.h"

namespace Brix::Inventory {

class InventoryManagerImpl : public InventoryManager,
                             public VmChangeTarget,
                             public ChangeQueue,
                             public Brix::Notifications::NotificationHandler<
                                 Brix::Notifications::ClusterConfigChange> {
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

    InventoryManagerImpl();

    bool Start() override;
    // Starts only the update queue: what Start does without lumd.
    void StartUpdateQueue();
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
    size_t GetVmCount();

    // The queue operations: each copies its arguments and posts one item.
    void QueueDsChanges(const std::vector<Quillet::Ref<Brix::Notifications::DsStateChange>>& changes);
    void QueueDsChange(Brix::Notifications::DsStateChange* change) override;
    void QueueHostChange(Brix::Notifications::HostStateChange* change) override;
    void QueueVmChange(Brix::Notifications::VmStateChange* change) override;
    void QueueVmChanges(const std::vector<Quillet::Ref<Brix::Notifications::VmStateChange>>& changes);
    void QueueVmHeartbeatChange(Brix::Notifications::VmHeartbeatStateChange* change) override;
    void QueueVmAppStateChange(Brix::Notifications::VmAppStateChange* change) override;
    void QueueVmReservationRequest(Brix::Notifications::VmReservationRequest* request) override;
    // The lumd connection's state callback.
    void QueueHostAgentCnxChange(CnxState state);
    // This agent's new role; any role but master drops the rest of the
    // cluster from the view.
    void QueueClusterChange(Brix::ClusterInfo::ClusterState state);

    // A new cluster configuration (on the cluster manager's thread).
    void Handle(const Brix::Notifications::Notification<Brix::Notifications::ClusterConfigChange>*
                    notification) override;
    // Agent VM configuration path -> its host; the required count when given.
    void SetAgentVms(const ClusterConfigValues& config);

    // What the cluster side decides, turned into changes on the queue (any
    // thread, no lock held).
    void SetDesiredProtection(const std::set<std::string>& vmIds, bool desired);
    void MarkVmsProtected(const std::set<std::string>& vmIds);
    void MarkVmsUnprotected(const std::set<std::string>& vmIds);
    void RequestVmsUnprotect(const std::vector<std::string>& vmIds);
    // A slave's state (Brix::SlaveInfo::SlaveState); none: the host left.
    void ReportSlaveState(const std::string& hostId, const Quillet::Optional<uint32_t>& state);
    // Datastore path -> the cluster manager's lock state: 0 no protected
    // list (ignored), 1 locked here, 2 locked elsewhere, 3 not locked, 4 error.
    void ReportDatastoreLockStates(const std::map<std::string, int32_t>& states);
    void SetDatastoreDraloType(const std::string& path, int32_t draloDsType);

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
                     const std::string& moId) override;
    // True when the VM is no longer registered anywhere it was asked to
    // leave (gone from the inventory, or kept in the unknown power state).
    bool RemoveVmFromHost(const std::string& id, const std::string& hostId,
                          bool removeIfUnhosted) override;
    Quillet::Ref<Vm> GetVmRef(const std::string& id) override;

    // What applying a VM change asks of the inventory (caller holds
    // "InventoryLock").
    bool CanHostAccessVmStorage(const std::string& hostId, const std::string& vmId,
                                bool checkFtPeer) override;
    std::string GetFaultDomainOfHost(const std::string& hostId) override;
    bool IsFtMarked(const std::string& vmId) override;
    bool IsStorageTravin(const std::string& vmId) override;
    bool TestAndRemovePoweringOff(const std::string& vmId) override;
    bool LogVmStateChange() override { return _logVmStateChange; }
    bool MaskCleanShutdownForInaccessibleVms() override {
        return _maskCleanShutdownForInaccessibleVms;
    }
    void RemovePowerOffFile(const std::string& vmId) override;
    void PostEvent(const std::string& object, const std::string& type,
                     const std::string& severity,
                     const std::map<std::string, std::string>& args) override;
    void RemoveFromRetryCreatePowerOffFile(const std::string& vmId) override;
    void AddToRetryCreatePowerOffFile(const std::string& vmId);
    // A VM this agent is about to power off: its power-off is then reported
    // with the reason qelPowerOff.
    void AddPoweringOffVm(const std::string& vmId);

    // An event, as the event manager receives it.
    struct Event {
        std::string object;
        std::string type;
        std::string severity;
        std::map<std::string, std::string> args;
    };
    // Where PostEvent hands its events; without one they are only logged.
    void SetEventSink(std::function<void(const Event&)> sink);
    // Appends the VM state changes that bring the inventory to what the host
    // reports as powered on.
    void ReconcileHostVms(const std::string& hostId, const std::set<std::string>& reported,
                          std::vector<Quillet::Ref<Brix::Notifications::VmStateChange>>& changes);
    // Everything but the local host's record.
    void ClearInventory();
    // This host's inventory as change records, as if every object had just
    // been reported.
    void GetAllState(std::vector<Quillet::Ref<Brix::Notifications::VmStateChange>>& vms,
                     std::vector<Quillet::Ref<Brix::Notifications::DsStateChange>>& datastores,
                     std::vector<Quillet::Ref<Brix::Notifications::HostStateChange>>& hosts);

    KvxMutex* GetInventoryLock() { return _inventoryLock.GetPtr(); }

  protected:
    ~InventoryManagerImpl() override = default;

  private:
    void ProcessDsChanges(const std::vector<Quillet::Ref<Brix::Notifications::DsStateChange>>& changes);
    void ProcessHostChange(const Quillet::Ref<Brix::Notifications::HostStateChange>& change);
    void ProcessVmChanges(const std::vector<Quillet::Ref<Brix::Notifications::VmStateChange>>& changes);
    // Applies one VM change built by the inventory itself; kept when true.
    void ApplyOwnVmChange(const Quillet::Ref<Brix::Notifications::VmStateChange>& change,
                          std::vector<Quillet::Ref<Brix::Notifications::VmStateChange>>& kept);
    void RefreshComponentHealth(const Quillet::Ref<Vm>& vm);
    template <class Change>
    void ProcessVmGuestChanges(const std::vector<Quillet::Ref<Change>>& changes);
    void ProcessHostAgentCnxChange(CnxState state);
    void ProcessClusterChange(Brix::ClusterInfo::ClusterState state);
    void RemoveVmFromInventory(const std::string& id);
    void GetHostVmsLocked(const std::string& hostId, std::vector<Quillet::Ref<Vm>>& out);
    void GetDatastoresOfHostLocked(const std::string& hostId,
                                   std::vector<Quillet::Ref<Datastore>>& out);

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
    // Guarded by "InventoryLock".
    std::set<std::string> _retryCreatePowerOffFile;
    std::set<std::string> _poweringOffVms;
    std::map<std::string, std::set<std::string>> _faultDomainHosts;
    bool _flattenSharesEnabled = false;
    std::map<std::string, std::string> _agentVms;
    int32_t _requiredAgentVmCount = 0;
    bool _logVmStateChange = false;
    bool _maskCleanShutdownForInaccessibleVms = true;
    std::function<void(const Event&)> _eventSink;
};

}  // namespace Brix::Inventory
