#pragma once
// The cluster manager's implementation. Its members, each with its guard:
//
// - "clusterLock" (also the main loop's condition): the election state acted
//   on (curState, electionId), the master record, the new and admitted
//   slaves, the pending election changes, the HA options, the powered-on
//   set and its versions, the datastore records and the protection change
//   sets of datastores without one.
// - "changeListLock": the queued datastore and VM notifications and the
//   datastores' lock outcomes not yet reported to the inventory.
// - "hostlistLock": the own host id and the host list (a counted snapshot,
//   so readers never hold it for long).
// - "listenLock": the acceptor.
// Nesting order: "clusterLock" before "hostlistLock"; "hostlistLock" before
// "listenLock"; "clusterLock" before a datastore's "datastoreLock". Nothing
// is called out under a lock: connections are closed, messages sent and
// notifications published after it is released.
//
// Threads: the main loop's work item; the transport's I/O threads (the
// switch, the acceptor callback); the election thread (ChangeElectionState,
// ConnectToMaster); the membership queue (complete-state publishing).
// Flags read across threads without a lock are atomics.

#include <atomic>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "brix/public/DsStateChange.h"
#include "brix/qel/common/BrixUtil.h"
#include "brix/qel/events/Notifications.h"
#include "brix/qel/cluster/BadIpList.h"
#include "brix/qel/cluster/ClusterChanges.h"
#include "brix/qel/cluster/ClusterDispatch.h"
#include "brix/qel/cluster/ClusterElection.h"
#include "brix/qel/cluster/ClusterKvStore.h"
#include "brix/qel/cluster/ClusterManager.h"
#include "brix/qel/cluster/ClusterPersistence.h"
#include "brix/qel/cluster/ClusterPingEngine.h"
#include "brix/qel/cluster/CompleteClusterState.h"
#include "brix/qel/cluster/ElectionUdp.h"
#include "brix/qel/cluster/HBDatastore.h"
#include "brix/qel/cluster/HbDatastoreSet.h"
#include "brix/qel/cluster/HovaOptions.h"
#include "brix/qel/cluster/IsolationCheck.h"
#include "brix/qel/transport/MsgLib.h"
#include "brix/qel/cluster/ProtectedList.h"
#include "brix/qel/transport/QelMsgs.h"
#include "brix/qel/cluster/TemporalObjectCache.h"
#include "kvx/common/KvxMutex.h"
#include "quillet/system/Writer.h"

// The generated classes of the cluster objects; declared here alone because
// the whole generated header clashes with the inventory's own types.
namespace Ostik {
class DataObject;
}
namespace Brix {
class ConfigInfoEx;
class HostList;
class KvStore;
class VirtualMachineMetadata;
class VirtualMachineMetadataUpdate;
}  // namespace Brix

namespace Brix::Notifications {
class HostStateChange;
class VmStateChange;
}

namespace Brix::Notifications {
class DumpStateChange;
}

namespace Brix::Cluster {

using Quillet::Ref;

// The qel.* settings, read once by Initialize; durations in microseconds,
// computed in 64 bits.
struct ClusterSettings {
    uint32_t tcpPort = 8182;
    int64_t hostTimeoutUs = 10'000'000;
    int64_t stateLogIntervalUs = 600'000'000;
    uint32_t masterConnectTimeoutMs = 90'000;
    uint32_t clusterPollIntervalMs = 1000;
    int64_t datastoreAcquireThresholdUs = 30'000'000;
    int64_t datastoreCheckTimeUs = 5'000'000;
    int64_t powerOffFileCreateTimeoutUs = 30'000'000;
    int64_t hbDatastoreCleanupIntervalUs = 86'400'000'000;
    uint32_t testPingSize = 0;
    uint32_t testPingsToSend = 0;
    bool useSSL = true;
    int64_t maxFileOpWaitTime = 0;
    int32_t ioThreads = 20;
    int32_t ioRetryThreads = 5;
    uint32_t fetchPersistentDataTimeoutSecs = 2;
    int64_t quorumTimeoutUs = 10'000'000;
    std::string kvStoreFileName = "kvstore";
    // Where the cluster objects' data files live; ends in "/".
    std::string configDirectory;
    ElectionSettings election;
    int64_t minPingTimerUs = 1'000'000;
    LivenessSettings liveness;
    BadIpSettings badIp;
    HBDatastore::Settings heartbeat;
    ClusterDatastore::HbCheckSettings hbCheck;
    ClusterDatastore::LockSettings lock;
    int64_t maxNotificationProcessingUs = 250'000;

    static ClusterSettings Read();
};

// The snapshot of a host list object.
HostListRef MakeClusterHostList(const Brix::HostList& list);

// The failover delay (seconds) left to suspended-to-memory VMs whose
// protected-list start time is startUs, out of delaySecs, at nowUs (UTC): all
// of it for a start in the future (the hosts' clocks disagree), none without
// a start time or once it has passed.
int32_t StmPlacementDelaySecs(const std::optional<int64_t>& startUs, int64_t nowUs,
                              int32_t delaySecs);

class ClusterManagerImpl : public ClusterManager,
                           public Quillet::ObjectImpl,
                           public ElectionOwner,
                           public HBDatastore::Owner,
                           public ClusterDatastore::HbCheckOwner,
                           private KvStoreOwner {
  public:
    // Where the cluster state goes; the inventory takes it once it exists.
    using ClusterStateSink = std::function<void(ClusterState)>;

    // Time, timers and files come from context (null: the process's).
    ClusterManagerImpl(const ClusterSettings& settings, int64_t nowUs,
                       Ref<Brix::AgentContext> context = nullptr);
    Brix::AgentContext& Context() { return *_context; }
    // The context's monotonic clock, the one every time of the manager is on.
    int64_t NowUs() override { return _context->MonotonicUs(); }
    Brix::AgentFileSystem& Files() override { return _context->Files(); }

    // Initialize's steps that need no other module: the transport's TLS
    // switch, the file-operation time-out, the listener registrations and
    // the election.
    void Initialize(HostListRef hostList);
    // Reads the four cluster objects from storage (before Initialize, which
    // hands the host list and the versions to the election). A missing or
    // unusable object starts empty; a real I/O error keeps the election
    // Uninitialized ("localStoreInaccessible").
    void LoadPersistedObjects();
    int64_t GetPersistedVersion(uint32_t type);
    // The version and fault-domain rule of the compressed kinds (1 to 3):
    // force for copies pushed by the management server, false for fetched
    // ones. An accepted object becomes current, its version is advertised
    // and it is queued for storing; false when it is refused or is not of
    // the type's class.
    bool UpdateStoredObject(uint32_t type, Ref<Ostik::DataObject> object, Ref<QELData> data,
                            bool force);
    // The election saw a peer with a newer version of a stored object: a
    // slave asks over its master connection when the master is that peer,
    // anyone else asks the peer on a connection of the fetch's own (to the
    // peer's agent port). A fetch of at least that version still pending
    // and younger than the fetch time-out is not repeated.
    void VersionChange(uint32_t type, int64_t version, const std::string& hostId,
                       const std::string& address, uint32_t port, int64_t nowUs);
    // Completion of every store.
    void StoreDone(uint32_t type, int64_t version, int result);
    // A fetch reply's copy of a kind, handed to that kind's apply handler;
    // uncompressedLength 0 says the data is not compressed.
    void ApplyFetched(uint32_t type, int64_t version, const std::string& bytes,
                      uint32_t uncompressedLength);
    Brix::WorkQueue* GetIoWorkQueue() { return _ioWorkQueue.GetPtr(); }
    Brix::WorkQueue* GetIoRetryWorkQueue() { return _ioRetryWorkQueue.GetPtr(); }
    Brix::WorkQueue* GetMembershipQueue() { return _membershipQueue.GetPtr(); }
    ClusterPersistence* GetPersistence() { return _persistence.GetPtr(); }
    void SetClusterStateSink(ClusterStateSink sink) {
        _clusterStateSink = std::move(sink);
    }
    // Where slave state changes go (host id, state, still in the host
    // list); the inventory takes them once it exists.
    using SlaveStateSink = std::function<void(const std::string&, SlaveState, bool)>;
    void SetSlaveStateSink(SlaveStateSink sink) { _slaveStateSink = std::move(sink); }
    // Opens or closes the host firewall for the election's TCP and UDP
    // ports (true on success); the inventory sets it before Start. Until
    // then the election counts the firewall as open.
    using FirewallSink = std::function<bool(bool open, uint32_t tcpPort, uint32_t udpPort)>;
    void SetFirewallSink(FirewallSink sink) { _firewallSink = std::move(sink); }
    // The host's default gateways as the host agent reports them: none
    // when it has no route configuration; throws when it cannot be asked.
    // The inventory sets it before Start.
    struct DefaultGateways {
        std::string ipv4, ipv6;  // empty when unset
    };
    using GatewaySource = std::function<std::optional<DefaultGateways>()>;
    void SetGatewaySource(GatewaySource source) { _gatewaySource = std::move(source); }
    // The host agent's connection state (2 connected, 0 lost), as the
    // inventory reports it: connected loads the kernel user library for the
    // host UUID; the election follows both.
    void HostAgentConnectionChanged(int32_t state);
    // Where accepted VM metadata goes (the whole matrix when full); and the
    // inventory's update, asked for after each stored host list.
    using VmMetadataSink =
        std::function<void(const Ref<Brix::VirtualMachineMetadata>&, bool full)>;
    void SetVmMetadataSink(VmMetadataSink sink) { _vmMetadataSink = std::move(sink); }
    void SetHostListStoredSink(std::function<void()> sink) {
        _hostListStoredSink = std::move(sink);
    }

    // The host-list rule, for pushed (fromManagementServer) and fetched
    // lists; text is the list's XML. True when the list was taken.
    bool UpdateMembershipListInt(Ref<Brix::HostList> newList, const std::string& text,
                                 bool fromManagementServer, uint64_t* storeTicket = nullptr);
    // Turns an accepted configuration into HA options and agent settings
    // and publishes it.
    void ApplyClusterConfig(const Ref<Brix::ConfigInfoEx>& config);
    // Re-reads the ping limits and the state-line interval; the slave
    // records and the isolation check take the new values on their next
    // check.
    void RefreshTimings();
    HovaOptions GetHovaOptions();
    Ref<Brix::ConfigInfoEx> GetClusterConfig();
    Ref<Brix::VirtualMachineMetadata> GetVmMetadata();
    Ref<Brix::KvStore> GetKvStore();
    // The persistence's queue and the fetches under way.
    void DumpPersistence(Quillet::Writer* writer, const std::string& prefix);
    // The "MODULE=ClusterManager" section of a state dump; a brief one
    // leaves out the locally powered-on VMs. Started managers write it for
    // every DumpStateChange.
    void DumpState(Quillet::Writer& writer, bool brief);
    // Writes the section for each dump it is handed (any reason but User is
    // brief).
    Quillet::Ref<Notifications::NotificationHandler<Notifications::DumpStateChange>>
    MakeDumpHandler();
    // The slave side of a proposal and the master side of its answer
    // (types 30 and 31, after the switch's length checks).
    void OnDatastoreLockMsg(MsgConnection* connection, MsgLib::Msg* msg);
    void OnAcquireDatastore(MsgConnection* connection, MsgLib::Msg* msg);
    void OnAcquireDatastoreReply(MsgConnection* connection, MsgLib::Msg* msg);
    // The key-value store's (ClusterKvStore.h).
    void ProcessKvStoreProposal(MsgConnection* connection, MsgLib::Msg* msg) {
        _keyValues.OnProposal(connection, msg);
    }
    void ProcessKvStoreAck(MsgConnection* connection, MsgLib::Msg* msg) {
        _keyValues.OnProposalReply(connection, msg);
    }
    static int64_t NextKvVersion(int64_t current, bool becameMaster, uint32_t& electionId) {
        return ClusterKvStore::NextVersion(current, becameMaster, electionId);
    }
    static bool KvProposalInOrder(int64_t current, int64_t proposed) {
        return ClusterKvStore::ProposalInOrder(current, proposed);
    }

    // ClusterManager
    void Start() override;
    void SetHostId(const std::string& hostId) override;
    void GetHostId(std::string& out) override;
    std::string GetFaultDomainId() override;
    HostListRef GetHostList() override;
    Ref<Brix::HostList> CopyHostList() override;
    int64_t GetHostListVersion() override;
    void GetHostIndex(std::unordered_map<std::string, ClusterHostEntry>& out) override;
    int64_t GetVmMetadataVersion() override;
    int64_t GetClusterConfigVersion() override;
    void GetHbDatastoreCounts(uint32_t& total, uint32_t& active) override;
    bool IsInTemporalCache(const std::string& path) override;
    void GetMaster(Quillet::Ref<ClusterMaster>& out) override;
    void GetSlaves(std::map<std::string, Quillet::Ref<ClusterSlave>>& out) override;
    bool LookupKvStore(const std::string& key, std::string& value) override;
    bool GetHostInfo(const std::string& hostId, ClusterHostEntry& out) override;
    void GetIsolationAddresses(std::set<std::string>& out) override;
    bool IsIsolated() override { return _isolated; }
    bool AllHostsLive() override { return _allHostsLive; }
    bool SlavePartitionedOrIsolated() override { return _slavePartitionedOrIsolated; }
    bool HasLiveSlave() override { return _hasLiveSlave; }
    void SetCandidacyAllowed(bool allowed) override;
    void ForceMaster() override;
    void SetElectionFlag(bool flag) override;
    void GetLocalZuknics(std::vector<std::string>& out) override;
    std::shared_ptr<ClusterPing> GetPingService() override { return _pingEngine; }
    void SetHostList(Ref<Brix::HostList> hostList) override;
    void SetVmMetadata(Ref<Brix::VirtualMachineMetadata> metadata,
                       bool skipUnprotectingVMs) override;
    void SetClusterConfig(Ref<Brix::ConfigInfoEx> config) override;
    bool SetKvStore(Ref<Brix::KvStore> store, const std::string& deletedKey,
                    bool isUpdate) override;
    bool SetKey(const std::string& key, const std::string& value) override;
    bool DeleteKey(const std::string& key) override;
    void WatchKey(const std::string& key, KvWatcher callback, bool watch) override;

    // ElectionOwner
    void ChangeElectionState(uint64_t electionId, ElectionState state,
                             const Quillet::Ref<Quillet::Object>& master) override;
    bool ConnectToMaster(const std::string& address, uint32_t tcpPort,
                         uint64_t electionId, const std::string& masterHostId,
                         Quillet::Ref<Quillet::Object>& master) override;
    bool IsBadIp(const std::string& address, uint32_t& reason) override;
    void MarkBadIp(const std::string& address, uint32_t reason) override;
    void ClearBadIp(const std::string& address, uint32_t reason) override;
    void ClearIsolation() override;
    // The options' isolation addresses, joined by the default gateways
    // when there are none or the options ask for them, validated (numeric,
    // at most ten) become the isolation addresses.
    void UpdateIsolationAddresses(const HovaOptions& options);
    // Replaces the isolation pinger by an idle one of the current isolation
    // addresses (none without addresses).
    void CreateIsolationPinger();

    // Every type the manager owns: a fetch's own connection carries the
    // fetch and its reply only; the rest goes to the handler of its part.
    void ReadComplete(MsgConnection* connection, MsgLib::Msg* msg);
    // The table ReadComplete dispatches on (tests).
    const ClusterDispatch& GetDispatch() const { return _dispatch; }
    void AcceptComplete(MsgLib::Acceptor* acceptor, MsgConnection* connection,
                        MsgLib::DeadConnectionCallback& dead);

    // One turn of the main loop: wait on "clusterLock" for at most the poll
    // interval unless work is pending, then a pass at the time after the wait.
    void MainLoopTurn();
    // One pass of the main loop at nowUs, without waiting.
    void MainLoopPass(int64_t nowUs);
    Notifications::CompleteClusterState BuildCompleteClusterState();
    void PublishCompleteClusterState();

    // The own host's VM power states (Part of the datastore heartbeat
    // services); paths of VMs powered on.
    struct PowerChange {
        std::string path;
        bool poweredOn;
    };
    void UpdateLocallyPoweredOnVms(const std::vector<PowerChange>& changes, bool reset);
    bool HasLocallyPoweredOnVms();
    bool GetPoweredOnSetIfChanged(uint64_t lastVersion, bool& isolated,
                                  std::set<std::string>& vms, uint64_t& version);
    // HBDatastore::Owner
    void HbCleanupDone() override { _hbSet.CleanupDone(); }
    int32_t GetQelDirectory(const std::string& datastore, std::string& out) override;
    int32_t CheckQelDirectory(const std::string& datastore, bool create,
                              std::string& out) override;
    int32_t CheckAgentDirectory(const std::string& datastore, bool create, std::string& out,
                                uint32_t draloDsType) override;
    bool IsRemoteDraloDatastore(const std::string& path) override;
    // The agent directory name expects on the datastore, stat'ed unless path
    // already names it, and made (with its parent, mode 0700) when create
    // is set; 0 or an errno value. On a ZEZ-capable host a datastore of kind
    // 3 (another cluster's storage) never gets its parent made.
    int32_t EnsureDatastoreDirectory(const std::string& datastore, const std::string& name,
                                     bool create, std::string& path, uint32_t kind);
    void ScheduleDatastoreIO(bool errorQueue, std::function<void()> item) override;
    bool GetPowerOnList(uint64_t lastVersion, bool& isolated, std::set<std::string>& vms,
                        uint64_t& version) override;

    // The type code of a datastore the inventory knows; false for one it
    // does not (not mounted here). The inventory sets it once it exists.
    using DatastoreTypeLookup = std::function<bool(const std::string&, uint32_t&)>;
    void SetDatastoreTypeLookup(DatastoreTypeLookup lookup);
    // Brings the heartbeat datastores in line with this host's entry of the
    // list and heartbeats them; from the first pass as slave or master on.
    void HeartbeatDatastores(int64_t nowUs, const HostListRef& list);
    // The stale heartbeat files of hosts no longer in list, on every datastore.
    void CleanupHBDatastores(const HostListRef& list);
    std::vector<Ref<HBDatastore>> GetHbDatastores() { return _hbSet.List(); }
    // ClusterDatastore::HbCheckOwner
    std::string LocalHostId() override;
    bool IsZezSupported() override;
    uint32_t GetDraloDsTypeOfDatastore(const std::string& path, uint32_t dsType) override;
    void SetDatastoreDraloType(const std::string& path, uint32_t kind) override;
    std::string HostName(const std::string& hostId) override;
    std::string FaultDomainId() override { return GetFaultDomainId(); }
    int64_t LivenessNowUs() override;
    void PowerOnListRead(const Ref<ClusterSlave>& slave, const PowerOnListRecord& record) override;
    // A datastore this host held was let go: the inventory's disable for
    // maintenance waits for it.
    void DatastoreUnlockedLocally(const std::string& path) override;
    void SetDatastoreReleasedSink(std::function<void(const std::string& path)> sink) {
        _datastoreReleasedSink = std::move(sink);
    }
    // Whether this host still heartbeats on the datastore.
    bool IsHeartbeatDatastore(const std::string& path) { return _hbSet.IsHeartbeating(path); }
    // Datastore changes as the inventory publishes them, this host's and
    // (on the master) its slaves': queued here, applied by the main loop
    // within the notification budget, oldest first.
    void QueueDsNotification(
        const Ref<Notifications::Notification<Notifications::DsStateChange>>& notification);
    // The inventory's VM changes, in the same queue: on the master their
    // protection attributes reach the VM's datastore, and on every host
    // where each VM is powered on is kept.
    void QueueVmNotification(
        const Ref<Notifications::Notification<Notifications::VmStateChange>>& notification);
    void ProcessDsNotifications();
    // One VM change's protection attributes, to the datastore of its
    // configuration (master).
    void UpdateVmProtection(const Notifications::VmStateChange& change);
    size_t PendingDsNotifications();
    // The datastore record of a path; null when none is known.
    Ref<ClusterDatastore> FindDatastore(const std::string& path);
    // Power-off files, on the datastore of the VM's configuration path; false
    // (the cancel: 1) when no such datastore is known.
    bool CreatePowerOffFile(const std::string& vmPath, PowerOffCallback callback) override;
    uint32_t CancelPowerOffFile(const std::string& vmPath) override;
    bool CheckPowerOffFile(const std::string& vmPath, PowerOffCallback callback) override;
    bool RemovePowerOffFile(const std::string& vmPath) override;
    bool CheckDatastoreLock(const std::string& path, LockCallback callback) override;
    bool CheckIfPowerOffFileExists(const std::string& vmPath, PowerOffFileCheck callback) override;
    Ref<ClusterDatastore> DatastoreOfVm(const std::string& vmPath, const char* missing);
    // Every datastore check interval: the lock work of each datastore; on
    // the master also what its protection changes tell the inventory. Every
    // pass first reports the lock changes since the last.
    void CheckDatastores(int64_t nowUs, bool isMaster);

    // ---- protection: the management server's protected VMs per datastore,
    // and what the datastores' locks and lists tell the inventory.
    using ProtectSet = Ref<ClusterDatastore::QvpProtectList>;
    // The VM-metadata protection update: changes maps VM paths to protect.
    void UpdateVmProtectionList(const std::map<std::string, bool>& changes, uint64_t version,
                                bool fullUpdate, bool skipUnprotectingVMs);
    // The change set kept for a datastore without a record.
    void UpdateProtectVmMap(const std::string& path, const ProtectSet& changes);
    ProtectSet GetProtectedVmMapEntry(const std::string& path);
    // Where the inventory takes the protection results; set by the
    // inventory before Start.
    struct ProtectionSink {
        std::function<void(const std::map<std::string, int32_t>&)> lockStates;
        std::function<void(const std::string& datastore,
                           const std::vector<ClusterDatastore::ProtectedVm>& vms)>
            protectedVms;
        std::function<void(const std::set<std::string>&, bool desired)> desireProtected;
        std::function<void(const std::set<std::string>&)> setProtected;
        std::function<void(const std::set<std::string>&)> setUnprotected;
        std::function<bool(const std::string& vmPath, ClusterDatastore::VmAttributes&)>
            attributes;
        // The host's VM metadata of a distributed-storage datastore.
        std::function<int(const std::string& datastore, std::vector<ClusterDatastore::MetadataEntry>&,
                          std::string& error)>
            retrieveMetadata;
        std::function<int(const std::string& datastore,
                          const std::vector<ClusterDatastore::MetadataInput>&,
                          std::vector<ClusterDatastore::MetadataEntry>&, std::string& error)>
            updateMetadata;
        // Whether this host can mount other clusters' distributed storage;
        // a datastore's distributed-storage kind, and one learnt.
        std::function<bool()> isZezSupported;
        std::function<uint32_t(const std::string& path, uint32_t dsType)> draloDsTypeOf;
        std::function<void(const std::string& path, uint32_t kind)> setDraloDsType;
    };
    void SetProtectionSink(ProtectionSink sink);
    // Lock outcomes queued by the datastores, reported on the main loop.
    void ProcessLockStateChanges();
    // A datastore locked by this master: its suspended-to-memory VMs are
    // placed with what is left of their failover delay.
    void PlaceStmVms(ClusterDatastore& datastore);
    // ClusterDatastore::HbCheckOwner
    void DatastoreLockState(const std::string& path, uint32_t state,
                            const std::set<std::string>& setA,
                            const std::set<std::string>& setB) override;
    bool IsLockReleasePending(const std::string& path) override;
    bool GetVmAttributes(const std::string& vmPath, ClusterDatastore::VmAttributes& out) override;
    // Also 1 for no VMs, 0 for a datastore it does not know.
    uint32_t VerifyProtection(const std::set<std::string>& vms, const std::string& datastore,
                              const std::optional<int64_t>& stmStartTimeUSecs,
                              const std::optional<std::string>& stmVMFailoverPreferredHostId) override;
    int RetrieveAllMetadata(const std::string& datastore,
                            std::vector<ClusterDatastore::MetadataEntry>& out,
                            std::string& error) override;
    int UpdateMetadata(const std::string& datastore,
                       const std::vector<ClusterDatastore::MetadataInput>& inputs,
                       std::vector<ClusterDatastore::MetadataEntry>& results,
                       std::string& error) override;
    // Host changes reach the distributed-storage datastores, which read
    // their protections again when a host's state or the storage's
    // membership moves.
    void HandleHostChanges(const Ref<Notifications::Notification<Notifications::HostStateChange>>& n);
    // A partitioned slave's power-on list as a datastore read it, with the
    // slave record it was read for (null when read through a slave).
    struct SlavePowerOnListChange : PowerOnListRecord {
        Ref<ClusterSlave> slave;
    };
    // Queued for the master's next pass; a later list of the host replaces
    // one not yet taken.
    void QueueSlavePowerOnListChange(const SlavePowerOnListChange& change);
    // The power-on lists of partitioned slaves read since the last call.
    std::vector<SlavePowerOnListChange> TakePartitionedPowerOnLists();
    // Master pass: each list read of a slave that is still the Partitioned
    // record of its host goes to the partitioned-host sink.
    void ProcessSlavePowerOnListChanges();
    using PartitionedHostSink = std::function<void(const PartitionedHostStateChange&)>;
    // Set at start-up, before the loop runs.
    void SetPartitionedHostSink(PartitionedHostSink sink) {
        _partitionedHostSink = std::move(sink);
    }

    // The election and the loops (tests).
    ElectionUdp* GetElectionUdp() { return _electionUdp.get(); }
    ClusterElection* GetElection() {
        return _electionUdp ? _electionUdp->GetElection() : _election.GetPtr();
    }
    // Where the election's datagrams go and how the master is reached, for
    // agents that share a process and a network of their own (tests); set
    // before Initialize. Without a platform the election runs on UDP
    // sockets (ElectionUdp), without a connector the master is reached
    // through MsgLib::Connect.
    void SetElectionPlatform(ElectionPlatform* platform) { _electionPlatform = platform; }
    using Connector = std::function<void(
        const std::string& hostId, const std::string& thumbprint, const std::string& address,
        uint32_t tcpPort, uint32_t timeoutMs, const MsgLib::DeadConnectionCallback& dead,
        Quillet::Ref<MsgConnection>& out)>;
    void SetConnector(Connector connector) { _connector = std::move(connector); }
    ElectionState GetCurState();
    uint32_t GetListeningPort();
    void Stop();

  private:
    struct ElectionChange {
        uint64_t electionId;
        ElectionState state;
        Quillet::Ref<ClusterMaster> master;
    };

    ~ClusterManagerImpl() override;

    void ListenForMessages();
    bool LoadHostList(const std::string& fileName, int& ioError);
    template <class T>
    bool UpdatePersistentObject(const std::string& name, uint32_t type, Ref<T> object,
                                Ref<QELData> data, bool force, Ref<T>& current,
                                Ref<QELData>& currentData, uint64_t* storeTicket = nullptr);
    // A pushed object's store, waited for: a failure reaches the caller as
    // a fault. A push of the held version whose last store failed stores
    // the held copy again (name and data), so that a retry is told the truth.
    void AwaitPushedStore(uint32_t type, int64_t version, uint64_t ticket, const std::string& name,
                          Ref<QELData> heldData);
    template <class T>
    bool LoadPersistentObject(const std::string& fileName, uint32_t type, int& ioError,
                              Ref<T>& object, Ref<QELData>& data);
    void MainLoop();
    // Steps of one pass.
    void PollClusterState(std::vector<Quillet::Ref<ClusterSlave>>& dropped);
    // Caller holds "clusterLock".
    void ShutdownDatastoresLocked();
    void ReportClusterState();
    void MasterPass(int64_t nowUs, const HostListRef& list);
    // Steps of the master's pass.
    void RemoveDeletedHosts(const HostListRef& list, const HostListRef& previous);
    // A slave record gone from the table mounts nothing any more: no
    // datastore may proxy through it, and one only it mounted goes.
    void RemoveSlaveFromDatastores(const Ref<ClusterSlave>& slave);
    size_t CheckSlaves(int64_t nowUs, const HostListRef& list);
    void ProcessNewSlaves(int64_t nowUs, const HostListRef& list);
    void AddNotPresentSlaves(int64_t nowUs, const HostListRef& list);
    void UpdateSlaveMacs(const HostListRef& list);
    void AddSlaveLocked(const Ref<ClusterSlave>& slave, int64_t nowUs);
    void ReportSlaveStateChanges();
    void CheckIsolation(size_t reachable, int64_t nowUs);
    void PublishIsolation(std::optional<bool> change);
    // The hello's UUID when a MAC can be had of it.
    static bool HelloUuid(const SlaveHello& hello, HostUuid& uuid);
    Ref<ClusterSlave> MakeSlave(const std::string& hostId, Ref<MsgConnection> connection,
                                uint64_t electionId, int64_t joinTimeUs);
    void QueueSlaveStateChange(ClusterSlave* slave, SlaveState state, bool present);
    void SlavePingReplied(const std::string& hostId);
    static std::shared_ptr<ClusterPing> PingEngine(int64_t minTimerUs,
                                                   const std::vector<std::string>& nics);
    Ref<ClusterSlave> RegisteredSlave(MsgConnection* connection);
    void LogClusterState(int64_t nowUs, const HostListRef& list);
    void CloseOnWorkItem(Quillet::Ref<MsgConnection> connection);
    void RaisePoweredOnSetVersionLocked();
    // Starting and stopping the watch of slaves' datastore heartbeats, and
    // the reads of the watched datastores.
    // The record of a path, made when there is none ("clusterLock" held).
    bool AdmitDatastoreAddition(const Notifications::DsStateChange& change);
    Ref<ClusterDatastore> DatastoreLocked(const std::string& path, uint32_t dsType,
                                          bool& created, uint32_t draloDsType = 0);
    bool QueueHbWatch(ClusterSlave* slave, bool start);
    void ProcessHbWatchChanges(int64_t nowUs);
    void CheckSlaveHeartbeats(int64_t nowUs);
    void ProcessDsChanges(const Notifications::Notification<Notifications::DsStateChange>& n);
    // An admitted addition: the record made or found, stamped with the
    // generation, and the mount host entered.
    void AddDatastore(const Notifications::DsStateChange& change);
    void ProcessDatastoreRemoval(const Notifications::DsStateChange& change,
                                 const std::string& localHostId);
    // Caller holds "clusterLock".
    void RemoveDatastoreIfUnusedLocked(const Ref<ClusterDatastore>& datastore);
    void RemoveDatastore(const Ref<ClusterDatastore>& datastore);
    void DisableHBDatastore(ClusterDatastore& datastore);
    void ProcessVmChanges(const Notifications::Notification<Notifications::VmStateChange>& n);
    // The datastore a registered slave's message names; null (logged) for a
    // stranger or an unknown path.
    Ref<ClusterDatastore> SlavesDatastore(MsgConnection* connection, const std::string& path,
                                          int32_t level, const char* missing);
    void OnProtectionChange(MsgConnection* connection, MsgLib::Msg* msg);
    void OnProtectionChangeReply(MsgConnection* connection, MsgLib::Msg* msg);
    void OnReadHeartbeat(MsgConnection* connection, MsgLib::Msg* msg);
    void OnReadHeartbeatReply(MsgConnection* connection, MsgLib::Msg* msg);

    // Each part's message types, added to the table at construction.
    void AddMembershipHandlers();
    void AddDatastoreHandlers();
    void AddStoreHandlers();
    // Filled at construction, read-only afterwards.
    ClusterDispatch _dispatch;

    // The message handlers.
    void OnHello(MsgConnection* connection, MsgLib::Msg* msg);
    void OnConfirm(MsgConnection* connection);
    void OnMasterHeartbeat(MsgConnection* connection);
    void OnHeartbeatReply(MsgConnection* connection);
    void OnPing(MsgConnection* connection, MsgLib::Msg* msg);
    void OnPingReply(MsgConnection* connection, MsgLib::Msg* msg);
    void OnTimestamp(MsgConnection* connection, MsgLib::Msg* msg);
    // Fetches of the stored objects, answered for and accepted from members
    // only: a slave of this master, the master, and (requests) a peer whose
    // certificate belongs to a host of the host list or (replies) the own
    // connection of a pending fetch. Without TLS a peer that is neither
    // master nor slave is no member. The check passed and the connection
    // is a member's; logs and, as the check or closeStranger (set for
    // requests) says, closes otherwise.
    bool FromMember(const MsgCheck& check, MsgConnection* connection, bool closeStranger);
    bool PeerInHostList(MsgConnection* connection);
    void OnFetch(MsgConnection* connection, MsgLib::Msg* msg);
    void OnFetchReply(MsgConnection* connection, MsgLib::Msg* msg);
    // The provide handlers: the host list's, and that of the other kinds.
    void FetchHostList(int64_t requested, int64_t& held, Ref<QELData>& data);
    void FetchStoredObject(uint32_t type, int64_t requested, int64_t& held, Ref<QELData>& data);
    // The apply handler of each kind.
    void NewHostList(const std::string& bytes);
    void NewClusterConfig(int64_t version, const std::string& bytes, uint32_t uncompressedLength);
    void NewVmMetadata(int64_t version, const std::string& bytes, uint32_t uncompressedLength);
    void NewKvStore(int64_t version, const std::string& bytes, uint32_t uncompressedLength);
    struct FetchedTexts;
    Ref<Ostik::DataObject> ReadFetched(const std::string& bytes, uint32_t uncompressedLength,
                                       const FetchedTexts& texts, Ref<QELData>& data);
    bool IsMasterConnection(MsgConnection* connection);
    bool PeerMatchesHost(MsgConnection* connection, const ClusterHostEntry& host);
    bool VerifyPeer(MsgConnection* connection);

    // KvStoreOwner
    const char* KvWriteRefusalLocked() override;
    bool IsOwnMasterLocked(MsgConnection* connection) override;
    Ref<Brix::KvStore> HeldKvStoreLocked() override;
    bool TakeBecameMaster() override;
    std::vector<Ref<ClusterSlave>> ProposalSlaves() override;
    bool IsRegisteredSlave(MsgConnection* connection) override {
        return RegisteredSlave(connection) != nullptr;
    }
    bool StoreKvStore(const Ref<Brix::KvStore>& store, const Ref<QELData>& data) override;
    void PublishVmMetadata(const Ref<Brix::VirtualMachineMetadata>& metadata, bool full);
    // An incremental update over the held metadata; throws InvalidArgument
    // when no full metadata is held.
    static void MergeVmMetadataUpdate(const Brix::VirtualMachineMetadata& current,
                                      const Brix::VirtualMachineMetadataUpdate& update,
                                      Brix::VirtualMachineMetadata& merged);
    // Start's step: the objects read from storage take effect.
    void ApplyLoadedObjects();

    const Ref<Brix::AgentContext> _context;
    const ClusterSettings _settings;
    ClusterStateSink _clusterStateSink;
    SlaveStateSink _slaveStateSink;
    FirewallSink _firewallSink;
    GatewaySource _gatewaySource;
    VmMetadataSink _vmMetadataSink;
    std::function<void()> _hostListStoredSink;

    Quillet::Ref<KvxMutex> _changeListLock, _hostlistLock, _listenLock, _badIpLock,
        _clusterLock;
    // Its own "kvStoreLock" and "kvQuorumStoreLock"; lent "clusterLock".
    ClusterKvStore _keyValues;

    // "clusterLock"
    uint64_t _electionId = 0;
    ElectionState _curState = ElectionState::Uninitialized;
    Quillet::Ref<ClusterMaster> _master;
    // The connection ConnectToMaster made last: the master admits a slave
    // and confirms it at once, often before the main loop has taken the
    // connection as _master's.
    Quillet::Ref<MsgConnection> _connectingMaster;
    std::list<Quillet::Ref<ClusterSlave>> _newSlaves;
    std::map<std::string, Quillet::Ref<ClusterSlave>> _slaves;
    std::deque<ElectionChange> _pendingElectionChanges;
    HovaOptions _hovaOptions;
    std::set<std::string> _isolationAddresses;
    bool _hostAgentConnected = false;
    // Every datastore record; the master also keeps those on which it
    // watches slaves' heartbeats.
    std::map<std::string, Ref<ClusterDatastore>> _datastores, _remoteDatastores;
    // Protection of datastores that have no record (yet, or any more).
    std::map<std::string, ProtectSet> _protectedVmMap;
    uint64_t _slaveSequence = 0;
    std::set<std::string> _locallyPoweredOnVms;
    uint64_t _poweredOnSetVersion, _writtenPoweredOnSetVersion;
    bool _lastIsolated = false;
    bool _addedAllHosts = false;
    // slave clock minus master clock, microseconds
    int64_t _slaveMasterTimeDiff = 0;
    IsolationCheck _isolation;
    Ref<Brix::ConfigInfoEx> _clusterConfig;
    Ref<QELData> _clusterConfigData;
    Ref<Brix::VirtualMachineMetadata> _vmMetadata;
    Ref<QELData> _vmMetadataData;
    Ref<Brix::KvStore> _kvStore;
    Ref<QELData> _kvStoreData;
    std::unique_ptr<IsolationPinger> _isolationPinger;

    // "changeListLock"
    struct SlaveStateChange {
        Ref<ClusterSlave> slave;
        SlaveState state;
        bool present;
    };
    std::vector<SlaveStateChange> _pendingSlaveStateChanges;
    std::vector<std::pair<Ref<ClusterSlave>, bool>> _pendingHbWatch;
    // Exactly one of the two is set.
    struct DsVmNotification {
        Ref<Notifications::Notification<Notifications::DsStateChange>> ds;
        Ref<Notifications::Notification<Notifications::VmStateChange>> vm;
    };
    std::deque<DsVmNotification> _pendingDsNotifications;
    // Raised by every full datastore list; the main loop's own.
    uint64_t _datastoreGeneration = 0;
    // At most one, the last read, per host.
    std::vector<SlavePowerOnListChange> _pendingPowerOnListChanges;
    PartitionedHostSink _partitionedHostSink;
    struct LockStateChange {
        uint32_t state = 0;
        std::set<std::string> setA, setB;
    };
    std::map<std::string, LockStateChange> _pendingDatastoreChanges;
    ProtectionSink _protectionSink;  // set before the loop starts

    // "badIPLock"
    BadIpList _badIps;

    // "hostlistLock"
    std::string _hostId;
    HostListRef _hostList;
    // The host list's XML text as fetch replies carry it.
    Ref<QELData> _hostListData;
    // The object the snapshot was made of (null before one is held).
    Ref<Brix::HostList> _hostListObject;

    // "listenLock"
    Quillet::Ref<MsgLib::Acceptor> _acceptor;
    uint32_t _listeningPort = 0;

    // The main loop's own.
    std::optional<ElectionState> _lastTransition;
    std::optional<ElectionState> _reportedState;
    HostListRef _previousHostList;
    bool _wasMaster = false, _wasSlave = false;
    std::function<void(const std::string&)> _datastoreReleasedSink;  // set at start-up
    int64_t _masterSince = 0, _membershipCheckFrom = 0;
    int64_t _lastStateLogTime;
    std::atomic<int64_t> _stateLogIntervalUs;  // re-read by RefreshTimings
    // Empty until the first pass, which is due at once however recently the
    // host booted.
    std::optional<int64_t> _lastDatastoreCheck;

    // Heartbeat datastores (their own lock); the lookup is set before the
    // loop starts.
    HbDatastoreSet _hbSet;
    DatastoreTypeLookup _datastoreTypeLookup;

    Ref<ClusterPersistence> _persistence;
    // "ClusterPersistenceLock" is the persistence's own; these are the
    // manager's fetches sent to the master, under "clusterLock".
    struct PendingFetch {
        int64_t version = 0;
        int64_t startUs = 0;
        std::string address;
        Ref<MsgConnection> connection;  // the fetch's own; empty over the master's
    };
    // Counts the fetch's address unreachable and closes its own
    // connection; called without "clusterLock" on a fetch taken out of its
    // slot.
    void AbortFetch(const PendingFetch& fetch);
    void FetchConnected(uint32_t type, int64_t version, MsgConnection* connection, bool ok);
    void FetchConnectionClosed(uint32_t type, MsgConnection* connection);
    // Whether the connection is the own connection of a pending fetch.
    bool IsFetchConnection(MsgConnection* connection);
    PendingFetch _pendingFetch[ClusterPersistence::kNumTypes];
    bool _localStoreFailedAtLoad = false;  // set and read before the election starts

    std::unique_ptr<ElectionUdp> _electionUdp;
    // Instead of the UDP election (set before Initialize).
    ElectionPlatform* _electionPlatform = nullptr;
    Ref<ClusterElection> _election;
    Connector _connector;
    std::shared_ptr<ClusterPing> _pingEngine;
    Quillet::Ref<Brix::WorkQueue> _ioWorkQueue, _ioRetryWorkQueue, _membershipQueue;
    // Datastores this host locked within qel.datastoreAcquireThreshold.
    const Ref<TemporalObjectCache<std::string>> _temporalCache;

    std::atomic<bool> _receivedMasterConfirm{false};
    std::atomic<bool> _isolated{false};
    std::atomic<bool> _allHostsLive{false};
    std::atomic<bool> _slavePartitionedOrIsolated{false};
    std::atomic<bool> _hasLiveSlave{false};
    std::atomic<bool> _stop{false};
    std::atomic<bool> _loopRunning{false};
};

}  // namespace Brix::Cluster
