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

#include "bindings/zund/zund.host.fwd.h"
#include "bindings/zund/zund.vm.fwd.h"
#include "brix/public/DsStateChange.h"
#include "brix/public/HostStateChange.h"
#include "brix/public/VmChanges.h"
#include "brix/qel/BrixUtil.h"
#include "brix/qel/inventory/ChangeMessages.h"
#include "brix/qel/inventory/ChangeTarget.h"
#include "brix/qel/inventory/InventoryManager.h"
#include "kvx/common/KvxMutex.h"
#include "ostik/typeSystem/MoRef.h"
#include "quillet/system/Optional.h"

namespace Ostik {
class Version;
}

namespace Brix::Inventory {

class InventoryManagerImpl : public InventoryManager,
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

    InventoryManagerImpl();

    bool Start() override;
    // Starts only the update queue: what Start does without lumd.
    void StartUpdateQueue();
    // Gives the runtime-state fallback this host's VMs and takes its
    // powered-off reports (HostOperations.cpp).
    void FollowVmsWithoutLumd();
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
    void QueueVmHeartbeatChange(Brix::Notifications::VmHeartbeatStateChange* change) override;
    void QueueVmAppStateChange(Brix::Notifications::VmAppStateChange* change) override;
    void QueueVmReservationRequest(Brix::Notifications::VmReservationRequest* request) override;
    // The lumd connection's state callback.
    void QueueHostAgentCnxChange(CnxState state);

    // Direct host operations (HostOperations.cpp): they call lumd on the
    // caller's thread and let its faults pass. The VM operations act on a
    // VM registered on this host (InvalidKey with the id otherwise), by its
    // identifier in lumd.
    void PowerOn(const std::string& vmId, Quillet::Ref<Ostik::MoRef>& task);
    void Reconfigure(const std::string& vmId, Zund::Vm::ConfigSpec* spec,
                     Quillet::Ref<Ostik::MoRef>& task);
    void AnswerVm(const std::string& vmId, const std::string& questionId,
                  const std::string& choice);
    void ReportFailoverCompleted(const std::string& vmId);
    void ReloadVm(const std::string& vmId);
    void GetVmConfig(const std::string& vmId, Quillet::Ref<Zund::Vm::ConfigInfo>& out);
    void UnregisterVm(const std::string& vmId);
    // False for a VM that is on; InvalidState for one that lumd does not
    // reach; a suspended VM counts as cleanly off unless it is suspended to
    // memory for a fast upgrade.
    bool WasCleanlyPoweredOff(const std::string& vmId);
    void RegisterVm(const std::string& path, const Quillet::Optional<std::string>& name,
                    Quillet::Ref<Ostik::MoRef>& task);
    void StartSecondary(const Vm* primary, const std::string& secondaryPath,
                        const std::string& host, int32_t port,
                        const std::string& sslThumbprint, Quillet::Ref<Ostik::MoRef>& task);
    void UpdateSslThumbprints(Zund::Host::SslThumbprintInfo* info,
                              const std::string& operation);
    void LoadDvsPort(const std::string& portKey, const std::string& switchId,
                     const std::string& location);
    // Opens or closes the agent's firewall ruleset for its ports; never
    // throws, false when lumd failed a step.
    bool ConfigureFirewall(bool open, uint32_t tcpPort, uint32_t udpPort);
    // Whether the API version negotiated with lumd is version or
    // compatible with it; false while not connected.
    bool IsLumdVersionSupported(const Ostik::Version* version);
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

  protected:
    ~InventoryManagerImpl() override = default;

  private:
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
};

// The clean power-off decision on a VM's runtime information (vmId for the
// log line).
bool WasCleanlyPoweredOff(const std::string& vmId, const Zund::Vm::RuntimeInfo& runtime);

}  // namespace Brix::Inventory
