#pragma once
// The inventory manager: the maps of hosts, VMs and datastores, the update
// queue that applies every change in posting order, and the connection
// state of lumd. See InventoryManager.h for the threading rules.
//
// The map mutators (Add*, Remove*, Reconcile*, ClearInventory, AddHosts)
// and the unlocked getters expect the caller to hold "InventoryLock"; they
// run on the update queue's thread, from a change's Apply.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bindings/zund/zund.host.fwd.h"
#include "bindings/zund/zund.vm.fwd.h"
#include "brix/public/ClusterConfigChange.h"
#include "brix/public/DsStateChange.h"
#include "brix/public/HostStateChange.h"
#include "brix/public/VmChanges.h"
#include "brix/qel/cluster/ClusterChanges.h"
#include "brix/qel/cluster/protection/ProtectedList.h"
#include "brix/qel/common/AgentContext.h"
#include "brix/qel/common/BrixUtil.h"
#include "brix/qel/events/Notifications.h"
#include "brix/qel/inventory/ChangeMessages.h"
#include "brix/qel/inventory/ChangeTarget.h"
#include "brix/qel/inventory/ClusterConfigRead.h"
#include "brix/qel/inventory/DsMonitor.h"
#include "brix/qel/inventory/HostMonitor.h"
#include "brix/qel/inventory/InheritedPowerOffs.h"
#include "brix/qel/inventory/InventoryManager.h"
#include "brix/qel/inventory/InventoryOperationProvider.h"
#include "brix/qel/inventory/QuickDictionary.h"
#include "brix/qel/inventory/VmChangeTarget.h"
#include "brix/qel/inventory/VmMonitor.h"
#include "brix/qel/inventory/hal/QelInvtHost.h"
#include "brix/qel/inventory/hal/ZundOperationQueue.h"
#include "kvx/common/KvxMutex.h"
#include "kvx/common/KvxScheduledSingleCallback.h"
#include "ostik/typeSystem/MoRef.h"
#include "quillet/system/Optional.h"
#include "quillet/system/ScheduledItem.h"

namespace Ostik {
class Version;
}

namespace Zund {
namespace Datastore_ {
class Info;
}
namespace Host {
class ConfigInfo;
class SslThumbprintInfo;
}  // namespace Host
namespace Vm {
class ConfigInfo;
class ConfigSpec;
}  // namespace Vm
}  // namespace Zund

namespace Brix {
class StatsProviderImpl;
}

namespace Brix::Inventory {

class Simulator;

class InventoryManagerImpl : public InventoryManager,
                             public InventoryOperationProvider,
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

    // The inventory of context's agent (std::invalid_argument without one),
    // on its clock, with a host connection of its own. The host operation
    // queue runs at most maxOperations at once and keeps at most
    // maxWaitingOperations waiting.
    explicit InventoryManagerImpl(Quillet::Ref<Brix::AgentContext> context,
                                  int32_t maxOperations = 32,
                                  int32_t maxWaitingOperations = 131072);

    bool Start() override;
    // Starts only the update queue: what Start does without lumd.
    void StartUpdateQueue();
    // Hands the host objects' update sets to their monitors; Start does it
    // after making the host objects.
    void StartMonitors();
    // The datastore monitor's reads of the host objects, classifying
    // distributed-storage datastores here and posting onto this queue.
    Brix::HalDsMonitor::Sources DsMonitorSources();
    // The VM monitor's reads of the host objects, posting onto this queue.
    Brix::HalVmMonitor::Sources VmMonitorSources();
    // A VM asked a question or left unknown: its failover execution hears
    // of it on the update queue, through its
    // NotificationHandler<ExecutionInterrupt>.
    void QueueExecutionInterrupt(
        Brix::Notifications::Notification<Brix::Notifications::ExecutionInterrupt>* notification);
    // Gives the runtime-state fallback this host's VMs and takes its
    // powered-off reports (HostOperations.cpp).
    void FollowVmsWithoutLumd();
    // Waits until every item posted so far ran; false when timeoutMs ran out.
    bool WaitForUpdates(int64_t timeoutMs);
    // Counts the update queue's changes that gave a VM a record on this host
    // or changed its connection state: a failover waiting for the VM it
    // registered wakes as the inventory takes it, not at its next poll.
    // Read the count before looking, then wait with it; false when
    // timeoutUs passed with the count still at seen.
    uint64_t LocalVmEpoch();
    bool WaitLocalVmEpoch(uint64_t seen, int64_t timeoutUs);

    std::string GetLocalHostId() override { return kLocalHostKey; }
    Brix::ClusterInfo::ClusterState GetClusterState() override;
    Brix::ClusterInfo::ClusterState GetPostedClusterState() override;
    std::string GetClusterHostId() override;
    // The host monitor's answer from lumd's product version.
    bool IsZezSupported() override;
    int64_t MonotonicUs() override { return _context->MonotonicUs(); }
    // The agent's context, through which it reaches its peers.
    Brix::AgentContext& Context() { return *_context; }
    // This agent's connection to lumd.
    HalConnection& HostConnection() { return *_hostConnection; }
    // The agent's bus, which the inventory publishes on.
    Brix::Notifications::Bus& NotificationBus() { return _context->Notifications(); }
    // This agent's monitors of lumd's updates, made with the inventory over
    // its connection; they post nowhere until StartMonitors.
    Brix::HalDsMonitor& DsMonitor() { return *_dsMonitor; }
    Brix::HalHostMonitor& HostMonitor() { return *_hostMonitor; }
    Brix::HalVmMonitor& VmMonitor() { return *_vmMonitor; }
    // This agent's load generator; null unless Init made it.
    Simulator* GetSimulator() { return _simulator.GetPtr(); }
    // The election's inputs this agent follows: kept, with true, unless it
    // keeps some already.
    bool KeepElectionInputs(Quillet::Ref<Quillet::Object> inputs);

    // Reads; each takes "InventoryLock".
    bool GetVmCopy(const std::string& id, Quillet::Ref<Vm>& out) override;
    void GetHostCopies(std::vector<Quillet::Ref<Host>>& out) override;
    void GetHostCopy(const std::string& hostId, Quillet::Ref<Host>& out) override;
    void GetHostRecord(const std::string& hostId, Quillet::Ref<Host>& out) override;
    void GetDatastoreRecord(const std::string& path, Quillet::Ref<Datastore>& out) override;
    void ScheduleUpdate() override { RequestStateBackup(); }
    bool GetDatastoreCopy(const std::string& path, Quillet::Ref<Datastore>& out) override;
    void GetHostVms(const std::string& hostId, std::vector<Quillet::Ref<Vm>>& out) override;
    void GetDatastoresOfHost(const std::string& hostId,
                             std::vector<Quillet::Ref<Datastore>>& out) override;
    uint32_t GetLocalDatastoreCount() override;
    bool GetDatastoreByMoId(const std::string& moId, Quillet::Ref<Datastore>& out);
    bool GetLocalVmCopy(const std::string& id, Quillet::Ref<Vm>& out) override;
    void GetVmCopies(const std::vector<std::string>& ids,
                     std::map<std::string, Quillet::Ref<Vm>>& out) override;
    bool GetFtVmCopy(const std::string& id, Quillet::Ref<Vm>& out) override;
    void GetLocalDatastores(std::vector<Quillet::Ref<Datastore>>& out) override;
    bool GetLocalPowerState(const std::string& id, Quillet::Optional<VmPowerState>& out) override;
    bool HasPreferredFailoverHost(const std::string& id) override;
    // The caller holds "InventoryLock".
    bool HasPreferredFailoverHostLocked(const std::string& id);
    bool IsPmemFailoverEnabled(const std::string& id) override;
    void FilterFtVms(const std::set<std::string>& ids, std::set<std::string>& out) override;
    void FilterDraloDatastores(const std::set<std::string>& paths,
                               std::set<std::string>& out) override;
    void ClassifyDraloObjects(const std::set<std::string>& ids, std::set<std::string>& local,
                              std::set<std::string>& remote,
                              std::set<std::string>& ftVms) override;
    void GetMosselVmHosts(std::set<std::string>& out) override;
    bool IsDraloDatastorePath(const std::string& path) override;
    bool IsOmbrelDatastorePath(const std::string& path) override;
    bool IsAnyHostPartitioned() override;
    bool IsHostAgentConnected() override;
    bool IsHostAgentAnswering() override;
    bool IsZezSupportedHost() override { return IsZezSupported(); }
    void GetHostProductInfo(Quillet::Ref<Zund::AboutInfo>& out) override;
    size_t GetVmCount();

    // The queue operations: each copies its arguments and posts one item.
    // full: the changes name every datastore of this host.
    void QueueDsChanges(const std::vector<Quillet::Ref<Brix::Notifications::DsStateChange>>& changes,
                        bool full = false);
    void QueueDsChange(Brix::Notifications::DsStateChange* change) override;
    void QueueHostChange(Brix::Notifications::HostStateChange* change) override;
    void QueueVmChange(Brix::Notifications::VmStateChange* change) override;
    // Joins the slaves' batch at the queue's tail, while nothing else was
    // queued after it and it holds fewer than kSlaveVmBatch records.
    void QueueSlaveVmChange(Brix::Notifications::VmStateChange* change) override;
    void QueueVmChanges(std::vector<Quillet::Ref<Brix::Notifications::VmStateChange>> changes);
    void QueueVmHeartbeatChange(Brix::Notifications::VmHeartbeatStateChange* change) override;
    void QueueVmAppStateChange(Brix::Notifications::VmAppStateChange* change) override;
    void QueueVmReservationRequest(Brix::Notifications::VmReservationRequest* request) override;
    // The lumd connection's state callback.
    void QueueHostAgentCnxChange(CnxState state);

    // Direct host operations (HostOperations.cpp): they call lumd on the
    // caller's thread and let its faults pass. The VM operations act on a
    // VM registered on this host (InvalidKey with the id otherwise), by its
    // identifier in lumd.
    void PowerOn(const std::string& vmId, Quillet::Ref<Ostik::MoRef>& task) override;
    // Refused (CannotAccessVmComponent) when this host cannot reach the
    // VM's storage.
    void CreateScreenshot(const std::string& vmId, Quillet::Ref<Ostik::MoRef>& task) override;
    void Reconfigure(const std::string& vmId, Zund::Vm::ConfigSpec* spec,
                     Quillet::Ref<Ostik::MoRef>& task) override;
    void AnswerVm(const std::string& vmId, const std::string& questionId,
                  const std::string& choice) override;
    void ReportFailoverCompleted(const std::string& vmId) override;
    void ReloadVm(const std::string& vmId) override;
    void GetVmConfig(const std::string& vmId, Quillet::Ref<Zund::Vm::ConfigInfo>& out) override;
    void UnregisterVm(const std::string& vmId) override;
    // The VM's runtime as lumd answers now, not as the VM monitor last
    // heard it; HostCommunication when lumd gives none.
    void GetVmRuntime(const std::string& vmId, Quillet::Ref<Zund::Vm::RuntimeInfo>& out);
    // False for a VM that is on; InvalidState for one that lumd does not
    // reach; a suspended VM counts as cleanly off unless it is suspended to
    // memory for a fast upgrade.
    bool WasCleanlyPoweredOff(const std::string& vmId) override;
    void RegisterVm(const std::string& path, const Quillet::Optional<std::string>& name,
                    Quillet::Ref<Ostik::MoRef>& task) override;
    void StartSecondary(const Vm* primary, const std::string& secondaryPath,
                        const std::string& host, int32_t port,
                        const std::string& sslThumbprint, Quillet::Ref<Ostik::MoRef>& task) override;
    void UpdateSslThumbprints(Zund::Host::SslThumbprintInfo* info,
                              const std::string& operation) override;
    void LoadDvsPort(const std::string& portKey, const std::string& switchId,
                     const std::string& location) override;
    // Opens or closes the agent's firewall ruleset for its ports; never
    // throws, false when lumd failed a step.
    bool ConfigureFirewall(bool open, uint32_t tcpPort, uint32_t udpPort) override;
    bool RequestStateBackup() override;
    // Sizes the agent's resource pool on the host; after every connection.
    void ConfigureResources();
    // Whether the API version negotiated with lumd is version or
    // compatible with it; false while not connected.
    bool IsLumdVersionSupported(const Ostik::Version* version) override;
    // This agent's new role; any role but master drops the rest of the
    // cluster from the view.
    void QueueClusterChange(Brix::ClusterInfo::ClusterState state);

    // A new cluster configuration (on the cluster manager's thread).
    void Handle(const Brix::Notifications::Notification<Brix::Notifications::ClusterConfigChange>*
                    notification) override;
    // Agent VM configuration path -> its host; the required count when given.
    void SetAgentVms(const ClusterConfigValues& config);

    // What the cluster side decides, turned into changes on the queue (any
    // thread, no lock held). Each call is one item of the queue, whose VMs
    // are applied and published in the given order in batches of at most
    // kVmChangeBatch: a datastore's thousands of change records made at
    // once would stay in the allocator as a peak.
    static constexpr size_t kVmChangeBatch = 256;
    // The most slave records applied under one hold of "InventoryLock": the
    // failover's own reads of the inventory wait for that hold.
    static constexpr size_t kSlaveVmBatch = 64;
    void SetDesiredProtection(const std::set<std::string>& vmIds, bool desired);
    // Desired no more since this host let go of their datastore's lock.
    void LetDesiredProtectionGo(const std::set<std::string>& vmIds);
    void MarkVmsProtected(const std::set<std::string>& vmIds);
    void MarkVmsUnprotected(const std::set<std::string>& vmIds);
    // The VMs a datastore's protected list names, on the update queue: the
    // list is published first, then the VMs are marked protected, in the
    // list's order, with what the list holds of their reservations and
    // failover attributes. Nothing for an empty list.
    void QueueInitialProtectedList(
        const std::string& path,
        const std::vector<Brix::Cluster::ClusterDatastore::ProtectedVm>& vms);
    // A slave's state (Brix::SlaveInfo::SlaveState); none: the host left.
    void ReportSlaveState(const std::string& hostId, const Quillet::Optional<uint32_t>& state);
    // The master's reading of a partitioned slave's power-on list: a newer
    // version than the host's last one sets the host Isolated or
    // Partitioned as the list says and its VMs to what the list powers on.
    void QueuePartitionedHostChange(const Brix::Cluster::PartitionedHostStateChange& change);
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
    void FirstSeenRunning(const std::string& vmId) override;
    bool LogVmStateChange() override { return _logVmStateChange; }
    bool MaskCleanShutdownForInaccessibleVms() override {
        return _maskCleanShutdownForInaccessibleVms;
    }
    void RemovePowerOffFile(const std::string& vmId) override;
    // Where the VMs' power-off files are asked for and removed: the cluster
    // manager's datastores, unless a test gives its own before the
    // inventory runs.
    void SetPowerOffFiles(InheritedPowerOffs::Files files);
    void PostEvent(const std::string& object, const std::string& type,
                     const std::string& severity,
                     const std::map<std::string, std::string>& args) override;
    void RemoveFromRetryCreatePowerOffFile(const std::string& vmId) override;
    void AddToRetryCreatePowerOffFile(const std::string& vmId);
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


    // ---- compatibility matrix ----
    // Bit i is bit (i mod 8) of byte i / 8.
    struct CompatMaskEntry {
        std::vector<unsigned char> bytes;
        int64_t bits = 0;  // 8 x the bytes
    };
    // Posts UpdateCompatMatrix with a copy of its arguments.
    void QueueVmCompatMatrixChange(const VmMetadataUtils::CompatMatrixChange& change,
                                   VmMetadataUtils::QuickDictionary* dictionary,
                                   bool complete) override;
    void UpdateCompatMatrix(const VmMetadataUtils::CompatMatrixChange& change,
                            VmMetadataUtils::QuickDictionary* dictionary, bool complete);
    void GetRestartCompatHosts(const std::set<std::string>& vmIds, CompatHosts& out) override;
    void GetTravinCompatHosts(const std::set<std::string>& vmIds, CompatHosts& out) override;
    bool IsVmInCompatDictionary(const std::string& vmId) override;

    // ---- storage access (caller holds "InventoryLock") ----
    // The PMem failover switch as one batch of storage checks sees it: read
    // of the feature table at the first check that needs it, then kept. The
    // table does not change while the agent runs and every read is logged,
    // so a batch over VMs and hosts reads it once.
    class PmemSwitchRead {
      public:
        bool Get();

      private:
        std::optional<bool> _state;
    };
    // CanHostAccessVmStorage is declared with what applying a VM change asks.
    bool CanHostAccessVmStorage(const std::string& hostId, const std::string& vmId,
                                bool checkFtPeer, PmemSwitchRead& pmemSwitch);
    // With pmemSwitch null the call is a batch of its own.
    void CollectHostsWithStorageAccess(const std::vector<std::string>& hostIds,
                                       const std::string& vmId, bool checkFtPeer,
                                       std::set<std::string>& out, std::string& text,
                                       PmemSwitchRead* pmemSwitch = nullptr);
    // Clears componentHealthy of a VM on no live host; never sets it.
    void ResetComponentHealth(const Quillet::Ref<Vm>& vm);

    // ---- distributed-storage datastore kind ----
    uint32_t DetermineDraloDsType(const Zund::Datastore_::Info* info, uint32_t dsType);
    uint32_t GetDraloDsTypeOfDatastore(const std::string& moId, uint32_t dsType) override;
    bool IsLocalDraloDatastore(const std::string& moId) override;
    bool IsRemoteDraloDatastore(const std::string& moId) override;

    // ---- placement and protection ----
    bool IsVmHostUnknown(const std::string& vmId) override;
    // Master: whether a host other than hostId may run the VM: one reports
    // it running, or one no longer taken for dead has not reported its VMs
    // (IsVmHostUnknown with hostId's own state and registration left out).
    bool MayRunElsewhere(const std::string& vmId, const std::string& hostId);
    // The host that left the cluster that each of these VMs was left to,
    // which IsVmHostUnknown waits for no more for that VM: it stops again
    // what it starts once it has left (the execution side's holds). Replaces
    // what was set before.
    void SetLeftHostsOfVms(std::map<std::string, std::string> hostOfVm);
    void FilterProtectedVms(const std::map<std::string, int32_t>& in,
                            std::map<std::string, int32_t>& out) override;
    void GetFtVmPairs(FtVmPairs& out) override;
    bool IsMosselAgentVm(const std::string& vmId) override;
    bool GetAgentVmHost(const std::string& vmPath, std::string& hostId) override;
    uint32_t GetRequiredAgentVmCount() override { return _requiredAgentVmCount; }
    void GetHostsAndVms(HostMap& hosts, HostVmMap& vms,
                        std::map<std::string, std::string>& agentVms) override;
    void GetFaultDomainHosts(const std::string& vmId, std::set<std::string>& out) override;
    // From the cluster configuration.
    void SetFaultDomainHosts(std::map<std::string, std::set<std::string>> hosts);

    // ---- flattened shares ----
    void ComputeShareRates(double& cpuPerVcpu, double& memPerMb) override;
    bool FlattenVmShares(const std::string& vmId, double cpuPerVcpu, double memPerMb,
                         Zund::Vm::ConfigSpec* spec) override;
    // From the cluster configuration.
    void SetFlattenSharesEnabled(bool enabled);

    // ---- service-requested marks ----
    void MarkFT(const std::string& vmId) override;
    void MarkFTDone(const std::string& vmId) override;
    void MarkSTravin(const std::string& vmId) override;
    void MarkSTravinDone(const std::string& vmId) override;
    // IsFtMarked and IsStorageTravin (caller holds "InventoryLock") are
    // declared with what applying a VM change asks.
    void ReportQelPowerOff(const std::string& vmId) override;
    // Re-publishes the VM's current state from the update queue.
    void QueueVmSnapshotRequest(Brix::Notifications::VmSnapshotRequest* request);

    // ---- thumbprints of the cluster's hosts for fault tolerance ----
    void PushFtThumbprints(const std::unordered_set<std::string>& add,
                           const std::unordered_set<std::string>& remove) override;

    // ---- the whole inventory ----
    // GetAllState (caller holds "InventoryLock") is declared above.
    // Every value the VM record holds; a removed-VM record without one.
    static Quillet::Ref<Brix::Notifications::VmStateChange> VmStateOf(const Vm* vm,
                                                                       const std::string& id);
    // The state dump's section; kind 0 is the full dump. The VMs are written
    // after "InventoryLock" is released, from copies taken under it.
    void DumpState(Quillet::Writer& out, uint32_t kind);
    // Subscribes the state dump to the dump requests.
    void ListenForDumps();

    // ---- datastore disabling ----
    void SetDatastoreDisabled(const std::string& path) override;
    void UnsetDatastoreDisabled(const std::string& path) override;
    void NotifyDatastoreLocally(const std::string& path) override;
    // "DisabledDsLock#" + the path with every '/' as '-'.
    static std::string DisabledDsLockName(std::string path);

    // What the queries read from lumd and the cluster manager; replaced by
    // tests. Each default reads the running agent's connection.
    struct HostReads {
        // The configuration of the local VM with this inventory id; faults pass.
        std::function<void(const std::string& vmId, Quillet::Ref<Zund::Vm::ConfigInfo>&)>
            vmConfig;
        // False when lumd cannot describe the datastore.
        std::function<bool(const std::string& moId, Quillet::Ref<Zund::Datastore_::Info>&)>
            datastoreInfo;
        // The local host's configuration; faults pass.
        std::function<void(Quillet::Ref<Zund::Host::ConfigInfo>&)> hostConfig;
        // Whether the cluster manager still heartbeats on the datastore.
        std::function<bool(const std::string& path)> usedForHeartbeat;
        // Registers ("add") or drops ("remove") thumbprints; faults pass.
        std::function<void(Zund::Host::SslThumbprintInfo* info, const std::string& action)>
            updateThumbprints;
        // The hosts of the cluster's host list but this one; none when unset.
        std::function<std::vector<std::string>()> clusterPeers;
    };
    void SetHostReads(HostReads reads);
    HostReads DefaultHostReads();

    // The waits of datastore disabling; tests shorten them.
    struct DisableTimings {
        int64_t markLifetimeUs = 900'000'000;
        int64_t releaseWaitMs = 300'000;
        int64_t settleUs = 1'000'000;
    };
    void SetDisableTimings(const DisableTimings& timings) { _disableTimings = timings; }

    // Whether the maps agree with each other: each VM under its id and in
    // the host sets of its registrations, each FT VM stored, each datastore
    // under its path and moId and in the sets of its hosts. What disagrees
    // is described in problems. Takes "InventoryLock".
    bool CheckConsistency(std::string& problems);

    KvxMutex* GetInventoryLock() { return _inventoryLock.GetPtr(); }

    // The asynchronous VM operations (VmOperations.cpp).
    InventoryOperationProvider* GetOperationProvider() override { return this; }
    StatsProvider* GetStatsProvider() override;
    Quillet::Ref<Brix::HostOperationQueue> GetOperationQueue() { return _operationQueue; }
    void ShutdownGuestAsync(const std::string& vmId, const Done& onDone,
                            const Failed& onError) override;
    void PowerOnAsync(const std::string& vmId, const Done& onDone,
                      const Failed& onError) override;
    // The task is followed for trackingTimeoutMs before its tracking gives up
    // with a timed-out fault (0: the configured task time-out).
    void PowerOnAsync(const std::string& vmId, int64_t trackingTimeoutMs, const Done& onDone,
                      const Failed& onError);
    // A power-on went out to lumd (out) or ended: the local host's record of
    // the VMs it powers on follows, and a slave's goes to its master.
    void NotePowerOnOut(const std::string& vmId, bool out);
    std::set<std::string> PowerOnsOut();
    void NotePowerOnsOut();
    static constexpr int64_t kPowerOnsNoteDelayUs = 1'000'000;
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
    // A register task that names the registered VM has succeeded.
    void RegisterVmAsync(const std::string& path, const Quillet::Optional<std::string>& name,
                         const Registered& onDone, const Failed& onError) override;
    void StartSecondaryOnRemoteHost(const Vm* primary, const std::string& secondaryPath,
                                    const std::string& host, int32_t port,
                                    const std::string& sslThumbprint, const Done& onDone,
                                    const Failed& onError) override;

    // The VMs this agent asked to stop (their power-off is then reported
    // with the reason qelPowerOff); IsPoweringOff wants "InventoryLock"
    // held, RemoveFromPoweringOffSet takes it unless the thread holds it.
    void AddToPoweringOffSet(const std::string& vmId);
    void RemoveFromPoweringOffSet(const std::string& vmId);
    bool IsPoweringOff(const std::string& vmId);

  protected:
    ~InventoryManagerImpl() override;  // where the held types are complete

  private:
    friend class InventoryManager;  // Init makes the simulator

  private:
    // IsVmHostUnknown, the host of that key left out (none when empty).
    bool IsVmHostUnknownBesides(const std::string& vmId, const std::string& except);
    // Calls on this agent's host connection.
    using HostTask = std::function<void(HalConnection& connection, const std::string& moId,
                                        Quillet::Ref<Ostik::MoRef>& task)>;
    using HostCall = std::function<void(HalConnection& connection, const std::string& moId)>;
    void EnqueueVmTask(const std::string& vmId, const char* name, HostTask call,
                       Brix::HostOperationQueue::ResultFn onResult, const Failed& onError,
                       int64_t trackingTimeoutMs = 0);
    void EnqueueVmCall(const std::string& vmId, HostCall call, const Done& onDone,
                       const Failed& onError);
    // The task's start; false when it already reported its failure.
    using StartTask = std::function<bool(Quillet::Ref<Ostik::MoRef>& task,
                                         const Brix::HostOperationQueue::ErrorFn& fail)>;
    void EnqueueHostTask(const char* name, StartTask start,
                         Brix::HostOperationQueue::ResultFn onResult, const Failed& onError,
                         int64_t trackingTimeoutMs = 0);
    void ProcessDsChanges(const std::vector<Quillet::Ref<Brix::Notifications::DsStateChange>>& changes,
                          bool full = false);
    void ProcessHostChange(const Quillet::Ref<Brix::Notifications::HostStateChange>& change);
    void ProcessPartitionedHostChange(const Brix::Cluster::PartitionedHostStateChange& change);
    // Each record is let go once applied, unless it is published.
    void ProcessVmChanges(std::vector<Quillet::Ref<Brix::Notifications::VmStateChange>> changes);
    // Every item goes on the update queue through here: it closes the
    // slaves' open batch, so that no record queued later joins it.
    void PostUpdate(Brix::WorkQueue::WorkFunction work);
    // One item of the update queue that makes a change of each entry of
    // the list (make(entry)) and applies them kVmChangeBatch at a time.
    template <class List, class Make>
    void QueueVmChangesInBatches(List list, Make make);
    // Applies one VM change built by the inventory itself; kept when true.
    void ApplyOwnVmChange(const Quillet::Ref<Brix::Notifications::VmStateChange>& change,
                          std::vector<Quillet::Ref<Brix::Notifications::VmStateChange>>& kept);
    void RefreshComponentHealth(const Quillet::Ref<Vm>& vm);
    template <class Change>
    void ProcessVmGuestChanges(const std::vector<Quillet::Ref<Change>>& changes);
    void ProcessHostAgentCnxChange(CnxState state);
    void RunStateBackup();
    void ProcessClusterChange(Brix::ClusterInfo::ClusterState state);
    void RemoveVmFromInventory(const std::string& id);
    void GetHostVmsLocked(const std::string& hostId, std::vector<Quillet::Ref<Vm>>& out);
    // The state dump's sections before the VMs' (up to their count) and
    // after them (the monitors' included), with "InventoryLock" held.
    void DumpHeadLocked(Quillet::Writer& out, const Zund::AboutInfo* about);
    void DumpTailLocked(Quillet::Writer& out, uint32_t kind, bool zez);
    void GetDatastoresOfHostLocked(const std::string& hostId,
                                   std::vector<Quillet::Ref<Datastore>>& out);
    void DropVmRecord(const char* what);
    void GetCompatHosts(const std::set<std::string>& vmIds, bool travin, CompatHosts& out);
    void ProcessVmSnapshotRequest(const std::string& vmId);
    bool HasDraloKind(const std::string& moId, uint32_t kind);
    void SendVmInfoToMaster(const std::string& vmId);
    // To this agent's master, over its own cluster manager's connection:
    // nothing unless there is one (this agent is not a slave).
    void SendToMaster(const Brix::Notifications::Change& change);
    using MarkMap = std::unordered_map<std::string, std::shared_ptr<KvxScheduler::Timer>>;
    void SetMark(MarkMap& marks, const std::string& vmId, int64_t seconds,
                 void (InventoryManagerImpl::*done)(const std::string&));
    // Removes the mark and cancels its timer; false without one.
    static bool ClearMark(MarkMap& marks, const std::string& vmId);
    struct DisabledDs : public Quillet::ObjectImpl {
        explicit DisabledDs(const std::string& path);
        void Finish(bool success);

        Quillet::Ref<KvxMutex> lock;  // named DisabledDsLockName(path)
        // Guarded by lock.
        bool released = false;
        bool finished = false;  // the first request's outcome is known
        bool failed = false;
        int64_t deadlineUs = 0;  // when the first request gives up at the latest
    };
    void QueueDsStateChange(const std::string& path, int32_t changeType);
    // Waits, "DisabledDsLock#..." held, until released or the deadline.
    bool WaitForRelease(DisabledDs& ds, int64_t deadlineUs);
    bool WaitForHeartbeatRelease(const std::string& path, int64_t startUs);
    [[noreturn]] void ThrowQuiesceFailed(const std::string& path);

    Quillet::Ref<Brix::WorkQueue> _updateQueue;
    // The slaves' records, one a message, gather in one item while it
    // waits: one hold of "InventoryLock" and one notification for the lot.
    struct SlaveVmBatch {
        std::vector<Quillet::Ref<Brix::Notifications::VmStateChange>> changes;
    };
    // Guards _openBatch and keeps posting order with it; taken under
    // "InventoryLock" (items queued from locked steps), before the queue's lock.
    std::mutex _postLock;
    std::shared_ptr<SlaveVmBatch> _openBatch;  // the queue's last item, until it runs
    std::mutex _localVmLock;  // a leaf: guards _localVmEpoch alone
    std::condition_variable _localVmChanged;
    uint64_t _localVmEpoch = 0;
    std::unordered_map<std::string, Quillet::Ref<Host>> _hosts;
    std::unordered_map<std::string, Quillet::Ref<Vm>> _vms;
    std::unordered_map<std::string, Quillet::Ref<Vm>> _ftVms;
    std::unordered_map<std::string, Quillet::Ref<Datastore>> _datastores;
    std::unordered_map<std::string, Quillet::Ref<Datastore>> _datastoresByMoId;
    std::unordered_map<std::string, VmSet> _hostToVms;
    std::unordered_map<std::string, DatastoreSet> _hostToDatastores;
    Quillet::Ref<KvxMutex> _inventoryLock;
    std::map<std::string, std::string> _leftHostOfVm;  // SetLeftHostsOfVms, under the lock
    // Written under the inventory lock; read without it by GetClusterState, so
    // that a slave's stream waits on no update being applied.
    std::atomic<Brix::ClusterInfo::ClusterState> _clusterState{Brix::ClusterInfo::Uninitialized};
    // The state of the last cluster step posted; written under _postLock with
    // the post, so a record that saw it is queued behind that step.
    std::atomic<Brix::ClusterInfo::ClusterState> _postedClusterState{
        Brix::ClusterInfo::Uninitialized};
    CnxState _hostAgentConnectState = NotConnected;
    // Whether the local VMs are in the inventory since the last connection
    // to lumd: the first update set's VM records have been applied.
    bool _vmsLoaded = false;
    std::mutex _powerOnsOutLock;
    std::map<std::string, int32_t> _powerOnsOut;  // under _powerOnsOutLock: VM -> power-ons
    Quillet::Ref<KvxScheduledSingleCallback> _powerOnsNote;  // under _powerOnsOutLock
    Quillet::Ref<KvxMutex> _disabledDsLock;
    Quillet::Ref<Brix::HostOperationQueue> _operationQueue;
    std::unordered_set<std::string> _poweringOffVms;
    Quillet::Ref<Brix::StatsProviderImpl> _statsProvider;
    // Guarded by "DisabledDsLock"; a path is in both maps or in neither.
    std::unordered_map<std::string, Quillet::Ref<DisabledDs>> _disabledDatastores;
    std::unordered_map<std::string, std::shared_ptr<KvxScheduler::Timer>>
        _disabledDatastoreTimers;
    DisableTimings _disableTimings;

    struct CompatMatrix {
        Quillet::Ref<VmMetadataUtils::QuickDictionary> quickDictionary;
        std::unordered_map<int32_t, CompatMaskEntry> restartMasks;
        std::unordered_map<int32_t, CompatMaskEntry> travinMasks;
    };
    // The fields below are guarded by "InventoryLock".
    CompatMatrix _compatMatrix;
    std::map<std::string, std::set<std::string>> _faultDomainHosts;
    bool _flattenSharesEnabled = false;
    MarkMap _ftMarks;
    MarkMap _storageTravinVms;
    HostReads _hostReads;
    // Guarded by "InventoryLock" too.
    std::set<std::string> _retryCreatePowerOffFile;
    std::map<std::string, std::string> _agentVms;
    // Read without the lock.
    std::atomic<uint32_t> _requiredAgentVmCount{0};
    bool _logVmStateChange = false;
    bool _maskCleanShutdownForInaccessibleVms = true;
    // Guarded by "InventoryLock", and touched only by the connection step
    // and the backup run.
    bool _stateBackupPendingOnReconnect = false;
    // Set once in Start.
    int64_t _backupStateDelaySecs = 30;
    int64_t _parentRpMemoryLimitMb = 0;
    Quillet::Ref<KvxScheduledSingleCallback> _stateBackupCallback;
    // The backup run's and the resource configuration's own.
    int64_t _lastStateBackupTime = 0;
    int64_t _configuredRpMemoryLimitMb = 0;
    bool _resourcesConfigured = false;
    std::function<void(const Event&)> _eventSink;
    const Quillet::Ref<Brix::AgentContext> _context;
    // This agent's connection to lumd, on _context's clock and timers.
    const Quillet::Ref<HalConnection> _hostConnection;
    // Set before the agent's modules run (SetPowerOffFiles).
    InheritedPowerOffs::Files _powerOffFiles;
    std::shared_ptr<InheritedPowerOffs> _inheritedPowerOffs;
    // The monitors, in this order: the VM monitor resolves paths through
    // the datastore monitor.
    const std::unique_ptr<Brix::HalDsMonitor> _dsMonitor;
    const std::unique_ptr<Brix::HalHostMonitor> _hostMonitor;
    const std::unique_ptr<Brix::HalVmMonitor> _vmMonitor;
    // Set once by Init, before the agent's modules run.
    Quillet::Ref<Simulator> _simulator;
    Quillet::Ref<Quillet::Object> _electionInputs;  // guarded by "InventoryLock"
};

// Throws Zund::Fault::InvalidKey carrying key.
[[noreturn]] void ThrowInvalidKey(const std::string& key);

// The clean power-off decision on a VM's runtime information (vmId for the
// log line).
bool WasCleanlyPoweredOff(const std::string& vmId, const Zund::Vm::RuntimeInfo& runtime);

}  // namespace Brix::Inventory
