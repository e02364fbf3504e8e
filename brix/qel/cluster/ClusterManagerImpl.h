#pragma once
// The cluster manager's implementation: the ClusterManager facade over three
// parts, each registering the message types it handles with one dispatch
// table: the membership (ClusterMembership.h: the election bridge, slaves,
// main loop; types 0 to 4, 15, 16), the datastore coordination
// (DatastoreCoordination.h: types 18 to 25) and the store: the stored
// cluster objects (ClusterObjectStore.h: types 5 and 6) with the key-value
// store's key-level writes beside them (ClusterKvStore.h: types 30 and 31).
// The parts reach each other through their owner interfaces, which this
// class implements, or are handed the part they drive.
//
// Locks: "clusterLock" (also the main loop's condition) and
// "changeListLock" are made here and lent to the parts, which keep their
// records under them; "hostlistLock" is the store's, "listenLock" the
// process network's, "badIPLock" the membership's, "kvStoreLock" and
// "kvQuorumStoreLock" the key-value store's. Nesting order: "clusterLock"
// before "hostlistLock"; "hostlistLock" before "listenLock"; "clusterLock"
// before a datastore's "datastoreLock". Nothing is called out under a
// lock: connections are closed, messages sent and notifications published
// after it is released.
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
#include "brix/qel/cluster/ClusterChanges.h"
#include "brix/qel/cluster/ClusterDispatch.h"
#include "brix/qel/cluster/ClusterManager.h"
#include "brix/qel/cluster/CompleteClusterState.h"
#include "brix/qel/cluster/HovaOptions.h"
#include "brix/qel/cluster/ProcessNetwork.h"
#include "brix/qel/cluster/datastores/DatastoreCoordination.h"
#include "brix/qel/cluster/datastores/HBDatastore.h"
#include "brix/qel/cluster/datastores/HbDatastoreSet.h"
#include "brix/qel/cluster/datastores/TemporalObjectCache.h"
#include "brix/qel/cluster/election/BadIpList.h"
#include "brix/qel/cluster/election/ClusterElection.h"
#include "brix/qel/cluster/election/ElectionUdp.h"
#include "brix/qel/cluster/membership/ClusterMembership.h"
#include "brix/qel/cluster/membership/ClusterPingEngine.h"
#include "brix/qel/cluster/membership/IsolationCheck.h"
#include "brix/qel/cluster/protection/ProtectedList.h"
#include "brix/qel/cluster/store/ClusterKvStore.h"
#include "brix/qel/cluster/store/ClusterObjectStore.h"
#include "brix/qel/cluster/store/ClusterPersistence.h"
#include "brix/qel/common/BrixUtil.h"
#include "brix/qel/events/Notifications.h"
#include "brix/qel/transport/MsgLib.h"
#include "brix/qel/transport/QelMsgs.h"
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

    // The agent's settings as they are now.
    static ClusterSettings Read(Brix::AgentSettings& from);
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
                           private MembershipOwner,
                           private DatastoreCoordinationOwner,
                           private KvStoreOwner {
  public:
    using ClusterStateSink = ClusterMembership::ClusterStateSink;
    using SlaveStateSink = ClusterMembership::SlaveStateSink;
    using FirewallSink = ClusterMembership::FirewallSink;
    using DefaultGateways = ClusterMembership::DefaultGateways;
    using GatewaySource = ClusterMembership::GatewaySource;

    // Time, timers and files come from context (null: the process's).
    ClusterManagerImpl(const ClusterSettings& settings, int64_t nowUs,
                       Ref<Brix::AgentContext> context = nullptr);
    // The context's monotonic clock, the one every time of the manager is on.
    int64_t NowUs() { return _context->MonotonicUs(); }
    // The agent's context, through which it reaches its peers.
    Brix::AgentContext& Context() { return *_context; }

    // Initialize's steps that need no other module: the transport's TLS
    // switch, the file-operation time-out, the listener registrations and
    // the election.
    void Initialize(HostListRef hostList);
    // The stored objects (ClusterObjectStore.h).
    ClusterObjectStore& Store() { return _store; }
    void LoadPersistedObjects() { _store.LoadPersistedObjects(); }
    int64_t GetPersistedVersion(uint32_t type) override { return _store.GetPersistedVersion(type); }
    std::string GetHostListText() override { return _store.GetHostListText(); }
    Brix::WorkQueue* GetIoWorkQueue() { return _ioWorkQueue.GetPtr(); }
    Brix::WorkQueue* GetIoRetryWorkQueue() { return _ioRetryWorkQueue.GetPtr(); }
    Brix::WorkQueue* GetMembershipQueue() { return _membershipQueue.GetPtr(); }
    ClusterPersistence* GetPersistence() { return _store.GetPersistence(); }
    // The membership's sinks (ClusterMembership.h).
    void SetClusterStateSink(ClusterStateSink sink) {
        _membership.SetClusterStateSink(std::move(sink));
    }
    void SetSlaveStateSink(SlaveStateSink sink) { _membership.SetSlaveStateSink(std::move(sink)); }
    const SlaveStateSink& GetSlaveStateSink() const { return _membership.GetSlaveStateSink(); }
    void SetFirewallSink(FirewallSink sink) { _membership.SetFirewallSink(std::move(sink)); }
    void SetGatewaySource(GatewaySource source) { _membership.SetGatewaySource(std::move(source)); }
    // The host agent's connection state (2 connected, 0 lost), as the
    // inventory reports it: connected loads the kernel user library for the
    // host UUID and queues the push of every thumbprint; the election
    // follows both.
    void HostAgentConnectionChanged(int32_t state);
    using VmMetadataSink = ClusterObjectStore::VmMetadataSink;
    void SetVmMetadataSink(VmMetadataSink sink) { _store.SetVmMetadataSink(std::move(sink)); }
    void SetHostListStoredSink(std::function<void()> sink) {
        _store.SetHostListStoredSink(std::move(sink));
    }
    // The host agent is told the thumbprints of the hosts it is to trust
    // after each host-list change and each (re)connection.
    using ThumbprintSink = ClusterObjectStore::ThumbprintSink;
    void SetThumbprintSink(ThumbprintSink sink) { _store.SetThumbprintSink(std::move(sink)); }
    void PushSslThumbprints(const ClusterHostList& newList, const ClusterHostList* oldList) {
        _store.PushSslThumbprints(newList, oldList);
    }
    // Re-reads the ping limits and the state-line interval; the slave
    // records and the isolation check take the new values on their next
    // check.
    void RefreshTimings() { _membership.RefreshTimings(); }
    HovaOptions GetHovaOptions() { return _store.GetHovaOptions(); }
    Ref<Brix::ConfigInfoEx> GetClusterConfig();
    Ref<Brix::VirtualMachineMetadata> GetVmMetadata();
    Ref<Brix::KvStore> GetKvStore();
    // The "MODULE=ClusterManager" section of a state dump; a brief one
    // leaves out the locally powered-on VMs. Started managers write it for
    // every DumpStateChange.
    void DumpState(Quillet::Writer& writer, bool brief);
    // Writes the section for each dump it is handed (any reason but User is
    // brief).
    Quillet::Ref<Notifications::NotificationHandler<Notifications::DumpStateChange>>
    MakeDumpHandler();
    // The slave side of a proposal and the master side of its answer
    // (types 30 and 31, after the switch's length checks): the key-value
    // store's (ClusterKvStore.h).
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
    void SetHostId(const std::string& hostId) override { _store.SetHostId(hostId); }
    void GetHostId(std::string& out) override { _store.GetHostId(out); }
    std::string GetFaultDomainId() override { return _store.GetFaultDomainId(); }
    HostListRef GetHostList() override { return _store.GetHostList(); }
    Ref<Brix::HostList> CopyHostList() override;
    int64_t GetHostListVersion() override { return _store.GetHostListVersion(); }
    void GetHostIndex(std::unordered_map<std::string, ClusterHostEntry>& out) override {
        _store.GetHostIndex(out);
    }
    int64_t GetVmMetadataVersion() override { return _store.GetVmMetadataVersion(); }
    int64_t GetClusterConfigVersion() override { return _store.GetClusterConfigVersion(); }
    void GetHbDatastoreCounts(uint32_t& total, uint32_t& active) override {
        _coordination.GetHbDatastoreCounts(total, active);
    }
    bool IsInTemporalCache(const std::string& path) override {
        return _coordination.IsInTemporalCache(path);
    }
    void GetMaster(Quillet::Ref<ClusterMaster>& out) override { _membership.GetMaster(out); }
    bool IsFromMaster(MsgConnection* connection) override {
        return _membership.IsFromMaster(connection);
    }
    void GetSlaves(std::map<std::string, Quillet::Ref<ClusterSlave>>& out) override {
        _membership.GetSlaves(out);
    }
    std::string GetSlaveHostId(MsgConnection* connection) override {
        return _membership.GetSlaveHostId(connection);
    }
    bool PostSlaveRecord(MsgConnection* connection,
                         const ClusterSlave::RecordPost& post) override {
        return _membership.PostSlaveRecord(connection, post);
    }
    bool LookupKvStore(const std::string& key, std::string& value) override;
    bool GetHostInfo(const std::string& hostId, ClusterHostEntry& out) override {
        return _store.GetHostInfo(hostId, out);
    }
    void GetIsolationAddresses(std::set<std::string>& out) override {
        _membership.GetIsolationAddresses(out);
    }
    bool IsIsolated() override { return _membership.IsIsolated(); }
    bool AllHostsLive() override { return _membership.AllHostsLive(); }
    bool SlavePartitionedOrIsolated() override { return _membership.SlavePartitionedOrIsolated(); }
    int64_t NotRunUsSince(int64_t sinceUs, int64_t nowUs) override {
        return _membership.NotRunUsSince(sinceUs, nowUs);
    }
    int64_t LastPassUs() override { return _membership.LastPassUs(); }
    int64_t HostTimeoutUs() override { return _settings.hostTimeoutUs; }
    bool HasLiveSlave() override { return _membership.HasLiveSlave(); }
    void SetCandidacyAllowed(bool allowed) override { _membership.SetCandidacyAllowed(allowed); }
    void ForceMaster() override { _membership.ForceMaster(); }
    void SetElectionFlag(bool flag) override { _membership.SetElectionFlag(flag); }
    void GetLocalZuknics(std::vector<std::string>& out) override { _store.GetLocalZuknics(out); }
    std::shared_ptr<Brix::AgentPings> GetPingService() override {
        return _membership.GetPingService();
    }
    bool SetHostList(Ref<Brix::HostList> hostList,
                     const std::optional<std::string>& hostId = std::nullopt) override;
    void SetVmMetadata(Ref<Brix::VirtualMachineMetadata> metadata,
                       bool skipUnprotectingVMs) override;
    void SetClusterConfig(Ref<Brix::ConfigInfoEx> config) override;
    bool SetKvStore(Ref<Brix::KvStore> store, const std::string& deletedKey,
                    bool isUpdate) override;
    bool SetKey(const std::string& key, const std::string& value) override {
        return _keyValues.SetKey(key, value);
    }
    bool DeleteKey(const std::string& key) override { return _keyValues.DeleteKey(key); }
    void WatchKey(const std::string& key, KvWatcher callback, bool watch) override {
        _keyValues.WatchKey(key, std::move(callback), watch);
    }

    // The membership (ClusterMembership.h).
    ClusterMembership& Membership() { return _membership; }

    // Every type the manager owns: a fetch's own connection carries the
    // fetch and its reply only; the rest goes to the handler of its part.
    void ReadComplete(MsgConnection* connection, MsgLib::Msg* msg);
    // The table ReadComplete dispatches on (tests).
    const ClusterDispatch& GetDispatch() const { return _dispatch; }

    // The datastore coordination (DatastoreCoordination.h).
    DatastoreCoordination& Datastores() { return _coordination; }
    using PowerChange = DatastoreCoordination::PowerChange;
    using ProtectionSink = DatastoreCoordination::ProtectionSink;
    using DatastoreTypeLookup = DatastoreCoordination::DatastoreTypeLookup;
    using PartitionedHostSink = DatastoreCoordination::PartitionedHostSink;
    using SlavePowerOnListChange = DatastoreCoordination::SlavePowerOnListChange;
    using ProtectSet = DatastoreCoordination::ProtectSet;
    // The power-off files, the datastore locks and the heartbeat datastores
    // of ClusterManager, the coordination's.
    bool CreatePowerOffFile(const std::string& vmPath,
                            PowerOffCallback callback) override {
        return _coordination.CreatePowerOffFile(vmPath, std::move(callback));
    }
    uint32_t CancelPowerOffFile(const std::string& vmPath) override {
        return _coordination.CancelPowerOffFile(vmPath);
    }
    bool CheckPowerOffFile(const std::string& vmPath,
                           PowerOffCallback callback) override {
        return _coordination.CheckPowerOffFile(vmPath, std::move(callback));
    }
    bool RemovePowerOffFile(const std::string& vmPath) override {
        return _coordination.RemovePowerOffFile(vmPath);
    }
    bool RemoveLeftPowerOffFile(const std::string& vmPath) override {
        return _coordination.RemoveLeftPowerOffFile(vmPath);
    }
    bool CheckDatastoreLock(const std::string& path, LockCallback callback) override {
        return _coordination.CheckDatastoreLock(path, std::move(callback));
    }
    bool CheckIfPowerOffFileExists(const std::string& vmPath,
                                   PowerOffFileCheck callback) override {
        return _coordination.CheckIfPowerOffFileExists(vmPath, std::move(callback));
    }
    uint32_t VerifyProtection(
        const std::set<std::string>& vms, const std::string& datastore,
        const std::optional<int64_t>& stmStartTimeUSecs,
        const std::optional<std::string>& stmVMFailoverPreferredHostId) override {
        return _coordination.VerifyProtection(vms, datastore, stmStartTimeUSecs,
                                              stmVMFailoverPreferredHostId);
    }

    // The election and the network (tests).
    ClusterElection* GetElection() { return _membership.GetElection(); }
    ClusterNetwork& Network() { return _network; }
    ElectionState GetCurState() override { return _membership.GetCurState(); }
    void Stop() { _membership.Stop(); }

  private:
    ~ClusterManagerImpl() override;

    // Filled at construction, read-only afterwards.
    ClusterDispatch _dispatch;

    // MembershipOwner: the host list's and the stored objects' (above).

    // DatastoreCoordinationOwner
    bool IsMasterConnection(MsgConnection* connection) override {
        return _membership.IsMasterConnection(connection);
    }
    Ref<ClusterSlave> RegisteredSlave(MsgConnection* connection) override {
        return _membership.RegisteredSlave(connection);
    }
    Ref<ClusterSlave> SlaveLocked(const std::string& hostId) override {
        return _membership.SlaveLocked(hostId);
    }
    Quillet::Ref<Quillet::Object> KeepAlive() override {
        return Quillet::Ref<Quillet::Object>(this);
    }

    // KvStoreOwner
    const char* KvWriteRefusalLocked() override { return _membership.KvWriteRefusalLocked(); }
    bool IsOwnMasterLocked(MsgConnection* connection) override {
        return _membership.IsOwnMasterLocked(connection);
    }
    bool TakeBecameMaster() override { return _membership.TakeBecameMaster(); }
    std::vector<Ref<ClusterSlave>> ProposalSlaves() override {
        return _membership.ProposalSlaves();
    }
    bool IsRegisteredSlave(MsgConnection* connection) override {
        return _membership.RegisteredSlave(connection) != nullptr;
    }

    const Ref<Brix::AgentContext> _context;
    // This agent's, installed in its peers: held, so that another agent's
    // Initialize in the same process does not free it.
    Ref<TarvoUtils> _tarvo;
    const ClusterSettings _settings;
    Quillet::Ref<KvxMutex> _changeListLock, _clusterLock;
    // Its own "kvStoreLock" and "kvQuorumStoreLock"; lent "clusterLock" and
    // handed the store below, which it calls only once both are made.
    ClusterKvStore _keyValues;
    Quillet::Ref<Brix::WorkQueue> _ioWorkQueue, _ioRetryWorkQueue, _membershipQueue;
    // The context's network, or the process's when it carries none.
    const std::unique_ptr<ProcessNetwork> _processNetwork;
    ClusterNetwork& _network;

    // Made last: they take the locks and the queues above, and are lent
    // "clusterLock" (and the last two "changeListLock"). The membership
    // drives the coordination's steps from its main loop.
    ClusterObjectStore _store;
    DatastoreCoordination _coordination;
    ClusterMembership _membership;
};

}  // namespace Brix::Cluster
