#pragma once
// The agent's inventory: its own host with the VMs registered on it and the
// datastores it mounts and, on the master, every other host of the cluster
// as the slaves' change records describe it.
//
// Every change is applied on one work queue, "InventoryManagerUpdate", in
// the order it was posted, with "InventoryLock" held; listeners are told
// after the lock is released, so they may call back in. On a slave every
// applied change is sent to the master before any local listener sees it.
//
// Failover execution learns that a VM asked a question or left the host
// unknown by registering a NotificationHandler<ExecutionInterrupt> with
// Notification<ExecutionInterrupt>::AddListener; the interrupts reach it on
// the update queue's thread.
//
// The locks it takes with others follow the order in brix/qel/common/LockRanks.h.

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "brix/public/InventoryChanges.h"
#include "brix/qel/common/AgentContext.h"
#include "brix/qel/common/LockRanks.h"
#include "brix/qel/inventory/Datastore.h"
#include "brix/qel/inventory/Host.h"
#include "brix/qel/inventory/Vm.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Ostik {
template <class T>
class Array;
}  // namespace Ostik
namespace VmMetadataUtils {
class QuickDictionary;
struct CompatMatrixChange;
}  // namespace VmMetadataUtils
namespace Zund {
class AboutInfo;
}
namespace Zund::Vm {
class ConfigSpec;
}

namespace Brix::Inventory {

class InventoryOperationProvider;
class StatsProvider;

class InventoryManager : public virtual Quillet::ObjectImpl {
  public:
    // The module start: makes the manager of context's agent and installs
    // it and its host connection in the context's peers (std::invalid_argument
    // without a context); always true. The process's agent's (the peers of
    // ProcessAgentPeers) is also installed process-wide, as GetInstance,
    // the change target, the master connection provider and HalCnx; another
    // agent's leaves those alone.
    static bool Init(Quillet::Ref<Brix::AgentContext> context);
    // The process's agent's; null before its Init. No reference is taken.
    static InventoryManager* GetInstance();

    // Starts the update queue and the connection to lumd; always true (the
    // connection is made later and reported through the update queue).
    virtual bool Start() = 0;
    virtual std::string GetLocalHostId() = 0;
    virtual Brix::ClusterInfo::ClusterState GetClusterState() = 0;

    // Copies, independent of the stored records.
    virtual bool GetVmCopy(const std::string& id, Quillet::Ref<Vm>& out) = 0;
    virtual void GetHostCopies(std::vector<Quillet::Ref<Host>>& out) = 0;
    virtual void GetHostCopy(const std::string& hostId, Quillet::Ref<Host>& out) = 0;
    virtual bool GetDatastoreCopy(const std::string& path, Quillet::Ref<Datastore>& out) = 0;
    // Copies of the records; InvalidKey naming the key when absent.
    virtual void GetHostRecord(const std::string& hostId, Quillet::Ref<Host>& out) = 0;
    virtual void GetDatastoreRecord(const std::string& path, Quillet::Ref<Datastore>& out) = 0;
    // The update after a stored host list: a state backup after its delay,
    // unless one is pending.
    virtual void ScheduleUpdate() = 0;
    virtual void GetHostVms(const std::string& hostId, std::vector<Quillet::Ref<Vm>>& out) = 0;
    virtual void GetDatastoresOfHost(const std::string& hostId,
                                     std::vector<Quillet::Ref<Datastore>>& out) = 0;
    virtual uint32_t GetLocalDatastoreCount() = 0;
    // The manager itself; it lives as long as the process.
    virtual InventoryOperationProvider* GetOperationProvider() = 0;
    // Polled from the first connection to lumd on.
    virtual StatsProvider* GetStatsProvider() = 0;

    // The VM only when it is registered on the local host.
    virtual bool GetLocalVmCopy(const std::string& id, Quillet::Ref<Vm>& out) = 0;
    // Copies of the stored VMs among ids, keyed by id.
    virtual void GetVmCopies(const std::vector<std::string>& ids,
                             std::map<std::string, Quillet::Ref<Vm>>& out) = 0;
    // The VM only when it is fault tolerant.
    virtual bool GetFtVmCopy(const std::string& id, Quillet::Ref<Vm>& out) = 0;
    virtual void GetLocalDatastores(std::vector<Quillet::Ref<Datastore>>& out) = 0;
    // False, out set to unknown, for a VM not registered here.
    virtual bool GetLocalPowerState(const std::string& id,
                                    Quillet::Optional<VmPowerState>& out) = 0;
    virtual bool HasPreferredFailoverHost(const std::string& id) = 0;
    virtual bool IsPmemFailoverEnabled(const std::string& id) = 0;
    virtual void FilterFtVms(const std::set<std::string>& ids, std::set<std::string>& out) = 0;
    // The datastore roots of the paths that lie on local distributed storage.
    virtual void FilterDraloDatastores(const std::set<std::string>& paths,
                                       std::set<std::string>& out) = 0;
    virtual void ClassifyDraloObjects(const std::set<std::string>& ids,
                                      std::set<std::string>& local,
                                      std::set<std::string>& remote,
                                      std::set<std::string>& ftVms) = 0;
    // Every host that an agent VM of the host-side agent feature is on.
    virtual void GetMosselVmHosts(std::set<std::string>& out) = 0;
    // Whether the path lies on a stored datastore of that kind.
    virtual bool IsDraloDatastorePath(const std::string& path) = 0;
    virtual bool IsOmbrelDatastorePath(const std::string& path) = 0;
    virtual bool IsAnyHostPartitioned() = 0;
    // lumd is connected.
    virtual bool IsHostAgentConnected() = 0;
    // lumd answers the calls made to it (none has waited past the bound).
    virtual bool IsHostAgentAnswering() = 0;
    // The local host supports remote distributed-storage datastores.
    virtual bool IsZezSupportedHost() = 0;
    // As lumd last described itself; null before the first connection.
    virtual void GetHostProductInfo(Quillet::Ref<Zund::AboutInfo>& out) = 0;

    // VM id -> its compatible host ids, this host as "__localhost__"; VMs of
    // one mask share the array, which nobody may change.
    using CompatHosts =
        std::unordered_map<std::string, Quillet::Ref<Ostik::Array<std::string>>>;
    // A complete replacement or an update of the compatibility matrix,
    // applied on the update queue.
    virtual void QueueVmCompatMatrixChange(const VmMetadataUtils::CompatMatrixChange& change,
                                           VmMetadataUtils::QuickDictionary* dictionary,
                                           bool complete) = 0;
    // Without the hosts that cannot reach the VM's storage; VMs that the
    // matrix does not know get no entry.
    virtual void GetRestartCompatHosts(const std::set<std::string>& vmIds, CompatHosts& out) = 0;
    virtual void GetTravinCompatHosts(const std::set<std::string>& vmIds, CompatHosts& out) = 0;
    virtual bool IsVmInCompatDictionary(const std::string& vmId) = 0;

    // 0 unknown, 1 not distributed storage, 2 local, 3 remote.
    virtual uint32_t GetDraloDsTypeOfDatastore(const std::string& moId, uint32_t dsType) = 0;
    virtual bool IsLocalDraloDatastore(const std::string& moId) = 0;
    virtual bool IsRemoteDraloDatastore(const std::string& moId) = 0;

    // Sends the request to the master (on a slave) and tells the local
    // listeners of reservation requests, on the update queue.
    virtual void QueueVmReservationRequest(Brix::Notifications::VmReservationRequest* request) = 0;

    // True for a VM that no host has reported while a live slave has not yet
    // sent its VMs: whether it runs there is not known yet.
    virtual bool IsVmHostUnknown(const std::string& vmId) = 0;
    // The entries whose VM is to be treated as protected.
    virtual void FilterProtectedVms(const std::map<std::string, int32_t>& in,
                                    std::map<std::string, int32_t>& out) = 0;
    // VM id -> (the FT VM, its partner or null); the stored records.
    using FtVmPairs = std::map<std::string, std::pair<Quillet::Ref<Vm>, Quillet::Ref<Vm>>>;
    virtual void GetFtVmPairs(FtVmPairs& out) = 0;
    virtual bool IsMosselAgentVm(const std::string& vmId) = 0;
    // True, with its host, for a VM of the configuration's agent VM list;
    // false, with hostId emptied, for any other.
    virtual bool GetAgentVmHost(const std::string& vmPath, std::string& hostId) = 0;
    // The number of agent VMs the cluster's configuration asks for.
    virtual uint32_t GetRequiredAgentVmCount() = 0;
    // The snapshot placement works on: copies of every host, of each host's
    // VMs (the local host's only while powered on here) and the agent VMs'
    // hosts by configuration path.
    using HostMap = std::map<std::string, Quillet::Ref<Host>>;
    using HostVmMap = std::map<std::string, std::vector<Quillet::Ref<Vm>>>;
    virtual void GetHostsAndVms(HostMap& hosts, HostVmMap& vms,
                                std::map<std::string, std::string>& agentVms) = 0;
    // Replaced by the VM's fault domain's hosts when it has any.
    virtual void GetFaultDomainHosts(const std::string& vmId, std::set<std::string>& out) = 0;

    // The shares per virtual CPU and per MB of the powered-on local VMs; 0
    // when shares are not flattened.
    virtual void ComputeShareRates(double& cpuPerVcpu, double& memPerMb) = 0;
    // True when it put changed shares into the configuration change.
    virtual bool FlattenVmShares(const std::string& vmId, double cpuPerVcpu, double memPerMb,
                                 Zund::Vm::ConfigSpec* spec) = 0;

    // The management server's marks around FT and storage moves of a VM.
    virtual void MarkFT(const std::string& vmId) = 0;
    virtual void MarkFTDone(const std::string& vmId) = 0;
    virtual bool IsFtMarked(const std::string& vmId) = 0;
    virtual void MarkSTravin(const std::string& vmId) = 0;
    virtual void MarkSTravinDone(const std::string& vmId) = 0;
    virtual void ReportQelPowerOff(const std::string& vmId) = 0;

    // Registers the other hosts' thumbprints with lumd under the agent's own
    // owner tag; does nothing while lumd is not connected.
    virtual void PushFtThumbprints(const std::unordered_set<std::string>& add,
                                   const std::unordered_set<std::string>& remove) = 0;

    // Returns once the cluster modules let go of the datastore; throws
    // Zund::Fault::QuiesceDatastoreIOForHAFailed when they do not in time.
    virtual void SetDatastoreDisabled(const std::string& path) = 0;
    virtual void UnsetDatastoreDisabled(const std::string& path) = 0;
    // The cluster modules released, unmounted or removed the datastore.
    virtual void NotifyDatastoreLocally(const std::string& path) = 0;

  protected:
    ~InventoryManager() override = default;
};

}  // namespace Brix::Inventory
