#pragma once
// The cluster manager's datastore coordination: the datastore records, the
// heartbeat datastores this host writes and the slaves' heartbeats the master
// reads, power-off files, the lock and protection messages (types 18 to 25),
// the management server's protection and the locally powered-on VMs. Roles,
// slaves and the host list belong to the membership, reached through the
// owner.
//
// Locks: the records, the kept protection sets and the powered-on set are
// under the manager's "clusterLock"; the queued datastore and VM
// notifications, heartbeat watches, power-on lists and lock outcomes under
// its "changeListLock"; both lent at construction, so the manager's lock
// order holds unchanged. The heartbeat datastores have their own lock
// (HbDatastoreSet.h). Nothing is called out under a lock.
//
// Threads: the main loop's steps (below, driven by the membership); the
// transport's I/O threads (the message handlers); the publishers' threads
// (the queueing of notifications); the datastore I/O queues (the records'
// file steps).

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "brix/public/DsStateChange.h"
#include "brix/qel/cluster/ClusterChanges.h"
#include "brix/qel/cluster/ClusterHostList.h"
#include "brix/qel/cluster/ClusterManager.h"
#include "brix/qel/cluster/datastores/HBDatastore.h"
#include "brix/qel/cluster/datastores/HbDatastoreSet.h"
#include "brix/qel/cluster/datastores/TemporalObjectCache.h"
#include "brix/qel/cluster/protection/ProtectedList.h"
#include "brix/qel/common/AgentContext.h"
#include "brix/qel/common/PlacementForService.h"
#include "brix/qel/events/Notifications.h"
#include "kvx/common/KvxMutex.h"
#include "quillet/system/Writer.h"

namespace Brix {
class WorkQueue;
}
namespace Brix::Notifications {
class HostStateChange;
class VmStateChange;
}  // namespace Brix::Notifications

namespace MsgLib {
class Msg;
}
class MsgConnection;

namespace Brix::Cluster {

class ClusterDispatch;
struct ClusterSettings;
enum class ElectionState : uint32_t;

// What the datastore coordination asks of the membership.
class DatastoreCoordinationOwner {
  public:
    virtual void GetHostId(std::string& out) = 0;
    virtual std::string GetFaultDomainId() = 0;
    virtual bool GetHostInfo(const std::string& hostId, ClusterHostEntry& out) = 0;
    virtual ElectionState GetCurState() = 0;
    // Whether the connection is this slave's master's; the admitted slave
    // of a connection (null for none).
    virtual bool IsMasterConnection(MsgConnection* connection) = 0;
    virtual Quillet::Ref<ClusterSlave> RegisteredSlave(MsgConnection* connection) = 0;
    // With "clusterLock" held: the slave record of a host; null for none.
    virtual Quillet::Ref<ClusterSlave> SlaveLocked(const std::string& hostId) = 0;
    // Keeps the manager, and with it the coordination, alive for work
    // scheduled on another thread.
    virtual Quillet::Ref<Quillet::Object> KeepAlive() = 0;

  protected:
    ~DatastoreCoordinationOwner() = default;
};

class DatastoreCoordination : public HBDatastore::Owner, public ClusterDatastore::HbCheckOwner {
  public:
    DatastoreCoordination(DatastoreCoordinationOwner& owner, const ClusterSettings& settings,
                          KvxMutex& clusterLock, KvxMutex& changeListLock,
                          Quillet::Ref<Brix::WorkQueue> ioWorkQueue,
                          Quillet::Ref<Brix::WorkQueue> ioRetryWorkQueue,
                          Brix::AgentContext& context, int64_t nowUs);

    // Types 18 to 25.
    void AddHandlers(ClusterDispatch& dispatch);
    // The agent's links to its placement module, which places the
    // suspended-to-memory VMs of a datastore this host locks; set before
    // the manager starts (unset: they are not placed).
    void SetPlacement(Quillet::Ref<Brix::PlacementLinks> placement) {
        _placement = std::move(placement);
    }

    // ---- the main loop's steps.
    // Brings the heartbeat datastores in line with this host's entry of the
    // list and heartbeats them; from the first pass as slave or master on.
    void HeartbeatDatastores(int64_t nowUs, const HostListRef& list);
    bool HeartbeatStarted() const { return _hbSet.Started(); }
    // The stale heartbeat files of hosts no longer in list, on every datastore.
    void CleanupHBDatastores(const HostListRef& list);
    // Every datastore check interval: the lock work of each datastore; on
    // the master also what its protection changes tell the inventory. Every
    // pass first reports the lock changes since the last.
    void CheckDatastores(int64_t nowUs, bool isMaster);
    void ProcessHbWatchChanges(int64_t nowUs);
    void CheckSlaveHeartbeats(int64_t nowUs);
    // "clusterLock" held: locks held for a master that is gone go with it;
    // a host that is neither master nor candidate watches no slave's
    // heartbeats; what was held in the old role is let go.
    void MasterGoneLocked(MsgConnection* master);
    void StopWatchingSlavesLocked();
    void ShutdownDatastoresLocked();
    // "changeListLock" held: the lock outcomes and power-on lists queued
    // for a role this host no longer has.
    void DropRoleChangesLocked();
    // A slave record gone from the table mounts nothing any more: no
    // datastore may proxy through it, and one only it mounted goes.
    void RemoveSlaveFromDatastores(const Quillet::Ref<ClusterSlave>& slave);
    // Called under the slave record's lock: the start or stop of the watch
    // of its heartbeat datastores, queued for the main loop.
    bool QueueHbWatch(ClusterSlave* slave, bool start);
    // Isolation changes the powered-on set's flag.
    void SetIsolated(bool isolated);

    // ---- the own host's VM power states; paths of VMs powered on.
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
    // The context's monotonic clock, the one every time of the manager is on.
    int64_t NowUs() override { return _context.MonotonicUs(); }
    Brix::AgentFileSystem& Files() override { return _context.Files(); }
    TarvoUtils* Tarvo() override { return _context.Peers().Tarvo(); }
    Notifications::Bus& NotificationBus() override { return _context.Notifications(); }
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
    std::vector<Quillet::Ref<HBDatastore>> GetHbDatastores() { return _hbSet.List(); }
    // ClusterDatastore::HbCheckOwner
    std::string LocalHostId() override;
    bool IsZezSupported() override;
    uint32_t GetDraloDsTypeOfDatastore(const std::string& path, uint32_t dsType) override;
    void SetDatastoreDraloType(const std::string& path, uint32_t kind) override;
    std::string HostName(const std::string& hostId) override;
    void ScheduleWorkItem(const char* name, std::function<void()> item) override {
        _context.Timers().RunNamedWorkItem(name, std::move(item));
    }
    std::string FaultDomainId() override { return _owner.GetFaultDomainId(); }
    int64_t LivenessNowUs() override;
    void PowerOnListRead(const Quillet::Ref<ClusterSlave>& slave,
                         const PowerOnListRecord& record) override;
    // A datastore this host held was let go: the inventory's disable for
    // maintenance waits for it.
    void DatastoreUnlockedLocally(const std::string& path) override;
    void SetDatastoreReleasedSink(std::function<void(const std::string& path)> sink) {
        _datastoreReleasedSink = std::move(sink);
    }
    // Whether this host still heartbeats on the datastore.
    bool IsHeartbeatDatastore(const std::string& path) { return _hbSet.IsHeartbeating(path); }
    void GetHbDatastoreCounts(uint32_t& total, uint32_t& active);
    bool IsInTemporalCache(const std::string& path) { return _temporalCache->Contains(path); }
    // Datastore changes as the inventory publishes them, this host's and
    // (on the master) its slaves': queued here, applied by the main loop
    // within the notification budget, oldest first.
    void QueueDsNotification(
        const Quillet::Ref<Notifications::Notification<Notifications::DsStateChange>>&
            notification);
    // The inventory's VM changes, in the same queue: on the master their
    // protection attributes reach the VM's datastore, and on every host
    // where each VM is powered on is kept.
    void QueueVmNotification(
        const Quillet::Ref<Notifications::Notification<Notifications::VmStateChange>>&
            notification);
    void ProcessDsNotifications();
    // One VM change's protection attributes (every one it gives, whatever
    // the feature switches), to the datastore of its configuration (master).
    void UpdateVmProtection(const std::string& vmPath, ClusterDatastore::VmAttributes updates);
    size_t PendingDsNotifications();
    // The datastore record of a path; null when none is known.
    Quillet::Ref<ClusterDatastore> FindDatastore(const std::string& path);
    // Power-off files, on the datastore of the VM's configuration path; false
    // (the cancel: 1) when no such datastore is known.
    using PowerOffCallback = ClusterManager::PowerOffCallback;
    using PowerOffFileCheck = ClusterManager::PowerOffFileCheck;
    using LockCallback = ClusterManager::LockCallback;
    bool CreatePowerOffFile(const std::string& vmPath, PowerOffCallback callback);
    uint32_t CancelPowerOffFile(const std::string& vmPath);
    bool CheckPowerOffFile(const std::string& vmPath, PowerOffCallback callback);
    bool RemovePowerOffFile(const std::string& vmPath);
    bool RemoveLeftPowerOffFile(const std::string& vmPath);
    // That removal on the VM's datastore; false when none is known.
    bool RemoveOnDatastoreOf(const std::string& vmPath,
                             void (ClusterDatastore::*remove)(const std::string&));
    bool CheckDatastoreLock(const std::string& path, LockCallback callback);
    bool CheckIfPowerOffFileExists(const std::string& vmPath,
                                   PowerOffFileCheck callback);
    Quillet::Ref<ClusterDatastore> DatastoreOfVm(const std::string& vmPath, const char* missing);

    // ---- protection: the management server's protected VMs per datastore,
    // and what the datastores' locks and lists tell the inventory.
    using ProtectSet = Quillet::Ref<ClusterDatastore::QvpProtectList>;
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
        // Those whose protection was still to be written as this host let
        // go of their datastore's lock: desired here no more, though no user
        // unprotected them.
        std::function<void(const std::set<std::string>&)> desireLetGo;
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
    int32_t VerifyFileLock(ClusterFileIO::File& file) override;
    void DatastoreLockState(const std::string& path, uint32_t state,
                            const std::set<std::string>& setA,
                            const std::set<std::string>& setB) override;
    bool IsLockReleasePending(const std::string& path) override;
    bool GetVmAttributes(const std::string& vmPath, ClusterDatastore::VmAttributes& out) override;
    // Also 1 for no VMs, 0 for a datastore it does not know.
    uint32_t VerifyProtection(const std::set<std::string>& vms, const std::string& datastore,
                              const std::optional<int64_t>& stmStartTimeUSecs,
                              const std::optional<std::string>& stmVMFailoverPreferredHostId);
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
    void HandleHostChanges(
        const Quillet::Ref<Notifications::Notification<Notifications::HostStateChange>>& n);
    // A partitioned slave's power-on list as a datastore read it, with the
    // slave record it was read for (null when read through a slave).
    struct SlavePowerOnListChange : PowerOnListRecord {
        Quillet::Ref<ClusterSlave> slave;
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

    // "clusterLock" held: the dump's lines of the powered-on set (the VMs
    // unless brief) and of the datastore records.
    void DumpPoweredOnLocked(Quillet::Writer& writer, const std::string& p, bool brief);
    void DumpDatastoresLocked(Quillet::Writer& writer, const std::string& p);

  private:
    void RaisePoweredOnSetVersionLocked();
    // The record of a path, made when there is none ("clusterLock" held).
    bool AdmitDatastoreAddition(const Notifications::DsStateChange& change);
    Quillet::Ref<ClusterDatastore> DatastoreLocked(const std::string& path, uint32_t dsType,
                                                   bool& created, uint32_t draloDsType = 0);
    void ProcessDsChanges(const Notifications::Notification<Notifications::DsStateChange>& n);
    // An admitted addition: the record made or found, stamped with the
    // generation, and the mount host entered.
    void AddDatastore(const Notifications::DsStateChange& change);
    void ProcessDatastoreRemoval(const Notifications::DsStateChange& change,
                                 const std::string& localHostId);
    // Caller holds "clusterLock".
    void RemoveDatastoreIfUnusedLocked(const Quillet::Ref<ClusterDatastore>& datastore);
    void RemoveDatastore(const Quillet::Ref<ClusterDatastore>& datastore);
    void DisableHBDatastore(ClusterDatastore& datastore);
    // The datastore a registered slave's message names; null (logged) for a
    // stranger or an unknown path.
    Quillet::Ref<ClusterDatastore> SlavesDatastore(MsgConnection* connection,
                                                   const std::string& path, int32_t level,
                                                   const char* missing);
    void OnDatastoreLockMsg(MsgConnection* connection, MsgLib::Msg* msg);
    void OnAcquireDatastore(MsgConnection* connection, MsgLib::Msg* msg);
    void OnAcquireDatastoreReply(MsgConnection* connection, MsgLib::Msg* msg);
    void OnProtectionChange(MsgConnection* connection, MsgLib::Msg* msg);
    void OnProtectionChangeReply(MsgConnection* connection, MsgLib::Msg* msg);
    void OnReadHeartbeat(MsgConnection* connection, MsgLib::Msg* msg);
    void OnReadHeartbeatReply(MsgConnection* connection, MsgLib::Msg* msg);

    DatastoreCoordinationOwner& _owner;
    Brix::AgentContext& _context;  // the manager's, which outlives this
    Quillet::Ref<Brix::PlacementLinks> _placement;
    const ClusterSettings& _settings;
    KvxMutex& _clusterLock;
    KvxMutex& _changeListLock;
    const Quillet::Ref<Brix::WorkQueue> _ioWorkQueue, _ioRetryWorkQueue;

    // "clusterLock"
    // Every datastore record; the master also keeps those on which it
    // watches slaves' heartbeats.
    std::map<std::string, Quillet::Ref<ClusterDatastore>> _datastores, _remoteDatastores;
    // Protection of datastores that have no record (yet, or any more).
    std::map<std::string, ProtectSet> _protectedVmMap;
    std::set<std::string> _locallyPoweredOnVms;
    uint64_t _poweredOnSetVersion, _writtenPoweredOnSetVersion;
    bool _lastIsolated = false;

    // "changeListLock"
    std::vector<std::pair<Quillet::Ref<ClusterSlave>, bool>> _pendingHbWatch;
    // What the main loop takes of one VM change, read when it is queued: a
    // burst's changes wait here for the main loop, and the whole records
    // (their maps, their strings) need not wait with them.
    struct VmChangeFacts {
        std::string id;
        ClusterDatastore::VmAttributes updates;
        std::optional<bool> poweredOnHere;
    };
    struct VmNotificationFacts {
        std::vector<VmChangeFacts> changes;  // those that give anything, in order
        bool fullList = false;
        // Worked off over several passes: the changes done so far, and the
        // power states they gave, applied at once when the last is done.
        size_t done = 0;
        std::vector<PowerChange> power;
    };
    static VmNotificationFacts FactsOf(
        const Notifications::Notification<Notifications::VmStateChange>& notification);
    // False when it stopped, after one change at least, because over() said
    // the pass's budget was spent; the rest waits for the next call.
    bool ProcessVmChanges(VmNotificationFacts& notification,
                          const std::function<bool()>& over);
    // Exactly one of the two is set.
    struct DsVmNotification {
        Quillet::Ref<Notifications::Notification<Notifications::DsStateChange>> ds;
        std::optional<VmNotificationFacts> vm;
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

    // The main loop's own.
    std::function<void(const std::string&)> _datastoreReleasedSink;  // set at start-up
    // Empty until the first pass, which is due at once however recently the
    // host booted.
    std::optional<int64_t> _lastDatastoreCheck;

    // Heartbeat datastores (their own lock); the lookup is set before the
    // loop starts.
    HbDatastoreSet _hbSet;
    DatastoreTypeLookup _datastoreTypeLookup;
    // Datastores this host locked within qel.datastoreAcquireThreshold.
    const Quillet::Ref<TemporalObjectCache<std::string>> _temporalCache;
};

}  // namespace Brix::Cluster
