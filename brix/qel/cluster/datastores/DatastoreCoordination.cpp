/*
 * Keeps the table of the datastores the cluster knows, by path, and carries three kinds of input
 * to them: change notifications, peers' messages and the agent's own requests. Notifications,
 * power-on lists and heartbeat watch requests are queued under _changeListLock and worked off
 * later by the Process methods. The table and the powered-on set are guarded by _clusterLock.
 * Passes over many datastores mostly copy references under that lock and work on the copies after
 * releasing it, then take it again to drop entries nobody mounts. Protection lists of dropped
 * datastores are kept aside until the path is added again.
 */
#include "brix/qel/cluster/datastores/DatastoreCoordination.h"

#include <sys/stat.h>

#include <errno.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include "brix/public/VmChanges.h"
#include "brix/qel/cluster/ClusterChanges.h"
#include "brix/qel/cluster/ClusterDispatch.h"
#include "brix/qel/cluster/ClusterLoggers.h"
#include "brix/qel/cluster/ClusterManagerImpl.h"
#include "brix/qel/cluster/ClusterSend.h"
#include "brix/qel/cluster/datastores/TarvoUtils.h"
#include "brix/qel/common/BrixUtil.h"
#include "brix/qel/transport/QelMsgs.h"
#include "kvx/common/KvxConfig.h"
#include "kvx/common/KvxScheduler.h"
#include "lib/misc/featureState.h"
#include "quillet/system/Clock.h"
#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;
using Quillet::Ref;

namespace Brix::Cluster {

// Both versions of the powered-on set start at the same clock reading. Equal versions mean that
// the current set counts as handed out, so the first change raises the number by one;
// RaisePoweredOnSetVersionLocked depends on this.
DatastoreCoordination::DatastoreCoordination(DatastoreCoordinationOwner& owner,
                                             const ClusterSettings& settings,
                                             KvxMutex& clusterLock, KvxMutex& changeListLock,
                                             Ref<Brix::WorkQueue> ioWorkQueue,
                                             Ref<Brix::WorkQueue> ioRetryWorkQueue,
                                             Brix::AgentContext& context, int64_t nowUs)
    : _owner(owner),
      _context(context),
      _settings(settings),
      _clusterLock(clusterLock),
      _changeListLock(changeListLock),
      _ioWorkQueue(std::move(ioWorkQueue)),
      _ioRetryWorkQueue(std::move(ioRetryWorkQueue)),
      _poweredOnSetVersion(static_cast<uint64_t>(nowUs)),
      _writtenPoweredOnSetVersion(static_cast<uint64_t>(nowUs)),
      _hbSet(*this, settings.heartbeat, settings.hbDatastoreCleanupIntervalUs),
      _temporalCache(new TemporalObjectCache<std::string>(
          settings.datastoreAcquireThresholdUs,
          [timers = &context.Timers()](std::function<void()> f, int64_t delayUs) {
              // The cache holds the timers by plain pointer, taken from the context given to the
              // constructor, so the context has to outlive the cache and whatever it schedules.
              timers->ScheduleTimer(std::move(f), delayUs);
          })) {}

// ------------------------------------------------------------ roles

void DatastoreCoordination::MasterGoneLocked(MsgConnection* master) {
    for (auto& [path, datastore] : _datastores) datastore->MasterGone(master);
}

// The watched datastores are the same objects that _datastores holds. Clearing this table ends the
// watching and leaves the datastores themselves known, so they can be watched again later through
// ProcessHbWatchChanges.
void DatastoreCoordination::StopWatchingSlavesLocked() {
    for (auto& [path, datastore] : _remoteDatastores) datastore->ClearHeartbeatSlaves();
    _remoteDatastores.clear();
}

// The lock the caller must hold here is _changeListLock, under which the power-on list changes are
// queued and taken. What is dropped is lost for good: a host's power-on list is seen again when it
// is next read.
void DatastoreCoordination::DropRoleChangesLocked() {
    _pendingDatastoreChanges.clear();
    _pendingPowerOnListChanges.clear();
}

// The version is raised without comparing the old and new flag, because the isolated flag travels
// with the powered-on set in GetPoweredOnSetIfChanged. A call that repeats the same value
// therefore also leads to a new version.
void DatastoreCoordination::SetIsolated(bool isolated) {
    KvxMutex::Locker hold(&_clusterLock);
    _lastIsolated = isolated;
    RaisePoweredOnSetVersionLocked();
}

// Datastores still mounted here stay in the table after their Shutdown; the others are erased. The
// iterator moves in two ways for that reason: by increment when the entry stays, by the result of
// erase when it goes.
void DatastoreCoordination::ShutdownDatastoresLocked() {
    for (auto it = _datastores.begin(); it != _datastores.end();) {
        // A reference of its own, not one into the map: the erase at the end of the round drops
        // the table's reference, and the object must last until the round is over.
        const Ref<ClusterDatastore> datastore = it->second;
        datastore->Shutdown();
        if (datastore->MountedLocally()) {
            ++it;
            continue;
        }
        // Its protection waits for the datastore to come back.
        if (ProtectSet kept = datastore->TakeLastQvpProtectList(); kept && !kept->entries.empty())
            _protectedVmMap[it->first] = kept;
        it = _datastores.erase(it);
    }
    _remoteDatastores.clear();
}

void DatastoreCoordination::RemoveSlaveFromDatastores(const Ref<ClusterSlave>& slave) {
    // The exchange lets one caller through for a slave record, however many paths find out that
    // the slave is gone. Later calls return at once and the mount hosts are not removed twice.
    if (slave->datastoresReleased.exchange(true)) return;
    std::vector<Ref<ClusterDatastore>> datastores, released;
    {
        KvxMutex::Locker hold(&_clusterLock);
        for (const auto& entry : _datastores) datastores.push_back(entry.second);
    }
    // The datastores are asked without _clusterLock held. Those collected are merely candidates:
    // between this loop and the next lock another host may have mounted one, so
    // RemoveDatastoreIfUnusedLocked looks at the mount count and the local mount again before it
    // drops anything.
    for (const Ref<ClusterDatastore>& datastore : datastores)
        if (datastore->RemoveMountHost(slave) && !datastore->MountedLocally())
            released.push_back(datastore);
    KvxMutex::Locker hold(&_clusterLock);
    for (const Ref<ClusterDatastore>& datastore : released)
        RemoveDatastoreIfUnusedLocked(datastore);
}

// Both counts come from one snapshot of the heartbeat datastores, so active is never above total.
// With no heartbeat datastores both are 0.
void DatastoreCoordination::GetHbDatastoreCounts(uint32_t& total, uint32_t& active) {
    total = active = 0;
    for (const Ref<HBDatastore>& datastore : GetHbDatastores()) {
        ++total;
        if (datastore->IsHeartbeating()) ++active;
    }
}

// The handlers hold this object by plain pointer, so it must live as long as the dispatch can call
// them. Two message types share OnDatastoreLockMsg, which tells them apart by the type in the
// message.
void DatastoreCoordination::AddHandlers(ClusterDispatch& dispatch) {
    constexpr const char* kOwner = "DatastoreCoordinator";
    auto lockMsg = [this](MsgConnection* c, MsgLib::Msg* m) { OnDatastoreLockMsg(c, m); };
    dispatch.Add(QEL_DATASTORE_RELEASED_MSG, kOwner, lockMsg);
    dispatch.Add(QEL_SM_LOST_LOCK_MSG, kOwner, lockMsg);
    dispatch.Add(QEL_SM_ACQUIRE_DATASTORE_MSG, kOwner,
                  [this](MsgConnection* c, MsgLib::Msg* m) { OnAcquireDatastore(c, m); });
    dispatch.Add(QEL_SM_ACQUIRE_DATASTORE_REPLY, kOwner,
                  [this](MsgConnection* c, MsgLib::Msg* m) { OnAcquireDatastoreReply(c, m); });
    dispatch.Add(QEL_MS_PROTECTION_CHANGE_MSG, kOwner, [this](MsgConnection* c, MsgLib::Msg* m) {
        // The text is built from pointer and length, so the payload need not end in a zero byte.
        // It is logged before decoding, so a request that later fails its check still leaves its
        // content in the log.
        QUILLET_LOG(Log(), Level::Verbose, "QEL_MS_PROTECTION_CHANGE_MSG: %1 with length %2",
                    std::string(m->GetPayload(), m->GetPayloadLength()), m->GetPayloadLength());
        OnProtectionChange(c, m);
    });
    dispatch.Add(QEL_SM_PROTECTION_CHANGE_REPLY, kOwner, [this](MsgConnection* c, MsgLib::Msg* m) {
        QUILLET_LOG(Log(), Level::Verbose, "QEL_SM_PROTECTION_CHANGE_REPLY: %1",
                    std::string(m->GetPayload(), m->GetPayloadLength()));
        OnProtectionChangeReply(c, m);
    });
    dispatch.Add(QEL_MS_READ_HB_MSG, kOwner,
                  [this](MsgConnection* c, MsgLib::Msg* m) { OnReadHeartbeat(c, m); });
    dispatch.Add(QEL_SM_READ_HB_REPLY, kOwner,
                  [this](MsgConnection* c, MsgLib::Msg* m) { OnReadHeartbeatReply(c, m); });
}

// ---------------------------------------------------------------- powered-on set

void DatastoreCoordination::RaisePoweredOnSetVersionLocked() {
    // The number moves once per hand-out, not once per change. Starting from 1000 and 1000, a
    // first change gives 1001 and a second one before any read stays at 1001. A reader with last
    // version 1000 then takes 1001 and marks it written, so the next change gives 1002. Raising it
    // only when a reader has seen the current number is enough for that reader to notice.
    if (_poweredOnSetVersion == _writtenPoweredOnSetVersion) ++_poweredOnSetVersion;
}

bool DatastoreCoordination::HasLocallyPoweredOnVms() {
    KvxMutex::Locker hold(&_clusterLock);
    return !_locallyPoweredOnVms.empty();
}

void DatastoreCoordination::UpdateLocallyPoweredOnVms(
    const std::vector<PowerChange>& changes, bool reset) {
    // An empty list with reset is not a no-op: it says that no VM runs here, and the set must be
    // emptied.
    if (changes.empty() && !reset) return;
    KvxMutex::Locker hold(&_clusterLock);
    // The copy is compared at the end so that the net effect counts. A batch that powers a VM off
    // and on again leaves the set as it was and, without reset, does not raise the version.
    const std::set<std::string> before = _locallyPoweredOnVms;
    if (reset) _locallyPoweredOnVms.clear();
    // With reset the set has just been emptied, so entries that are not powered on need no erase
    // and are passed over.
    for (const PowerChange& change : changes) {
        if (change.poweredOn)
            _locallyPoweredOnVms.insert(change.path);
        else if (!reset)
            _locallyPoweredOnVms.erase(change.path);
    }
    // A reset raises the version even when the set comes out the same, so readers are given the
    // full list again.
    if (reset || before != _locallyPoweredOnVms) RaisePoweredOnSetVersionLocked();
}

bool DatastoreCoordination::GetPoweredOnSetIfChanged(uint64_t lastVersion, bool& isolated,
                                                     std::set<std::string>& vms,
                                                     uint64_t& version) {
    // The flag, the set and the version are read under one lock and so belong together. Setting
    // the written version here is what makes the next change count as new. When the caller's
    // version is current, false is returned and its output arguments stay untouched.
    KvxMutex::Locker hold(&_clusterLock);
    if (_poweredOnSetVersion == lastVersion) return false;
    isolated = _lastIsolated;
    vms = _locallyPoweredOnVms;
    version = _writtenPoweredOnSetVersion = _poweredOnSetVersion;
    return true;
}

// ------------------------------------------------------ heartbeat datastores

int32_t DatastoreCoordination::VerifyFileLock(ClusterFileIO::File& file) {
    // Without the Tarvo utilities no lock can be looked up, and the answer is ENOENT rather than
    // 0, so the caller does not take the lock for verified.
    TarvoUtils* tarvo = Tarvo();
    return tarvo ? tarvo->VerifyFileLock(file) : ENOENT;
}

int32_t DatastoreCoordination::GetQelDirectory(const std::string& datastore, std::string& out) {
    return BuildAgentDirectory(datastore, _owner.GetFaultDomainId(), out);
}

int32_t DatastoreCoordination::CheckQelDirectory(const std::string& datastore, bool create,
                                                 std::string& out) {
    return CheckAgentDirectory(datastore, create, out, 0);
}

int32_t DatastoreCoordination::CheckAgentDirectory(const std::string& datastore, bool create,
                                                   std::string& out, uint32_t draloDsType) {
    // Always looked at: a directory removed since the last look is made again.
    std::string path;
    // path goes in empty, so the shortcut for an already matching path in EnsureDatastoreDirectory
    // does not apply and the directory is looked at on disk. The caller's string is written only
    // on success.
    const int32_t error =
        EnsureDatastoreDirectory(datastore, _owner.GetFaultDomainId(), create, path, draloDsType);
    if (error == 0) out = path;
    return error;
}

namespace {

// lstat's answer for a directory the agent uses: a symbolic link or another
// kind of file in its place is refused.
int32_t StatDirectory(Brix::AgentFileSystem& files, const std::string& path) {
    struct stat info;
    // Lstat describes the name itself. Stat would follow a link and describe its target, and the
    // test for a symbolic link below could then never hold.
    if (int32_t error = files.Lstat(path, info)) return error;
    if (S_ISLNK(info.st_mode)) return ELOOP;
    return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

}  // namespace

// Makes sure that the agent's directory for name exists on the datastore, making at most two
// levels: its parent and the directory itself. On entry path is the directory the caller already
// knows; if it equals the one wanted, the disk is not touched. Answers 0 or an errno.
int32_t DatastoreCoordination::EnsureDatastoreDirectory(const std::string& datastore,
                                                        const std::string& name, bool create,
                                                        std::string& path, uint32_t kind) {
    std::string expected;
    if (int32_t error = BuildAgentDirectory(datastore, name, expected)) return error;
    if (path == expected) {
        QUILLET_LOG(Log(), Level::Trivia, "Match for %1", expected);
        return 0;
    }
    path = expected;
    // Another cluster's storage: its HA directory is that cluster's to make.
    const bool remote = kind == ClusterDatastore::DraloRemote && IsZezSupported();
    // The text before the last slash: for /a/b/c the parent is /a/b. It is needed because mkdir
    // makes one level only and fails with ENOENT when the level above is missing.
    const std::string parent = expected.substr(0, expected.rfind('/'));
    auto failed = [](const std::string& at, int32_t error) {
        QUILLET_LOG(Log(), Level::Error, "stat(%1) failed with %2", at, std::strerror(error));
        return error;
    };
    Brix::AgentFileSystem& files = Files();
    // EEXIST counts as success because another host sharing the datastore can make the directory
    // between our look and our mkdir. The name is then looked at again, since what exists there
    // may be a link or a plain file, which StatDirectory refuses with ELOOP or ENOTDIR.
    auto make = [&files](const std::string& at) {
        const int32_t error = files.Mkdir(at, 0700);
        if (error == 0 || error == EEXIST) return StatDirectory(files, at);
        QUILLET_LOG(Log(), Level::Error, "mkdir(%1) failed with %2", at, std::strerror(error));
        return error;
    };
    const int32_t error = StatDirectory(files, expected);
    if (error == 0) return 0;
    // Only a missing directory leads on to making it. Other errors, a link or a file in its place
    // among them, end the attempt, so nothing is made on top of something unexpected.
    if (error != ENOENT) return failed(expected, error);
    // A caller that only looks gets ENOENT as a normal answer. It is logged just for another
    // cluster's storage, where the directory is expected from the other side.
    if (!create) {
        if (remote) QUILLET_LOG(Log(), Level::Error, "stat(%1) failed with ENOENT", expected);
        return ENOENT;
    }
    const int32_t parentError = StatDirectory(files, parent);
    if (parentError == ENOENT) {
        // On another cluster's storage a missing parent is not made. The answer is EIO instead of
        // ENOENT, so the caller can tell this case from a directory that is merely absent. If the
        // parent is there, the last level is still made below.
        if (remote) {
            QUILLET_LOG(Log(), Level::Error, "stat(%1) failed: Converting ENOENT to EIO", parent);
            return EIO;
        }
        if (int32_t made = make(parent)) return made;
    } else if (parentError != 0) {
        return failed(parent, parentError);
    }
    return make(expected);
}

bool DatastoreCoordination::IsRemoteDraloDatastore(const std::string& path) {
    const Ref<ClusterDatastore> datastore = FindDatastore(path);
    return datastore && datastore->IsRemoteDralo();
}

// The callbacks of the protection sink are optional. An unset one reads as not supported here and
// as 0 in GetDraloDsTypeOfDatastore, and SetDatastoreDraloType then does nothing.
bool DatastoreCoordination::IsZezSupported() {
    return _protectionSink.isZezSupported && _protectionSink.isZezSupported();
}

uint32_t DatastoreCoordination::GetDraloDsTypeOfDatastore(const std::string& path, uint32_t dsType) {
    return _protectionSink.draloDsTypeOf ? _protectionSink.draloDsTypeOf(path, dsType) : 0;
}

void DatastoreCoordination::SetDatastoreDraloType(const std::string& path, uint32_t kind) {
    if (_protectionSink.setDraloDsType) _protectionSink.setDraloDsType(path, kind);
}

std::string DatastoreCoordination::HostName(const std::string& hostId) {
    ClusterHostEntry host;
    return _owner.GetHostInfo(hostId, host) ? host.hostName : std::string();
}

// Two queues keep datastore I/O apart: with errorQueue the item goes to the retry queue, so work
// on a datastore that has shown errors does not stand in front of ordinary work. The item runs
// later on a queue, so it must hold references to what it uses.
void DatastoreCoordination::ScheduleDatastoreIO(bool errorQueue, std::function<void()> item) {
    (errorQueue ? _ioRetryWorkQueue : _ioWorkQueue)->Enqueue(std::move(item));
}

bool DatastoreCoordination::GetPowerOnList(uint64_t lastVersion, bool& isolated,
                                           std::set<std::string>& vms, uint64_t& version) {
    return GetPoweredOnSetIfChanged(lastVersion, isolated, vms, version);
}

void DatastoreCoordination::SetDatastoreTypeLookup(DatastoreTypeLookup lookup) {
    _datastoreTypeLookup = std::move(lookup);
}


// Runs the heartbeat pass over the host's heartbeat datastores and, when Beat answers true, queues
// one clean-up of old heartbeat files. The clean-up does disk I/O and is therefore not done in
// this call.
void DatastoreCoordination::HeartbeatDatastores(int64_t nowUs, const HostListRef& list) {
    std::string hostId;
    _owner.GetHostId(hostId);
    // Only on a datastore this host mounts and reaches.
    auto usable = [this](const std::string& path, uint32_t& dsType) {
        // The datastore is looked up anew at each question, so one unmounted or unreachable since
        // the last pass is left out at once. dsType is filled in only when the answer is true.
        Ref<ClusterDatastore> datastore = FindDatastore(path);
        if (!datastore || !datastore->UsableLocally()) return false;
        dsType = datastore->DsType();
        return true;
    };
    if (!_hbSet.Beat(nowUs, list, hostId, usable)) return;
    // The queued clean-up reaches this object through a plain pointer. The owner's reference
    // travels with it and is released when the item is gone, and the host list is held the same
    // way.
    Ref<Quillet::Object> held = _owner.KeepAlive();
    HostListRef snapshot = list;
    ScheduleDatastoreIO(false, [this, held, snapshot] { CleanupHBDatastores(snapshot); });
}

// Runs on a datastore I/O queue; the clean-up clears the running flag when it ends.
void DatastoreCoordination::CleanupHBDatastores(const HostListRef& list) {
    HBDatastore::CleanupDir(*this, *list);
}

// ------------------------------------------------------- datastore changes

void DatastoreCoordination::QueueDsNotification(
    const Ref<Notifications::Notification<Notifications::DsStateChange>>& notification) {
    // Datastore and VM notifications share this one queue, so they are worked off in the order
    // they came. An entry has either ds set or vm set, and ProcessDsNotifications tells the two by
    // that.
    KvxMutex::Locker hold(&_changeListLock);
    _pendingDsNotifications.push_back({notification, std::nullopt});
}

void DatastoreCoordination::QueueVmNotification(
    const Ref<Notifications::Notification<Notifications::VmStateChange>>& notification) {
    // The facts are drawn out before the lock is taken, so a notification with thousands of VMs
    // does not hold up others that want to queue. Unlike the notification, the facts also record
    // how far the work has come.
    VmNotificationFacts facts = FactsOf(*notification);
    KvxMutex::Locker hold(&_changeListLock);
    _pendingDsNotifications.push_back({nullptr, std::move(facts)});
}

size_t DatastoreCoordination::PendingDsNotifications() {
    KvxMutex::Locker hold(&_changeListLock);
    return _pendingDsNotifications.size();
}

// At least one notification, or one VM change of a long one, per pass; the
// rest wait, in their order, ahead of newer ones once the pass has spent its
// budget.
void DatastoreCoordination::ProcessDsNotifications() {
    std::deque<DsVmNotification> work;
    {
        KvxMutex::Locker hold(&_changeListLock);
        // Taking the whole queue in one swap lets new notifications be queued while this pass
        // works, with the lock held just for a moment.
        work.swap(_pendingDsNotifications);
    }
    if (work.empty()) return;
    auto now = [this] { return NowUs(); };
    const int64_t start = now();
    auto over = [&] { return now() - start > _settings.maxNotificationProcessingUs; };
    while (!work.empty()) {
        const int64_t elapsed = now() - start;
        // The budget is checked between entries, so one can run past it. With a budget of 200 ms
        // and three datastore notifications of 150 ms each, the first ends at 150, the second
        // still starts and ends at 300, and the third is deferred.
        if (elapsed > _settings.maxNotificationProcessingUs) {
            QUILLET_LOG(Log(), Level::Verbose,
                        "Spent %1 microseconds processing DsVm notifications - deferring %2 more",
                        elapsed, work.size());
            KvxMutex::Locker hold(&_changeListLock);
            // Put back at the front: what was queued during the pass is newer and must come after.
            // Applied the other way round, an old mount change could overwrite a later one.
            _pendingDsNotifications.insert(_pendingDsNotifications.begin(),
                                           std::make_move_iterator(work.begin()),
                                           std::make_move_iterator(work.end()));
            return;
        }
        if (work.front().ds) {
            ProcessDsChanges(*work.front().ds);
        } else if (work.front().vm) {
            // Stopped over the budget, it is deferred with the rest.
            if (!ProcessVmChanges(*work.front().vm, over)) continue;
        }
        work.pop_front();
    }
}

// The master passes protection attributes to the datastores; every host
// keeps the set of VMs powered on here, which its power-on list carries. A
// notification of thousands of VMs would hold the pass, and with it the
// slaves' heartbeats, for seconds: it is worked off within the budget, and
// the set changes once, as the whole notification says.
bool DatastoreCoordination::ProcessVmChanges(VmNotificationFacts& notification,
                                             const std::function<bool()>& over) {
    // The role is read once for the call, so the changes of one stretch are handled alike; a
    // notification resumed in a later pass reads it again.
    const bool master = _owner.GetCurState() == ElectionState::Master;
    // The first change is done without asking for the time, so each call makes progress even with
    // the budget already spent. If the time runs out after two of five changes, done is 2 and the
    // next call goes on with the third.
    for (bool first = true; notification.done < notification.changes.size();
         first = false) {
        if (!first && over()) return false;
        VmChangeFacts& change = notification.changes[notification.done++];
        if (master) UpdateVmProtection(change.id, change.updates);
        // The results are gathered in the notification itself, so they outlive a deferral. The id
        // is moved out last, after UpdateVmProtection has used it; since done has already passed
        // this entry, it is not read again.
        if (change.poweredOnHere)
            notification.power.push_back({std::move(change.id), *change.poweredOnHere});
    }
    // A full list names every VM: one it leaves out runs here no more.
    UpdateLocallyPoweredOnVms(notification.power, notification.fullList);
    return true;
}

// Which hosts mount each datastore and whether they reach it: the master's
// choice of the host through which it reads a datastore. A full list names
// every datastore this host mounts: one it no longer names was lost while
// nobody could report its removal (lumd unreachable).
void DatastoreCoordination::ProcessDsChanges(
    const Notifications::Notification<Notifications::DsStateChange>& notification) {
    using Change = Notifications::DsStateChange;
    // A full list opens a new generation, and AddDatastore stamps it on the datastores it handles.
    // Going from 4 to 5 with a list that names A and B leaves a datastore C at 4, which is how the
    // end of this method finds it. A datastore refused by AdmitDatastoreAddition is not stamped
    // either and so counts as no longer named.
    if (notification.fullList) ++_datastoreGeneration;
    const std::string localHostId = LocalHostId();
    for (const Ref<Change>& change : notification.changes) {
        if (!change) continue;
        switch (change->changeType) {
            case Change::RemovedFromCluster:
            case Change::Removed:
            case Change::Disabled:
                ProcessDatastoreRemoval(*change, localHostId);
                break;
            case Change::Added:
                if (AdmitDatastoreAddition(*change)) AddDatastore(*change);
                break;
            case Change::Locked:
            case Change::LockedRemotely:
            case Change::LockError:
            case Change::Updated: {
                // These change types do not alter the mounts, so a datastore is not created for
                // them. An empty hostId means that the change is this host's own.
                Ref<ClusterDatastore> datastore = FindDatastore(change->path);
                const bool remote = !change->hostId.empty();
                // The storage's own membership moved: who reaches a VM's
                // metadata may have changed.
                if (datastore && !remote && datastore->DsType() == 4 &&
                    change->draloVmAccessibility.IsSet())
                    datastore->DraloStateChange();
                // A change that carries no accessibility says nothing about reachability. It must
                // not be read as inaccessible, which would stop the heartbeat file here.
                if (!change->accessible) break;
                if (!datastore) {
                    QUILLET_LOG(Log(), Level::Verbose,
                                "Couldn't find datastore %1 for property change", change->path);
                    break;
                }
                datastore->AccessibilityChange(change->hostId, *change->accessible);
                // Only the loss of this host's own access ends its heartbeat I/O on the datastore;
                // a slave's loss does not concern the local file.
                if (!remote && !*change->accessible) DisableHBDatastore(*datastore);
                break;
            }
            default:
                break;
        }
    }
    if (!notification.fullList) return;
    std::vector<Ref<ClusterDatastore>> stale;
    {
        KvxMutex::Locker hold(&_clusterLock);
        // Collected under the lock and handled after it, because removal changes the map that is
        // being walked. Datastores not mounted here are passed over: this host's list never names
        // them, and their old generation means nothing.
        for (const auto& [path, datastore] : _datastores)
            if (datastore->Generation() != _datastoreGeneration && datastore->MountedLocally())
                stale.push_back(datastore);
    }
    // The list is this host's alone: a datastore that slaves still mount
    // stays theirs.
    for (const Ref<ClusterDatastore>& datastore : stale) {
        QUILLET_LOG(Log(), Level::Verbose, "Deleting old datastore %1", datastore->Path());
        DisableHBDatastore(*datastore);
        datastore->LocalMountChange(false, false);
        KvxMutex::Locker hold(&_clusterLock);
        RemoveDatastoreIfUnusedLocked(datastore);
    }
}

// Enters a datastore in the table if it is new and records who mounts it: this host when hostId is
// empty, otherwise that slave. For a known path the type and device path from the change are
// ignored, as they are taken at creation.
void DatastoreCoordination::AddDatastore(const Notifications::DsStateChange& change) {
    const bool remote = !change.hostId.empty();
    Ref<ClusterSlave> slave;
    Ref<ClusterDatastore> datastore;
    {
        KvxMutex::Locker hold(&_clusterLock);
        if (remote) {
            // Looked up again although AdmitDatastoreAddition found it: the lock was released in
            // between and the slave may have left. In that case no mount is recorded for it.
            slave = _owner.SlaveLocked(change.hostId);
        }
        auto found = _datastores.find(change.path);
        if (found != _datastores.end()) datastore = found->second;
        if (!datastore) {
            bool created = false;
            QUILLET_LOG(Log(), Level::Info, "Adding %1 datastore %2", remote ? "remote" : "local",
                        change.path);
            datastore = DatastoreLocked(
                change.path, static_cast<uint32_t>(change.dsType.GetValueOr(0)), created,
                IsZezSupported() ? static_cast<uint32_t>(change.draloDsType.GetValueOr(0)) : 0u);
            if (change.dsType.GetValueOr(0) == 4 && change.draloDsType.IsSet())
                QUILLET_LOG(Log(), Level::Verbose, "Datastore path %1 draloDsType: %2", change.path,
                            static_cast<uint32_t>(change.draloDsType.GetValue()));
            if (change.headPartitionPath) datastore->SetDevicePath(*change.headPartitionPath);
        }
    }
    datastore->SetGeneration(_datastoreGeneration);
    if (remote && !slave) {
        QUILLET_LOG(Log(), Level::Verbose, "No slave %1 for the change of datastore %2",
                    change.hostId, change.path);
        return;
    }
    if (!change.accessible)
        QUILLET_LOG(Log(), Level::Warning,
                    "Add datastore change for %1 doesn't have accessibility property "
                    "set - defaulting to inaccessible",
                    change.path);
    // A missing value counts as unreachable. A datastore wrongly held to be reachable could be
    // chosen for I/O, while one held to be unreachable is put right by the next change that
    // carries the value.
    const bool accessible = change.accessible.GetValueOr(false);
    if (remote)
        datastore->AddMountHost(slave, accessible);
    else
        datastore->LocalMountChange(true, accessible);
    // A datastore reached anew may let hosts run VMs they could not.
    if (accessible) PublishCompatListChange(_context.Notifications());
}

// A removal names the host that no longer mounts the datastore; one that no
// host mounts any more leaves the table.
void DatastoreCoordination::ProcessDatastoreRemoval(const Notifications::DsStateChange& change,
                                                    const std::string& localHostId) {
    const std::string mountHost = change.hostId.empty() ? localHostId : change.hostId;
    QUILLET_LOG(Log(), Level::Info, "Received datastore removal notification path=%1",
                change.path);
    Ref<ClusterDatastore> datastore = FindDatastore(change.path);
    if (!datastore) {
        // A disable for maintenance waits for this host to let go of it.
        QUILLET_LOG(Log(), Level::Info,
                    "Invoke DatastoreUnlockedLocally for removal notification path=%1",
                    change.path);
        DatastoreUnlockedLocally(change.path);
        return;
    }
    // The local heartbeat record is stopped before the mount is taken away, so that its I/O ends
    // first. For a slave only its place among the mount hosts goes, and a slave no longer known
    // has nothing left to remove.
    if (mountHost == localHostId) {
        QUILLET_LOG(Log(), Level::Verbose, "SetMountedLocally to false for path=%1", change.path);
        DisableHBDatastore(*datastore);
        datastore->LocalMountChange(false, false);
    } else {
        Ref<ClusterSlave> slave;
        {
            KvxMutex::Locker hold(&_clusterLock);
            slave = _owner.SlaveLocked(mountHost);
        }
        if (slave) {
            QUILLET_LOG(Log(), Level::Verbose, "RemoveMountHost for path=%1", change.path);
            datastore->RemoveMountHost(slave);
        }
    }
    // Removing one host may leave others, so the table entry goes only if neither a slave nor this
    // host mounts the datastore now, judged under the lock.
    KvxMutex::Locker hold(&_clusterLock);
    RemoveDatastoreIfUnusedLocked(datastore);
}

void DatastoreCoordination::RemoveDatastoreIfUnusedLocked(
    const Ref<ClusterDatastore>& datastore) {
    if (datastore->GetMountHostCount() != 0 || datastore->MountedLocally()) return;
    RemoveDatastore(datastore);
}

void DatastoreCoordination::RemoveDatastore(const Ref<ClusterDatastore>& datastore) {
    const std::string path = datastore->Path();
    auto found = _datastores.find(path);
    // The same path may by now belong to a newer object, added after the caller took its
    // reference. Comparing the pointers keeps the newer entry from being dropped in place of the
    // old one.
    if (found == _datastores.end() || found->second.GetPtr() != datastore.GetPtr()) return;
    // Runs under _clusterLock, held by the caller. The I/O and the slave watches are ended and the
    // protection list is taken out before the erase; DatastoreLocked hands that list to the next
    // object made for the path.
    DisableHBDatastore(*datastore);
    datastore->ClearHeartbeatSlaves();
    // Its protection waits for the datastore to come back.
    if (ProtectSet kept = datastore->TakeLastQvpProtectList(); kept && !kept->entries.empty())
        _protectedVmMap[path] = kept;
    _datastores.erase(found);
    _remoteDatastores.erase(path);
}

// The heartbeat record of a datastore stops its I/O and keeps its files; the
// next pass starts it again once the datastore is mounted and reachable here.
void DatastoreCoordination::DisableHBDatastore(ClusterDatastore& datastore) {
    _hbSet.Disable(datastore.Path());
}

// A datastore only a slave mounts is the master's business, and only while
// that slave is alive to read it.
bool DatastoreCoordination::AdmitDatastoreAddition(const Notifications::DsStateChange& change) {
    // An empty hostId stands for this host. Its own datastores are admitted in any role, while one
    // reported by a slave needs this host to be master and the slave to be registered and live.
    const std::string ownId = LocalHostId();
    const std::string mountHost = change.hostId.empty() ? ownId : change.hostId;
    const bool local = change.hostId.empty();
    QUILLET_LOG(Log(), Level::Info,
                "Adding Datastore : path=%1 mountHost=%2 type=%3 accessible=%4", change.path,
                mountHost,
                change.dsType.IsSet() ? std::to_string(change.dsType.GetValue())
                                      : std::string("<unset>"),
                change.accessible.GetValueOr(false));
    if (!local && _owner.GetCurState() != ElectionState::Master) {
        QUILLET_LOG(Log(), Level::Verbose, "Ignoring remote datastore when !master");
        return false;
    }
    // With this setting on, a datastore is not entered on account of this host's own mount, so it
    // is known here just through the slaves that report it.
    if (local && KvxConfig::GetBool(false, "qel.forceRemoteDatastore")) {
        QUILLET_LOG(Log(), Level::Verbose, "Skipping local datastore %1", change.path);
        return false;
    }
    if (local) return true;
    KvxMutex::Locker hold(&_clusterLock);
    const Ref<ClusterSlave> found = _owner.SlaveLocked(mountHost);
    if (!found) {
        QUILLET_LOG(Log(), Level::Verbose, "Can't find host %1 while adding datastore %2",
                    mountHost, change.path);
        return false;
    }
    if (found->state.load() != SlaveState::Live) {
        QUILLET_LOG(Log(), Level::Verbose, "Host %1 isn't alive while adding datastore %2",
                    mountHost, change.path);
        return false;
    }
    return true;
}

// ------------------------------------------------ slaves' datastore heartbeats

std::string DatastoreCoordination::LocalHostId() {
    std::string hostId;
    _owner.GetHostId(hostId);
    return hostId;
}

int64_t DatastoreCoordination::LivenessNowUs() {
    return NowUs();
}

void DatastoreCoordination::DatastoreUnlockedLocally(const std::string& path) {
    QUILLET_LOG(Log(), Level::Verbose, "Datastore %1 unlocked locally", path);
    if (_datastoreReleasedSink) _datastoreReleasedSink(path);
}


void DatastoreCoordination::PowerOnListRead(const Ref<ClusterSlave>& slave,
                                            const PowerOnListRecord& record) {
    QUILLET_LOG(Log(), Level::Verbose, "Power-on list of partitioned slave %1: version %2, %3 VMs",
                record.hostId, record.version, record.paths.size());
    // The record read from disk is the base part of the change. It is assigned through the base
    // type, and the slave it was read for is added, which keeps that slave alive while the change
    // waits.
    SlavePowerOnListChange change;
    static_cast<PowerOnListRecord&>(change) = record;
    change.slave = slave;
    QueueSlavePowerOnListChange(change);
}

void DatastoreCoordination::QueueSlavePowerOnListChange(const SlavePowerOnListChange& change) {
    KvxMutex::Locker hold(&_changeListLock);
    // A later read of the host says all an earlier one did.
    for (SlavePowerOnListChange& queued : _pendingPowerOnListChanges)
        if (queued.hostId == change.hostId) {
            queued = change;
            return;
        }
    _pendingPowerOnListChanges.push_back(change);
}

std::vector<DatastoreCoordination::SlavePowerOnListChange>
DatastoreCoordination::TakePartitionedPowerOnLists() {
    KvxMutex::Locker hold(&_changeListLock);
    std::vector<SlavePowerOnListChange> out;
    out.swap(_pendingPowerOnListChanges);
    return out;
}

// Passes on the power-on lists read for partitioned slaves. The lists are taken out of the queue
// first, and each is checked against the slave as it is now, since its state may have changed
// while the list waited.
void DatastoreCoordination::ProcessSlavePowerOnListChanges() {
    for (const SlavePowerOnListChange& record : TakePartitionedPowerOnLists()) {
        QUILLET_LOG(Log(), Level::Verbose,
                    "ProcessSlavePowerOnListChanges host %1 listVersion=%2 isolated=%3 "
                    "poweredOnVms=%4",
                    record.hostId, record.version, record.isolated, record.paths.size());
        bool stored = false, partitioned = false;
        {
            KvxMutex::Locker hold(&_clusterLock);
            const Ref<ClusterSlave> found = _owner.SlaveLocked(record.hostId);
            // The record read for: a slave that left and came back since
            // has a new one.
            stored = found && found->sequence == record.instanceId;
            partitioned = stored && found->state == SlaveState::Partitioned;
        }
        if (!stored) {
            QUILLET_LOG(Log(), Level::Verbose,
                        "ProcessSlavePowerOnListChanges: Slave %1 not found or doesn't match",
                        record.hostId);
            continue;
        }
        // A slave that is no longer partitioned can report over its connection, so a list read
        // from disk is dropped. The sink is called with no lock held, and a VM path that occurs
        // twice goes in once.
        if (!partitioned || !_partitionedHostSink) continue;
        PartitionedHostStateChange change;
        change.hostId = record.hostId;
        change.isolated = record.isolated;
        change.version = record.version;
        change.vms.insert(record.paths.begin(), record.paths.end());
        _partitionedHostSink(change);
    }
}

Ref<ClusterDatastore> DatastoreCoordination::DatastoreLocked(const std::string& path,
                                                             uint32_t dsType, bool& created,
                                                             uint32_t draloDsType) {
    // The subscript makes an empty entry when the path is new, and that emptiness is the sign of
    // creation. The caller holds _clusterLock, so nobody sees the entry before it is filled and
    // set up below.
    Ref<ClusterDatastore>& entry = _datastores[path];
    created = !entry;
    if (created) {
        entry = new ClusterDatastore(*this, path, dsType, _settings.heartbeat.lockVerifyUs,
                                     draloDsType);
        entry->SetHbCheck(this, _settings.hbCheck);
        entry->SetLockSettings(_settings.lock);
        entry->SetPowerOffCreateTimeout(_settings.powerOffFileCreateTimeoutUs);
        // What the management server protects on it, kept until now.
        auto kept = _protectedVmMap.find(path);
        // The kept list moves from the side map to the new datastore. Erasing it here leaves one
        // owner; otherwise an outdated copy could be applied again when the datastore next comes
        // back.
        if (kept != _protectedVmMap.end()) {
            entry->NewQvpProtectList(kept->second, false);
            _protectedVmMap.erase(kept);
        }
    }
    return entry;
}

// The datastore is derived from the VM's path. The text given as missing is a log format whose %1
// is the datastore path, so each caller can name its own operation.
Ref<ClusterDatastore> DatastoreCoordination::DatastoreOfVm(const std::string& vmPath,
                                                           const char* missing) {
    const std::string path = GetDatastorePath(vmPath);
    Ref<ClusterDatastore> datastore = FindDatastore(path);
    if (!datastore) QUILLET_LOG(Log(), Level::Error, missing, path);
    return datastore;
}

// The result says whether the datastore was found, not whether the file was made; that outcome
// goes to the callback. On false the callback has not been handed on and will not be called, so
// the requester must act on the result.
bool DatastoreCoordination::CreatePowerOffFile(const std::string& vmPath,
                                               PowerOffCallback callback) {
    Ref<ClusterDatastore> datastore =
        DatastoreOfVm(vmPath, "CreatePowerOffFile: Couldn't find datastore %1");
    // A duplicate is already on its way: its requester hears of that one.
    if (datastore) datastore->AddPowerOffFile(vmPath, std::move(callback));
    return datastore != nullptr;
}

uint32_t DatastoreCoordination::CancelPowerOffFile(const std::string& vmPath) {
    Ref<ClusterDatastore> datastore =
        DatastoreOfVm(vmPath, "CancelStatus: Couldn't find datastore %1");
    // Without a datastore the answer is 1; otherwise it is whatever the datastore answers for the
    // VM.
    return datastore ? datastore->CancelPowerOffFileCreation(vmPath) : 1;
}

bool DatastoreCoordination::CheckPowerOffFile(const std::string& vmPath,
                                              PowerOffCallback callback) {
    Ref<ClusterDatastore> datastore =
        DatastoreOfVm(vmPath, "Couldn't find datastore %1 so check is not done");
    if (datastore) datastore->CheckIfPowerOffFileExists(vmPath, std::move(callback));
    return datastore != nullptr;
}

bool DatastoreCoordination::CheckIfPowerOffFileExists(const std::string& vmPath,
                                                      PowerOffFileCheck callback) {
    // Wraps the caller's callback in one of the datastore's type. It is captured by value because
    // the check can end after this call has returned.
    return CheckPowerOffFile(vmPath, [callback](const std::string& path,
                                                ClusterDatastore::PowerOffFileOpStatus status) {
        callback(path, status);
    });
}

bool DatastoreCoordination::RemovePowerOffFile(const std::string& vmPath) {
    return RemoveOnDatastoreOf(vmPath, &ClusterDatastore::RemovePowerOffFile);
}

bool DatastoreCoordination::RemoveLeftPowerOffFile(const std::string& vmPath) {
    return RemoveOnDatastoreOf(vmPath, &ClusterDatastore::RemoveLeftPowerOffFile);
}

// Shared by the two removals, which differ only in the datastore method passed in. True means that
// the datastore was found, not that a file was there or has gone.
bool DatastoreCoordination::RemoveOnDatastoreOf(
    const std::string& vmPath, void (ClusterDatastore::*remove)(const std::string&)) {
    Ref<ClusterDatastore> datastore =
        DatastoreOfVm(vmPath, "Couldn't find datastore %1 so file not removed");
    if (datastore) (datastore.GetPtr()->*remove)(vmPath);
    return datastore != nullptr;
}

// On false the callback is dropped without a call, since there is no datastore whose lock could be
// checked.
bool DatastoreCoordination::CheckDatastoreLock(const std::string& path, LockCallback callback) {
    Ref<ClusterDatastore> datastore = FindDatastore(path);
    if (!datastore) {
        QUILLET_LOG(Log(), Level::Verbose, "%1 not found during datastore lock check", path);
        return false;
    }
    datastore->CheckIfLocked(std::move(callback));
    return true;
}

void DatastoreCoordination::CheckDatastores(int64_t nowUs, bool isMaster) {
    // Lock state changes are handled at every call, ahead of the interval test, so they do not
    // wait for the next full check.
    ProcessLockStateChanges();
    // The first call finds no earlier time and runs the check. With an interval of 10 seconds and
    // calls at 0, 4 and 10, the checks run at 0 and 10. The time is taken at the start, so the
    // length of a check does not push the next one back.
    if (_lastDatastoreCheck &&
        nowUs - *_lastDatastoreCheck < _settings.datastoreCheckTimeUs)
        return;
    _lastDatastoreCheck = nowUs;
    std::vector<Ref<ClusterDatastore>> datastores;
    {
        KvxMutex::Locker hold(&_clusterLock);
        for (const auto& entry : _datastores) datastores.push_back(entry.second);
    }
    // Completed changes are gathered over the datastores and reported once after the loop, whereas
    // pending ones are passed on datastore by datastore. Empty sets are not reported, and unset
    // callbacks are passed over.
    std::set<std::string> protectedVms, unprotectedVms;
    const ProtectionSink& sink = _protectionSink;
    for (const Ref<ClusterDatastore>& datastore : datastores) {
        if (!isMaster) {
            // Off the master a datastore gets just its own check, and no protection changes are
            // gathered from it.
            datastore->CheckNonMasterDatastore();
            continue;
        }
        ClusterDatastore::TrackedChanges tracked;
        datastore->CheckMasterDatastore(tracked);
        if (sink.desireProtected) {
            if (!tracked.pendingProtect.empty()) sink.desireProtected(tracked.pendingProtect, true);
            if (!tracked.pendingUnprotect.empty())
                sink.desireProtected(tracked.pendingUnprotect, false);
        }
        protectedVms.insert(tracked.protectedChanges.begin(), tracked.protectedChanges.end());
        unprotectedVms.insert(tracked.unprotectedChanges.begin(), tracked.unprotectedChanges.end());
    }
    if (!protectedVms.empty() && sink.setProtected) sink.setProtected(protectedVms);
    if (!unprotectedVms.empty() && sink.setUnprotected) sink.setUnprotected(unprotectedVms);
}

// Takes _clusterLock itself, so code that already holds it looks in _datastores directly, as
// OnProtectionChange does. The reference returned keeps the datastore alive even if it leaves the
// table right after.
Ref<ClusterDatastore> DatastoreCoordination::FindDatastore(const std::string& path) {
    KvxMutex::Locker hold(&_clusterLock);
    auto found = _datastores.find(path);
    return found == _datastores.end() ? nullptr : found->second;
}

// Called under the slave record's lock: only the host list is read and the
// request queued for the main loop.
bool DatastoreCoordination::QueueHbWatch(ClusterSlave* slave, bool start) {
    // A start is refused when the host is unknown or names no heartbeat datastores, as there would
    // be nothing to read; the caller learns this from the false. A stop is accepted without these
    // checks, so a watch can still be ended for a host that has left the list.
    if (start) {
        ClusterHostEntry host;
        if (!_owner.GetHostInfo(slave->hostId, host) || host.heartbeatDatastores.empty()) return false;
    }
    KvxMutex::Locker hold(&_changeListLock);
    // The raw pointer is turned into a reference, so the slave record lasts until
    // ProcessHbWatchChanges has dealt with the request.
    _pendingHbWatch.emplace_back(Ref<ClusterSlave>(slave), start);
    return true;
}

void DatastoreCoordination::ProcessHbWatchChanges(int64_t nowUs) {
    std::vector<std::pair<Ref<ClusterSlave>, bool>> changes;
    {
        KvxMutex::Locker hold(&_changeListLock);
        changes.swap(_pendingHbWatch);
    }
    // Requests are worked off in the order they were queued, so a start followed by a stop for the
    // same slave ends unwatched.
    for (const auto& [slave, start] : changes) {
        if (!start) {
            // Every datastore: the host may have left the list meanwhile.
            std::vector<std::pair<std::string, Ref<ClusterDatastore>>> watched;
            {
                KvxMutex::Locker hold(&_clusterLock);
                watched.assign(_remoteDatastores.begin(), _remoteDatastores.end());
            }
            for (const auto& [path, datastore] : watched) {
                QUILLET_LOG(Log(), Level::Verbose, "StopHBDatastoreChecking datastore %1 slave %2",
                            path, slave->hostId);
                // An answer other than 0 keeps the datastore in the watched table; at 0 it is
                // taken out, and CheckSlaveHeartbeats no longer visits it.
                if (datastore->RemoveHeartbeatSlave(slave) != 0) continue;
                KvxMutex::Locker hold(&_clusterLock);
                _remoteDatastores.erase(path);
            }
            continue;
        }
        ClusterHostEntry host;
        if (!_owner.GetHostInfo(slave->hostId, host)) continue;
        for (const std::string& path : host.heartbeatDatastores) {
            Ref<ClusterDatastore> datastore;
            bool created = false;
            uint32_t dsType = 0;
            // The lookup is made before _clusterLock is taken. If it fails or is not set, the
            // datastore counts as not mounted here, but it is still entered so that the slave can
            // be watched on it.
            const bool mounted = _datastoreTypeLookup && _datastoreTypeLookup(path, dsType);
            {
                KvxMutex::Locker hold(&_clusterLock);
                datastore = DatastoreLocked(path, dsType, created);
            }
            // Only a new entry gets its mount state from the lookup, with mounted also taken as
            // reachable. An existing one has its state from the change notifications, which know
            // more.
            if (created) datastore->LocalMountChange(mounted, mounted);
            // An answer of 0 means that there is nothing to watch on this datastore, so it is not
            // put into the watched table.
            if (datastore->AddHeartbeatSlave(slave, nowUs) == 0) continue;
            KvxMutex::Locker hold(&_clusterLock);
            _remoteDatastores[path] = datastore;
        }
    }
}

void DatastoreCoordination::CheckSlaveHeartbeats(int64_t nowUs) {
    std::vector<Ref<ClusterDatastore>> datastores;
    {
        KvxMutex::Locker hold(&_clusterLock);
        // Copied out so that the checks run without _clusterLock, which the datastore table needs
        // meanwhile. The references keep the datastores alive if a removal comes in between.
        for (auto& [path, datastore] : _remoteDatastores) datastores.push_back(datastore);
    }
    for (const Ref<ClusterDatastore>& datastore : datastores)
        datastore->CheckSlaveHeartbeats(nowUs);
}

// On a slave: the master asks for the heartbeats on a datastore this host
// mounts; the reading runs on the datastore I/O queue the master's error
// flag names.
// A request that cannot be served is answered as failed, with its path
// alone, so that the master ends its read instead of waiting for it.
void DatastoreCoordination::OnReadHeartbeat(MsgConnection* connection, MsgLib::Msg* msg) {
    ReadHeartbeatRequest request;
    bool pathRead = false;
    const MsgCheck check = Decode(*msg, request, &pathRead);
    // The path is what ties a reply to the master's read. If not even that could be decoded, no
    // useful reply can be made and the failed check is just reported.
    if (!pathRead) {
        Passed(check, connection);
        return;
    }
    auto refuse = [&] {
        Ref<MsgLib::Msg> out;
        ReadHeartbeatResult result;
        result.path = request.path;
        Encode(ReadHeartbeatReply{0, 0, FormatReadHeartbeatText(false, result)}, out);
        TrySend(connection, out, "SendHbMsgReply Couldn't send reply: %1");
    };
    if (!Passed(check, connection)) {
        refuse();
        return;
    }
    if (!_owner.IsMasterConnection(connection)) {
        QUILLET_LOG(Log(), Level::Warning, "ProcessReadHBMsg: Master cnx mismatch");
        refuse();
        return;
    }
    Ref<ClusterDatastore> datastore = FindDatastore(request.path);
    if (!datastore) {
        uint32_t dsType = 0;
        // A datastore that no notification has brought yet is still served if the type lookup
        // knows it. The table entry is then made here with the type found.
        if (!_datastoreTypeLookup || !_datastoreTypeLookup(request.path, dsType)) {
            QUILLET_LOG(Log(), Level::Warning, "ProcessReadHBMsg: Couldn't find datastore %1",
                        request.path);
            refuse();
            return;
        }
        KvxMutex::Locker hold(&_clusterLock);
        bool created = false;
        // Another thread may have entered the path since FindDatastore looked; DatastoreLocked
        // then answers that object instead of making a second one.
        datastore = DatastoreLocked(request.path, dsType, created);
    }
    Ref<MsgConnection> master(connection);
    // Reading the heartbeats is disk I/O, so it leaves the message thread. The item holds the
    // datastore and the connection by reference and a copy of the request, because the message and
    // the caller's frame are gone when it runs.
    ScheduleDatastoreIO(request.ioError, [datastore, master, request] {
        const ClusterDatastore::HbReadReply reply = datastore->ProcessReadHeartbeatRequest(request);
        Ref<MsgLib::Msg> out;
        Encode(ReadHeartbeatReply{reply.ok ? 1u : 0u, static_cast<uint32_t>(reply.error),
                                  reply.text},
               out);
        TrySend(master.GetPtr(), out, "SendHbMsgReply Couldn't send reply: %1");
    });
}

void DatastoreCoordination::OnReadHeartbeatReply(MsgConnection* connection, MsgLib::Msg* msg) {
    ReadHeartbeatReply reply;
    if (!Passed(Decode(*msg, reply), connection)) return;
    ReadHeartbeatResult result;
    // The form of the text depends on whether the slave reports success, so the status goes into
    // the parsing too. A text that does not parse is treated like a message that does not decode.
    if (!Passed(ParseReadHeartbeatText(reply.text, reply.status1 == 1, result), connection))
        return;
    // The sender is identified by its connection and not by anything in the text, so a slave's
    // answer counts as its own alone.
    Ref<ClusterSlave> slave = _owner.RegisteredSlave(connection);
    if (!slave) return;
    Ref<ClusterDatastore> datastore = FindDatastore(result.path);
    if (!datastore) {
        QUILLET_LOG(Log(), Level::Warning, "ProcessReadHBReply: Couldn't find datastore %1",
                    result.path);
        return;
    }
    datastore->ProcessReadHeartbeatReply(slave->hostId, reply.status1 == 1,
                                         static_cast<int32_t>(reply.status2), result);
}

// Types 18 and 23. A release comes from the master or from a registered
// slave; a lost lock only from a registered slave. The datastore itself
// checks that it shares the lock with that connection.
void DatastoreCoordination::OnDatastoreLockMsg(MsgConnection* connection, MsgLib::Msg* msg) {
    const bool released = msg->GetType() == QEL_DATASTORE_RELEASED_MSG;
    DatastoreLockMsg lock;
    const MsgCheck check = Decode(*msg, lock);
    if (!check.ok) {
        QUILLET_LOG(Log(), Level::Verbose,
                    released ? "ProcessReleasedDatastoreMsg: Bad path" : "ProcessLostLockMsg: Bad path");
        Passed(check, connection);
        return;
    }
    // The master is accepted for a release only. A lost lock arriving on the master's connection
    // passes just if that connection also belongs to a registered slave.
    if (!(released && _owner.IsMasterConnection(connection)) && !_owner.RegisteredSlave(connection)) {
        QUILLET_LOG(Log(), Level::Warning, "Datastore message from unknown connection %1",
                    connection->GetName());
        return;
    }
    if (released) QUILLET_LOG(Log(), Level::Verbose, "Datastore %1 has been released", lock.path);
    Ref<ClusterDatastore> datastore = FindDatastore(lock.path);
    if (!datastore) {
        QUILLET_LOG(Log(), Level::Warning,
                    released ? "Couldn't find datastore %1" : "ProcessLostLockMsg: Couldn't find datastore %1",
                    lock.path);
        return;
    }
    // Both messages have the same layout. The second field is the request's id in a release, while
    // for a lost lock it is passed on as a signed number.
    if (released)
        datastore->DatastoreReleased(connection, lock.requestId);
    else
        datastore->ProcessLostLock(connection, static_cast<int32_t>(lock.requestId));
}

// Type 19, on a slave: only its master may ask it to hold a lock.
void DatastoreCoordination::OnAcquireDatastore(MsgConnection* connection, MsgLib::Msg* msg) {
    AcquireDatastore acquire;
    const MsgCheck check = Decode(*msg, acquire);
    if (!check.ok) {
        QUILLET_LOG(Log(), Level::Verbose, "ProcessAcquireDatastoreMsg: Bad path");
        Passed(check, connection);
        return;
    }
    QUILLET_LOG(Log(), Level::Verbose, "ProcessAcquireDatastoreMsg: Acquiring datastore %1",
                acquire.path);
    // Each branch sets the status for the refusal that fits, tested in order of peer, role and
    // datastore. The lookup comes after the first two, so a peer that is not the master learns
    // nothing about which datastores exist here.
    uint32_t status = 0;
    Ref<ClusterDatastore> datastore;
    // A peer that is not this slave's master is told so, as a master that
    // this host does not serve is: it must not wait for an acquire.
    if (!_owner.IsMasterConnection(connection)) {
        QUILLET_LOG(Log(), Level::Warning, "ProcessAcquireDatastoreMsg: Master cnx mismatch");
        status = ClusterDatastore::AcquireNotSlave;
    } else if (_owner.GetCurState() != ElectionState::Slave) {
        QUILLET_LOG(Log(), Level::Error, "ProcessAcquireDatastoreMsg: Non-slave for datastore %1",
                    acquire.path);
        status = ClusterDatastore::AcquireNotSlave;
    } else if (!(datastore = FindDatastore(acquire.path))) {
        QUILLET_LOG(Log(), Level::Warning, "ProcessAcquireDatastoreMsg: Couldn't find datastore %1",
                    acquire.path);
        status = ClusterDatastore::AcquireDirFailed;
    } else {
        // The connection is handed over as a reference so that the answer can be sent when the
        // acquire ends. A status of 0 means that the acquire is under way and no reply is due from
        // here; another value falls through to the failure reply, so the master gets one in either
        // case.
        status = datastore->BeginRemoteAcquire(acquire.requestId, acquire.option != 0,
                                               acquire.retry, Ref<MsgConnection>(connection));
        if (status == 0) return;
    }
    QUILLET_LOG(Log(), Level::Verbose, "SendFailedAcquire: %1", status);
    AcquireDatastoreReply reply;
    reply.status = status;
    reply.path = acquire.path;
    Ref<MsgLib::Msg> out;
    Encode(reply, false, false, out);
    TrySend(connection, out, "SendFailedAcquire: Exception sending to master: %1");
}

// Type 20, on the master: the list a proxy holds for it, from a registered
// slave only.
void DatastoreCoordination::OnAcquireDatastoreReply(MsgConnection* connection, MsgLib::Msg* msg) {
    // A feature that is not known gives a null pointer and counts as off. Both values go into
    // Decode, because the form in which the message is read depends on them.
    const uint8_t* fast = FeatureState_Lookup("FastUpgrade");
    const uint8_t* pmem = FeatureState_Lookup("PMemHA_V1");
    AcquireDatastoreReply reply;
    if (!Passed(Decode(*msg, fast && *fast, pmem && *pmem, reply), connection)) return;
    QUILLET_LOG(Log(), Level::Verbose, "ProcessAcquireDatastoreReply: path %1", reply.path);
    if (Ref<ClusterDatastore> datastore =
            SlavesDatastore(connection, reply.path, Level::Error, "Non-existent datastore"))
        datastore->SlaveDatastoreAcquireComplete(connection, reply);
}

Ref<ClusterDatastore> DatastoreCoordination::SlavesDatastore(MsgConnection* connection,
                                                             const std::string& path, int32_t level,
                                                             const char* missing) {
    // The connection is checked before the path is looked up, so a stranger is turned away first.
    // Both refusals give null, and the callers then drop the message.
    if (!_owner.RegisteredSlave(connection)) {
        QUILLET_LOG(Log(), Level::Warning, "Datastore message from unknown connection %1",
                    connection->GetName());
        return nullptr;
    }
    Ref<ClusterDatastore> datastore = FindDatastore(path);
    if (!datastore) QUILLET_LOG(Log(), level, missing, path);
    return datastore;
}

// Type 21, on a slave: only its master may change a list it holds for it.
// A request that does not read, or that comes from another peer, is
// answered as failed, so the asker ends its round instead of waiting.
void DatastoreCoordination::OnProtectionChange(MsgConnection* connection, MsgLib::Msg* msg) {
    ProtectionChangeRequest request;
    const MsgCheck check =
        Decode(*msg, ProtectionSwitch("FastUpgrade"), ProtectionSwitch("PMemHA_V1"), request);
    Ref<ClusterDatastore> datastore;
    bool ok = false;
    if (!check.ok) {
        Passed(check, connection);
    } else if (!_owner.IsMasterConnection(connection)) {
        // Refused, as for a datastore this host does not hold for it.
        QUILLET_LOG(Log(), Level::Warning, "ProcessChangeProtectMsg: Master cnx mismatch");
    } else {
        // The lock is held across the lookup and the start of the change, so the datastore cannot
        // be removed from the table between them. This is why the map is searched here directly
        // and not through FindDatastore.
        KvxMutex::Locker hold(&_clusterLock);
        auto found = _datastores.find(request.path);
        if (found == _datastores.end())
            QUILLET_LOG(Log(), Level::Warning,
                        "Couldn't find datastore %1 so slave rejects the request", request.path);
        else
            ok = found->second->BeginRemoteProtectionChange(connection, request);
    }
    // The datastore has taken the request on and answers when the change is done. A reply from
    // here as well would end the master's round too early.
    if (ok) return;
    ProtectionChangeReply reply;
    reply.path = request.path;
    // EINVAL marks a request that could not be read. A refusal because of the peer, the datastore
    // or its state carries 0, so the two kinds differ at the receiver.
    reply.error = check.ok ? 0 : EINVAL;
    Ref<MsgLib::Msg> out;
    Encode(reply, out);
    TrySend(connection, out, "Couldn't send reply: %1");
}

// Type 22, on the master: from a registered slave; the datastore believes
// only its proxy.
void DatastoreCoordination::OnProtectionChangeReply(MsgConnection* connection, MsgLib::Msg* msg) {
    ProtectionChangeReply reply;
    // A reply that does not decode is dropped here after its check is reported. Otherwise the
    // datastore gets it together with the connection, which it needs to tell whether its proxy is
    // the sender.
    if (!Passed(Decode(*msg, reply), connection)) return;
    if (Ref<ClusterDatastore> datastore =
            SlavesDatastore(connection, reply.path, Level::Warning,
                            "ProcessChangeProtectReply: Couldn't find datastore %1"))
        datastore->ProcessProtectionChangeReply(connection, reply);
}

}  // namespace Brix::Cluster
