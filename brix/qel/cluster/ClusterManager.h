#pragma once
// The cluster manager: the agent module that turns the election's outcome
// into membership. It listens for agent connections, receives the message
// types no other module owns (each part of the manager handles its own
// types), and runs one never-ending main loop that applies at most one
// election change per pass, reports the cluster state and, as master, keeps
// its slaves.
//
// Module functions: Init creates the process-wide instance and initialises
// it (settings, listeners, election); Start brings up listening, the
// election, the work queues and the main loop. There is no stop in the
// agent; tests stop the loops through ClusterManagerImpl.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "brix/qel/cluster/ClusterHostList.h"
#include "brix/qel/cluster/datastores/TarvoUtils.h"
#include "brix/qel/cluster/membership/SlaveLiveness.h"
#include "brix/qel/common/AgentContext.h"
#include "brix/qel/common/PlacementForService.h"
#include "brix/qel/transport/MsgLib.h"
#include "kvx/common/KvxMutex.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Brix {
class ConfigInfoEx;
class HostList;
class KvStore;
class VirtualMachineMetadata;
}  // namespace Brix

namespace Brix::Cluster {

class TarvoUtils;  // datastores/TarvoUtils.h

// Slave side: the connection to the master and who it is.
class ClusterMaster : public Quillet::ObjectImpl {
  public:
    ClusterMaster(const std::string& hostId, Quillet::Ref<MsgConnection> connection)
        : hostId(hostId), connection(std::move(connection)) {}
    const std::string hostId;
    const Quillet::Ref<MsgConnection> connection;
};

// brix.ClusterInfo.ClusterState
enum class ClusterState : uint32_t {
    Uninitialized = 0,
    Startup = 1,
    Slave = 2,
    Master = 3,
    IsolatedMaster = 4
};
// The cluster state an election state reports; 7 and above report Startup.
ClusterState ToClusterState(uint32_t electionState);

// Master side: one slave, admitted from its hello or added as a host that
// never connected (no connection). Its liveness rules run on the main loop;
// the transport and the pinger report replies through it.
class ClusterSlave : public Quillet::ObjectImpl, private SlaveLivenessHooks {
  public:
    // Told of every state change, on the thread that made it.
    using StateSink = std::function<void(ClusterSlave*, SlaveState)>;

    // utcUs is the master's UTC clock (microseconds since the epoch), the
    // time stamps it sends.
    ClusterSlave(uint64_t sequence, const std::string& hostId,
                 Quillet::Ref<MsgConnection> connection, uint64_t electionId,
                 int64_t joinTimeUs, std::function<int64_t()> utcUs,
                 const LivenessSettings& settings = {});
    const uint64_t sequence;
    const std::string hostId;
    const Quillet::Ref<MsgConnection> connection;
    const uint64_t electionId;
    const int64_t joinTimeUs;
    // The last state set, readable from any thread.
    std::atomic<SlaveState> state{SlaveState::Live};
    // Set once the master stopped counting the slave as a mount host of
    // any datastore (a record that left Live never goes back to it).
    std::atomic<bool> datastoresReleased{false};

    // The cluster file-system UUID the hello carried, when a MAC could be
    // had of it; set once, before the record is shared.
    void SetHostUuid(const HostUuid& uuid) {
        _uuid = uuid;
        _hasUuid = true;
    }
    bool GetHostUuid(HostUuid& out) const {
        out = _uuid;
        return _hasUuid;
    }
    // The MAC addresses and heartbeat datastores the host list gives the
    // host; they change with the list.
    void SetHostMacs(std::vector<std::string> macs);
    std::vector<std::string> GetHostMacs();
    void SetHbDatastores(std::vector<std::string> paths);
    std::vector<std::string> GetHbDatastores();
    // A watch in force is stopped and started again, so the datastores
    // learn the host's new MAC addresses, and the new datastores watch it.
    void RestartHbWatch();

    // Set once, before the record is shared.
    void SetStateSink(StateSink sink) { _sink = std::move(sink); }
    void SetPinger(std::unique_ptr<SlavePinger> pinger) { _pinger = std::move(pinger); }

    void CheckSlave(int64_t nowUs);
    // When the next check would act on one of the record's time-outs
    // (SlaveLiveness::NextDeadlineUs).
    int64_t NextDeadlineUs();
    void MarkUnreachableOrDead(int64_t nowUs);
    // A newer record of the same host took this one's place: it is marked
    // as MarkUnreachableOrDead marks it, and tells its sink nothing more.
    void MarkReplaced(int64_t nowUs);
    void HeartbeatReplied(int64_t nowUs);
    void PingReplied(int64_t nowUs);
    void MarkConnectionDead(int64_t nowUs);
    // The master did not run for gapUs before nowUs (SlaveLiveness).
    void NotObserved(int64_t gapUs, int64_t nowUs);
    // The record left the slave map: its pinger stops.
    void Retire();
    // A record (VM, datastore, host) the slave sent, posted with its host id.
    using RecordPost = std::function<void(const std::string& hostId)>;
    // A slave's first records are part of its report and may come before
    // the master has taken its hello: they are held until OpenRecords, at
    // most kMaxHeldRecords of them (false past that, the record not held),
    // and every record after it is posted at once.
    static constexpr size_t kMaxHeldRecords = 20'000;
    bool PostRecord(const RecordPost& post);
    // Once the master has reported the slave live: the held records are
    // posted after that report, in the order they came.
    void OpenRecords();
    bool IcmpPinging();
    // The slave's heartbeat value on a datastore was seen (first value) or
    // moved on (alive on storage).
    void HbObserved(int64_t nowUs);
    void HbAdvanced(int64_t nowUs);
    // A read of its heartbeat completed, its value moved or not.
    void HbRead(int64_t nowUs);
    // Whether a datastore heartbeat moved on, and when one was last seen.
    bool HbAdvancedSeen(int64_t& lastUs);
    // The record's lines of the master's state dump; the agent's library
    // (null: none) prints the slave's UUID.
    void Dump(Quillet::Writer& writer, const std::string& prefix, int64_t nowUs,
              TarvoUtils* tarvo);
    // Asked to start (true) or stop watching the slave's datastore
    // heartbeats, under the record's lock; a start answers false when the
    // host lists no heartbeat datastores.
    using HbWatchSink = std::function<bool(ClusterSlave*, bool start)>;
    void SetHbWatchSink(HbWatchSink sink) { _hbWatchSink = std::move(sink); }

  private:
    bool SendHeartbeat() override;
    bool SendTimestamp() override;
    void StartPinger(int64_t intervalUs) override;
    void StopPinger() override;
    bool PingerActive() override;
    // The liveness asks on every check while it wants the watch; the sink
    // hears each start and stop once.
    bool StartHbWatch() override {
        if (!_hbWatching) _hbWatching = _hbWatchSink && _hbWatchSink(this, true);
        return _hbWatching;
    }
    void StopHbWatch() override {
        if (_hbWatching && _hbWatchSink) _hbWatchSink(this, false);
        _hbWatching = false;
    }
    void StateChanged(SlaveState newState) override;

    const std::function<int64_t()> _utcUs;
    const Quillet::Ref<KvxMutex> _lock;  // the liveness record
    SlaveLiveness _liveness;
    StateSink _sink;
    HbWatchSink _hbWatchSink;
    bool _hbWatching = false;
    std::unique_ptr<SlavePinger> _pinger;
    HostUuid _uuid;
    bool _hasUuid = false;
    const Quillet::Ref<KvxMutex> _macsLock;  // a leaf: nothing is taken under it
    std::vector<std::string> _macs;
    std::vector<std::string> _hbDatastorePaths;  // under _macsLock
    // Taken alone, by the transport's threads and the main loop; posting
    // under it keeps the records in the order they came.
    std::mutex _recordsLock;
    bool _recordsOpen = false;
    std::vector<RecordPost> _heldRecords;
};

class ClusterManager : public virtual Quillet::Object {
  public:
    // The lock on a datastore's protected-list file as a check found it.
    enum LockState : uint32_t { LockedByUs = 1, LockedByOther = 2, NotLocked = 3, Unknown = 4 };
    using LockCallback = std::function<void(const std::string&, LockState)>;
    // What a power-off file operation found or did.
    enum PowerOffFileOpStatus : uint32_t {
        PowerOffFileOk = 0,
        PowerOffFileNone = 1,
        PowerOffFileError = 2,
        PowerOffFileTimedOut = 3,
    };
    using PowerOffCallback = std::function<void(const std::string&, PowerOffFileOpStatus)>;

    // Creates and initialises the agent's manager and installs it in the
    // agent's peers; true on success. Its time, timers and files come from
    // context (std::invalid_argument without one); placement is the agent's
    // links to its placement module (null: none). The process's agent's manager (its
    // context's peers are the process's) becomes the process's instance and
    // lives as long as the process; another agent's lives as long as keep,
    // which holds it (false without one).
    static bool Init(Quillet::Ref<Brix::AgentContext> context,
                     Quillet::Ref<Brix::PlacementLinks> placement = nullptr,
                     Quillet::Ref<Quillet::Object>* keep = nullptr);
    // The process-wide instance; null before Init.
    static ClusterManager* GetInstance();

    virtual void Start() = 0;
    virtual void SetHostId(const std::string& hostId) = 0;
    virtual void GetHostId(std::string& out) = 0;
    virtual std::string GetFaultDomainId() = 0;
    virtual HostListRef GetHostList() = 0;
    // A copy of the host list as it was taken, every field the management
    // server sent kept; null when no list is held.
    virtual Quillet::Ref<Brix::HostList> CopyHostList() = 0;
    virtual int64_t GetHostListVersion() = 0;
    // The current host list's entries by host id.
    virtual void GetHostIndex(std::unordered_map<std::string, ClusterHostEntry>& out) = 0;
    // The versions of the held cluster configuration and VM metadata; 0
    // when none is held.
    virtual int64_t GetClusterConfigVersion() = 0;
    virtual int64_t GetVmMetadataVersion() = 0;
    // This host's own heartbeat datastores, and how many of them it
    // heartbeats on now.
    virtual void GetHbDatastoreCounts(uint32_t& total, uint32_t& active) = 0;
    // Whether this host locked the datastore within
    // qel.datastoreAcquireThreshold.
    virtual bool IsInTemporalCache(const std::string& path) = 0;
    virtual void GetMaster(Quillet::Ref<ClusterMaster>& out) = 0;
    // Whether the connection is this slave's master's, or the one just made
    // to the master the election chose: the master admits the slave at once
    // and its first messages may come before the main loop has taken the
    // connection as the master's.
    virtual bool IsFromMaster(MsgConnection* connection) {
        Quillet::Ref<ClusterMaster> master;
        GetMaster(master);
        return connection && master && master->connection.GetPtr() == connection;
    }
    virtual void GetSlaves(std::map<std::string, Quillet::Ref<ClusterSlave>>& out) = 0;
    // The id of the slave whose connection this is; empty when none is or
    // this host is no master. Every slave record a master receives asks it.
    virtual std::string GetSlaveHostId(MsgConnection* connection) {
        std::map<std::string, Quillet::Ref<ClusterSlave>> slaves;
        GetSlaves(slaves);
        for (const auto& [hostId, slave] : slaves)
            if (slave->connection.GetPtr() == connection) return hostId;
        return std::string();
    }
    // Posts a record that the slave on the connection sent, with its host
    // id: at once for a slave the master has taken in, and for one whose
    // hello it has still to take once it has reported that slave live.
    // False, nothing posted, for a connection of no slave or when this host
    // is no master.
    virtual bool PostSlaveRecord(MsgConnection* connection,
                                 const ClusterSlave::RecordPost& post) {
        const std::string hostId = GetSlaveHostId(connection);
        if (hostId.empty()) return false;
        post(hostId);
        return true;
    }
    virtual bool LookupKvStore(const std::string& key, std::string& value) = 0;
    virtual bool GetHostInfo(const std::string& hostId, ClusterHostEntry& out) = 0;
    virtual void GetIsolationAddresses(std::set<std::string>& out) = 0;
    virtual bool IsIsolated() = 0;
    virtual bool AllHostsLive() = 0;
    virtual bool SlavePartitionedOrIsolated() = 0;
    virtual bool HasLiveSlave() = 0;
    // Microseconds between sinceUs and nowUs (monotonic) in which this
    // host's main loop did not run (the agent stopped or starved): a watch
    // begun before does not count them.
    virtual int64_t NotRunUsSince(int64_t sinceUs, int64_t nowUs) {
        (void)sinceUs;
        (void)nowUs;
        return 0;
    }
    // When (monotonic) the last pass of the main loop that has ended began:
    // it saw the cluster as it was from then on. 0 before the first.
    virtual int64_t LastPassUs() { return 0; }
    // How long a slave may be silent before it is judged.
    virtual int64_t HostTimeoutUs() { return 0; }
    virtual void SetCandidacyAllowed(bool allowed) = 0;
    virtual void ForceMaster() = 0;
    virtual void SetElectionFlag(bool flag) = 0;
    virtual void GetLocalZuknics(std::vector<std::string>& out) = 0;
    // The agent's pings: its context's, else the process-wide ICMP engine;
    // null without the privilege for raw sockets.
    virtual std::shared_ptr<Brix::AgentPings> GetPingService() = 0;

    // Power-off files, on the datastore of the VM's configuration path; false
    // (the cancel: 1) when no such datastore is known. The callbacks run on
    // the datastore's I/O threads.
    virtual bool CreatePowerOffFile(const std::string& vmPath, PowerOffCallback callback) = 0;
    // 0 cancelled, 1 unknown, 2 already in progress.
    virtual uint32_t CancelPowerOffFile(const std::string& vmPath) = 0;
    virtual bool CheckPowerOffFile(const std::string& vmPath, PowerOffCallback callback) = 0;
    virtual bool RemovePowerOffFile(const std::string& vmPath) = 0;
    // The file a former process's response may have left; one this process
    // asked for itself since, and has not removed, stays.
    virtual bool RemoveLeftPowerOffFile(const std::string& vmPath) = 0;
    // Checks the lock on the datastore's protected-list file; false, and no
    // callback, when the path is not a datastore of the cluster.
    virtual bool CheckDatastoreLock(const std::string& path, LockCallback callback) = 0;
    // 1 when the datastore's protected list carries the suspend-to-memory
    // attributes for every VM (an unset start time matches an unset one; a
    // preferred host is compared only when given), else 0.
    virtual uint32_t VerifyProtection(const std::set<std::string>& vms,
                                      const std::string& datastore,
                                      const std::optional<int64_t>& stmStartTimeUSecs,
                                      const std::optional<std::string>& preferredHostId) = 0;

    // The cluster objects the management server pushes. Each is stored
    // before it is applied; one refused by the version and fault-domain rule
    // changes nothing. One larger than a message between agents carries
    // (which peers fetch it in) is refused before anything changes, with an
    // Ostik::RuntimeFault that says the limit.
    // The host list: hostId (unset: none given) becomes the local host id
    // with the list, only when the list is taken. True when it was taken.
    virtual bool SetHostList(Quillet::Ref<Brix::HostList> hostList,
                             const std::optional<std::string>& hostId = std::nullopt) = 0;
    // A full VirtualMachineMetadata or a VirtualMachineMetadataUpdate; an
    // update while no full metadata is held throws InvalidArgument.
    virtual void SetVmMetadata(Quillet::Ref<Brix::VirtualMachineMetadata> metadata,
                               bool skipUnprotectingVMs) = 0;
    virtual void SetClusterConfig(Quillet::Ref<Brix::ConfigInfoEx> config) = 0;
    // Stored locally, then proposed to the slaves: true only when a slave
    // acknowledged the version within qel.QuorumTimeout.
    virtual bool SetKvStore(Quillet::Ref<Brix::KvStore> store, const std::string& deletedKey,
                            bool isUpdate) = 0;
    // Key-level writes: only a master with a live slave makes them.
    virtual bool SetKey(const std::string& key, const std::string& value) = 0;
    virtual bool DeleteKey(const std::string& key) = 0;
    // The callback gets the key (on a pool thread) whenever its value
    // changes or it disappears; one watcher per key.
    using KvWatcher = std::function<void(const std::string&)>;
    virtual void WatchKey(const std::string& key, KvWatcher callback, bool watch) = 0;

    // Whether the VM's power-off file is beside its configuration: the
    // callback gets the path and 0 (this cluster's file), 1 (none, or one of
    // another fault domain), 2 (the check failed) or 3 (it timed out), on the
    // check's thread. False, and no callback, when no datastore is known for
    // the path; a cluster manager without datastores knows none.
    using PowerOffFileCheck = std::function<void(const std::string& vmPath, uint32_t status)>;
    virtual bool CheckIfPowerOffFileExists(const std::string& /*vmPath*/,
                                           PowerOffFileCheck /*callback*/) {
        return false;
    }

  protected:
    ~ClusterManager() = default;
};

// Services for the datastore heartbeat module: pure string builders.
void PowerOnFilePath(const std::string& directory, const std::string& hostId,
                     std::string& out);
void HeartbeatFilePath(const std::string& directory, const std::string& hostId,
                       std::string& out);

}  // namespace Brix::Cluster
