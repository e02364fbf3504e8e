// The hosts that mount a datastore, and the master's reading of other
// hosts' heartbeats on it, locally or through a slave that mounts it.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <sstream>

#include "brix/public/InventoryChanges.h"
#include "brix/qel/cluster/ClusterChanges.h"
#include "brix/qel/cluster/ClusterLoggers.h"
#include "brix/qel/cluster/datastores/TarvoUtils.h"
#include "brix/qel/cluster/protection/ProtectedList.h"
#include "brix/qel/common/BrixUtil.h"
#include "brix/qel/events/Notifications.h"
#include "quillet/system/Clock.h"
#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;
using Quillet::Ref;

namespace Brix::Cluster {

namespace {

// A power-on list larger than this is not read: it would name more VMs
// than a host can run.
constexpr int64_t kMaxPowerOnListBytes = 16 << 20;

// The modification time of a heartbeat file; a missing file, and anything
// that is not a regular file (a planted link), reads 0.
int32_t HeartbeatFileValue(Brix::AgentFileSystem& files, const std::string& path,
                           uint64_t& value) {
    struct stat st {};
    value = 0;
    if (int32_t error = files.Lstat(path, st)) return error == ENOENT ? 0 : error;
    if (S_ISREG(st.st_mode)) value = static_cast<uint64_t>(st.st_mtime);
    return 0;
}

}  // namespace

ClusterDatastore::HbCheckSettings ClusterDatastore::HbCheckSettings::Read(
    Brix::AgentSettings& from) {
    auto seconds = [&from](const char* key, int64_t fallbackSeconds) {
        return ConfigSecondsUs(from, key, fallbackSeconds);
    };
    HbCheckSettings s;
    s.checkIntervalUs = seconds("qel.datastoreHeartbeatCheckInterval", 10);
    s.forceCheckSlaveConnectUs = seconds("qel.forceHBCheckSlaveConnectTime", 60);
    s.ioRetryUs = seconds("qel.ioRetryTime", 60);
    s.powerOnListCheckIntervalUs = seconds("powerOnListCheckInterval", 15);
    s.errorTimeoutUs = seconds("qel.cluster.datastoreErrorTimeoutSec", 600);
    return s;
}

void ClusterDatastore::SetHbCheck(HbCheckOwner* owner, const HbCheckSettings& settings) {
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    _hbOwner = owner;
    _hbSettings = settings;
}

void PublishCompatListChange(Notifications::Bus& bus) {
    using Notifications::CompatListChange;
    Ref<Notifications::Notification<CompatListChange>> notification(
        new Notifications::Notification<CompatListChange>(new CompatListChange));
    notification->NotifyListeners(bus);
}

Notifications::Bus& ClusterDatastore::HbCheckOwner::NotificationBus() {
    return Notifications::ProcessBus();
}

// ---------------------------------------------------------------- mount hosts

void ClusterDatastore::AddMountHost(const Ref<ClusterSlave>& slave, bool accessible) {
    Ref<RemoteMountHost> host(new RemoteMountHost);
    host->slave = slave;
    host->isAccessible = accessible;
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    _mountHosts[slave->hostId] = host;
    if (accessible) {
        _recheckProtection = true;
        _inaccessibleMetadataVms.clear();
    }
}

void ClusterDatastore::ResetMountHosts() {
    const std::string localId = _hbOwner ? _hbOwner->LocalHostId() : std::string();
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    Ref<RemoteMountHost> local;
    auto found = _mountHosts.find(localId);
    if (found != _mountHosts.end() && !found->second->slave) local = found->second;
    _mountHosts.clear();
    if (local) {
        local->ioFailTime = 0;
        local->ioErr = 0;
        _mountHosts[localId] = local;
    }
    _resetOnRelease = true;
    ReleaseDatastoreLocked(true);
}

void ClusterDatastore::Shutdown() {
    ClearHeartbeatSlaves();
    ResetMountHosts();
}

bool ClusterDatastore::RemoveMountHost(const Ref<ClusterSlave>& slave) {
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    auto found = _mountHosts.find(slave->hostId);
    const bool removed =
        found != _mountHosts.end() && found->second->slave.GetPtr() == slave.GetPtr();
    if (removed) _mountHosts.erase(found);
    // Also when a newer record of the same host took the mount entry over:
    // the lock went with the record it was held through.
    if (_proxySlave.GetPtr() == slave.GetPtr()) {
        QUILLET_LOG(Log(), Level::Verbose, "No longer proxying through %1 for %2", slave->hostId,
                    _path);
        ReleaseDatastoreLocked(true);
    }
    return removed;
}

void ClusterDatastore::LocalMountChange(bool mounted, bool accessible) {
    const std::string localId = _hbOwner ? _hbOwner->LocalHostId() : std::string();
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    _mountedLocally = mounted;
    _accessibleLocally = accessible;
    _recheckProtection = true;
    if (mounted && accessible) _inaccessibleMetadataVms.clear();
    if (!mounted) {
        // What this host held on the datastore goes with the mount.
        if ((!_list && !_acquiring) || _proxySlave) {
            QUILLET_LOG(Log(), Level::Info,
                        "Invoke DatastoreUnlockedLocally for unmounted local datastore path=%1",
                        _path);
            if (_hbOwner) _hbOwner->DatastoreUnlockedLocally(_path);
        } else {
            ReleaseDatastoreLocked(true);
        }
        _mountHosts.erase(localId);
        return;
    }
    auto& host = _mountHosts[localId];
    if (!host) host = new RemoteMountHost;
    host->isAccessible = accessible;
}

void ClusterDatastore::AccessibilityChange(const std::string& hostId, bool accessible) {
    const std::string localId = _hbOwner ? _hbOwner->LocalHostId() : std::string();
    bool regained = false;
    {
        KvxMutex::Locker hold(_datastoreLock.GetPtr());
        auto found = _mountHosts.find(hostId.empty() ? localId : hostId);
        if (hostId.empty()) {
            if (_accessibleLocally != accessible)
                QUILLET_LOG(Log(), Level::Verbose,
                            "Local datastore %1 accessibility change: %2 => %3", _path,
                            _accessibleLocally, accessible);
            regained = !_accessibleLocally && accessible;
            _accessibleLocally = accessible;
        } else if (found != _mountHosts.end()) {
            if (found->second->isAccessible != accessible)
                QUILLET_LOG(Log(), Level::Verbose,
                            "Datastore %1 accessibility on host %2 change: %3 => %4", _path,
                            hostId, found->second->isAccessible, accessible);
            regained = !found->second->isAccessible && accessible;
        }
        bool lost = false;
        if (found != _mountHosts.end()) {
            lost = found->second->isAccessible && !accessible;
            found->second->isAccessible = accessible;
        }
        // A lock held through a host that lost access, or here, cannot be kept.
        if (hostId.empty() ? lost && !_proxySlave
                           : lost && _proxySlave && _proxySlave->hostId == hostId)
            ReleaseDatastoreLocked(true);
    }
    // Which hosts can run which VMs may have changed with the access.
    if (regained)
        PublishCompatListChange(_hbOwner ? _hbOwner->NotificationBus()
                                         : Notifications::ProcessBus());
}

bool ClusterDatastore::MountedLocally() {
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    return _mountedLocally;
}

bool ClusterDatastore::UsableLocally() {
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    return _mountedLocally && _accessibleLocally;
}

uint32_t ClusterDatastore::GetMountHostCount() {
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    return static_cast<uint32_t>(_mountHosts.size());
}

// The local host while it works; then the last host that succeeded; then a
// live slave without an error, or the host whose error is oldest, the local
// one among them: with every slave gone, a local mount that once failed is
// still the way to the heartbeats. A host with a heartbeat read outstanding,
// the local one too, is not chosen for another: a read that hangs here is
// no reason to read nothing.
Ref<ClusterDatastore::RemoteMountHost> ClusterDatastore::FindMountHost(bool forHeartbeatCheck) {
    const std::string localId = _hbOwner ? _hbOwner->LocalHostId() : std::string();
    auto local = _mountHosts.find(localId);
    if (local != _mountHosts.end() && local->second->isAccessible) {
        RemoteMountHost& host = *local->second;
        if (host.ioErr != 0 &&
            _owner.NowUs() - static_cast<int64_t>(host.ioFailTime) > _hbSettings.errorTimeoutUs) {
            QUILLET_LOG(Log(), Level::Info, "Timing out I/O error on local datastore %1", _path);
            host.ioFailTime = 0;
            host.ioErr = 0;
            _ioFailSlave.clear();
        }
        if (host.ioFailTime == 0 && !(forHeartbeatCheck && _localHbCheckInProgress))
            return local->second;
    }
    if (local == _mountHosts.end() && IsDistributedStorage()) {
        QUILLET_LOG(Log(), Level::Info, "Dralo datastore not mounted - no proxy. Awaiting remount");
        return nullptr;
    }
    auto usable = [&](const RemoteMountHost& host) {
        const bool reading = host.slave ? host.hbCheckInProgress : _localHbCheckInProgress;
        return host.isAccessible && (!forHeartbeatCheck || !reading) &&
               (!host.slave || host.slave->state == SlaveState::Live);
    };
    if (!_ioSuccessSlave.empty()) {
        auto found = _mountHosts.find(_ioSuccessSlave);
        if (found != _mountHosts.end() && usable(*found->second)) return found->second;
        if (found == _mountHosts.end() || !found->second->isAccessible) _ioSuccessSlave.clear();
    }
    Ref<RemoteMountHost> oldest;
    for (auto& [id, host] : _mountHosts) {
        if (!usable(*host)) {
            if (forHeartbeatCheck &&
                (host->slave ? host->hbCheckInProgress : _localHbCheckInProgress))
                QUILLET_LOG(Log(), Level::Verbose, "Skipping host %1 for remote slave proxy", id);
            continue;
        }
        if (host->ioFailTime == 0) return host;
        if (!oldest || host->ioFailTime < oldest->ioFailTime) oldest = host;
    }
    return oldest;
}

void ClusterDatastore::RecordIOResult(int32_t error, RemoteMountHost& host,
                                      const std::string& hostId) {
    RecordResult(error);
    if (error != 0) {
        QUILLET_LOG(Log(), Level::Verbose, "IO error at %1; path: %2 (err: %3)", hostId, _path,
                    error);
        if (_ioSuccessSlave == hostId) _ioSuccessSlave.clear();
        host.ioFailTime = static_cast<uint64_t>(_owner.NowUs());
        host.ioErr = error;
        _ioFailSlave = hostId;
        return;
    }
    if (_ioSuccessSlave != hostId) {
        _ioSuccessSlave = hostId;
        host.ioFailTime = 0;
        host.ioErr = 0;
    }
    _ioFailSlave.clear();
}

// ---------------------------------------------------------------- watched slaves

// The keys of a slave's heartbeat slots on a cluster file system: the MAC
// inside the UUID its hello carried, else the MACs its host-list entry
// names. Taken before the datastore lock: the library and the record have
// locks of their own.
std::vector<std::string> ClusterDatastore::HeartbeatMacs(ClusterSlave& slave, bool& fromUuid) {
    fromUuid = false;
    HostUuid uuid;
    std::string mac;
    TarvoUtils* tarvo = _owner.Tarvo();
    if (slave.GetHostUuid(uuid) && tarvo && tarvo->GetMacAddr(uuid, mac) == 0) {
        fromUuid = true;
        return {mac};
    }
    std::vector<std::string> macs;
    for (std::string& listed : slave.GetHostMacs()) {
        // A key goes into the read request as one word.
        if (!IsHeartbeatKey(listed)) {
            QUILLET_LOG(Log(), Level::Warning, "Ignoring bad mac address of slave %1",
                        slave.hostId);
            continue;
        }
        macs.push_back(std::move(listed));
    }
    return macs;
}

// Only the entry's own registrations go: another record may have taken a
// MAC since.
void ClusterDatastore::DropMacsLocked(const HeartbeatSlave& entry) {
    for (const std::string& mac : entry.macs) {
        auto found = _heartbeatSlavesByMac.find(mac);
        if (found == _heartbeatSlavesByMac.end() ||
            found->second->slave.GetPtr() != entry.slave.GetPtr())
            continue;
        QUILLET_LOG(Log(), Level::Verbose, "slave %1 mac %2", entry.slave->hostId, mac);
        _heartbeatSlavesByMac.erase(found);
    }
}

uint32_t ClusterDatastore::AddHeartbeatSlave(const Ref<ClusterSlave>& slave, int64_t nowUs) {
    // Distributed storage of any kind, the remote one too, has no heartbeats.
    if (_dsType == 4) {
        QUILLET_LOG(Log(), Level::Error, "No HB Datastore Checking for Dralo datastore %1", _path);
        return 0;
    }
    QUILLET_LOG(Log(), Level::Verbose, "path %1 slave %2", _path, slave->hostId);
    bool fromUuid = false;
    const std::vector<std::string> macs =
        _dsType == kDsTypeTarvo ? HeartbeatMacs(*slave, fromUuid) : std::vector<std::string>();
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    Ref<HeartbeatSlave> entry(new HeartbeatSlave);
    entry->slave = slave;
    auto old = _heartbeatSlaves.find(slave->hostId);
    if (old != _heartbeatSlaves.end()) DropMacsLocked(*old->second);
    _heartbeatSlaves[slave->hostId] = entry;
    // Each MAC has its own last value; the first of the host list's shares
    // the entry's.
    for (const std::string& mac : macs) {
        QUILLET_LOG(Log(), Level::Verbose, fromUuid ? "slave %1 uuid.mac %2" : "Slave %1 mac %2",
                    slave->hostId, mac);
        Ref<HeartbeatSlave> keyed = entry;
        if (fromUuid || !entry->macs.empty()) {
            keyed = new HeartbeatSlave;
            keyed->slave = slave;
        }
        entry->macs.insert(mac);
        _heartbeatSlavesByMac[mac] = keyed;
    }
    if (nowUs - slave->joinTimeUs >= _hbSettings.forceCheckSlaveConnectUs) {
        QUILLET_LOG(Log(), Level::Verbose, "Forcing heartbeat check on datastore %1 for slave %2",
                    _path, slave->hostId);
        _lastHbCheck = 0;
    }
    return static_cast<uint32_t>(_heartbeatSlaves.size());
}

uint32_t ClusterDatastore::RemoveHeartbeatSlave(const Ref<ClusterSlave>& slave) {
    // Distributed storage of any kind, the remote one too, has no heartbeats.
    if (_dsType == 4) {
        QUILLET_LOG(Log(), Level::Error, "No HB Datastore Checking for Dralo datastore %1", _path);
        return 0;
    }
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    auto found = _heartbeatSlaves.find(slave->hostId);
    // A newer record of the same host keeps its entry.
    if (found != _heartbeatSlaves.end() && found->second->slave.GetPtr() == slave.GetPtr()) {
        DropMacsLocked(*found->second);
        _heartbeatSlaves.erase(found);
    }
    return static_cast<uint32_t>(_heartbeatSlaves.size());
}

void ClusterDatastore::ClearHeartbeatSlaves() {
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    _heartbeatSlaves.clear();
    _heartbeatSlavesByMac.clear();
}

ClusterDatastore::ValueMap ClusterDatastore::ReadMap(std::vector<Ref<ClusterSlave>>& slaves) {
    ValueMap map;
    const auto& source = _dsType == kDsTypeTarvo ? _heartbeatSlavesByMac : _heartbeatSlaves;
    for (const auto& [key, entry] : source) map[key] = entry->lastValue;
    slaves.clear();
    for (const auto& [id, entry] : _heartbeatSlaves) slaves.push_back(entry->slave);
    return map;
}

std::vector<Ref<ClusterDatastore::HeartbeatSlave>> ClusterDatastore::PartitionedSlavesDue() {
    std::vector<Ref<HeartbeatSlave>> due;
    const int64_t now = _owner.NowUs();
    for (auto& [id, entry] : _heartbeatSlaves) {
        if (entry->slave->state != SlaveState::Partitioned) continue;
        if (entry->lastPowerOnListCheck != 0 &&
            now - entry->lastPowerOnListCheck < _hbSettings.powerOnListCheckIntervalUs)
            continue;
        entry->lastPowerOnListCheck = now;
        due.push_back(entry);
    }
    return due;
}

// ---------------------------------------------------------------- the checks

void ClusterDatastore::CheckSlaveHeartbeats(int64_t nowUs) {
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    if (_lastHbCheck != 0 && nowUs - _lastHbCheck < _hbSettings.checkIntervalUs) return;
    _lastHbCheck = nowUs;
    Ref<RemoteMountHost> host = FindMountHost(true);
    if (!host) {
        QUILLET_LOG(Log(), Level::Verbose, "No mount host found");
        return;
    }
    if (host->slave) {
        QUILLET_LOG(Log(), Level::Verbose, "Checking heartbeat datastore %1 via slave %2", _path,
                    host->slave->hostId);
        SendReadHeartbeat(*host);
        return;
    }
    if (_localHbCheckInProgress) return;
    if (CurrentError() != 0 &&
        _owner.NowUs() - static_cast<int64_t>(CurrentErrorTime()) < _hbSettings.ioRetryUs)
        return;
    QUILLET_LOG(Log(), Level::Verbose, "Checking heartbeat datastore %1 on localhost", _path);
    _localHbCheckInProgress = true;
    Ref<ClusterDatastore> self(this);
    _owner.ScheduleDatastoreIO(CurrentError() != 0, [self] { self->LocalHeartbeatCheck(); });
}

void ClusterDatastore::SendReadHeartbeat(RemoteMountHost& host) {
    ReadHeartbeatRequest request;
    request.path = _path;
    request.ioError = CurrentError() != 0;
    std::vector<Ref<ClusterSlave>> read;
    for (const auto& [key, value] : ReadMap(read)) request.values.push_back({key, value});
    for (const Ref<HeartbeatSlave>& entry : PartitionedSlavesDue())
        request.powerOnLists.push_back(
            {entry->slave->hostId, entry->slave->sequence, entry->powerOnListModTime});
    Ref<MsgLib::Msg> msg;
    Encode(request, msg);
    MsgConnection* connection = host.slave->connection.GetPtr();
    try {
        if (!connection) throw std::runtime_error("no connection");
        connection->Send(msg.GetPtr());
        host.hbCheckInProgress = true;
        host.hbCheckSlaves = std::move(read);
    } catch (const std::exception& e) {
        QUILLET_LOG(Log(), Level::Verbose, "Error sending message to slave %1: %2",
                    host.slave->hostId, e.what());
    }
}

int32_t ClusterDatastore::ReadHeartbeats(const std::string& dirPath, const ValueMap& readMap,
                                         ValueMap& changed) {
    if (_dsType == kDsTypeTarvo) {
        TarvoUtils* tarvo = _owner.Tarvo();
        return tarvo ? tarvo->GetActiveHosts(_path, _devicePath, readMap, changed) : ENOENT;
    }
    for (const auto& [key, last] : readMap) {
        std::string path;
        HeartbeatFilePath(dirPath, key, path);
        uint64_t value = 0;
        if (int32_t error = HeartbeatFileValue(_owner.Files(), path, value)) {
            QUILLET_LOG(Log(), Level::Warning, "Failed to stat heartbeat file %1: %2", path, error);
            QUILLET_LOG(Log(), Level::Verbose, "Failed to read heartbeat for %1, error %2", key,
                        error);
            return error;
        }
        if (value != last) changed[key] = value;
    }
    return 0;
}

// A first value is only a baseline, and a file that went missing proves
// nothing; a value that moves on proves life. Every slave of a read that
// completed was read, changed or not.
void ClusterDatastore::UpdateLiveness(const ValueMap& changed,
                                      const std::vector<Ref<ClusterSlave>>& read) {
    const int64_t now = _hbOwner ? _hbOwner->LivenessNowUs() : _owner.NowUs();
    std::vector<std::pair<Ref<ClusterSlave>, bool>> seen;
    {
        KvxMutex::Locker hold(_datastoreLock.GetPtr());
        const bool tarvo = _dsType == kDsTypeTarvo;
        const auto& source = tarvo ? _heartbeatSlavesByMac : _heartbeatSlaves;
        for (const auto& [key, value] : changed) {
            auto found = source.find(key);
            if (found == source.end()) {
                QUILLET_LOG(Log(), Level::Verbose, "Didn't find %1", key);
                continue;
            }
            HeartbeatSlave& entry = *found->second;
            if (value == entry.lastValue) continue;
            if (HeartbeatValueProvesLife(entry.lastValue, value)) {
                QUILLET_LOG(Log(), Level::Verbose, "(%1) %2 @ %3 is ALIVE",
                            tarvo ? "TARVO" : "NFS", entry.slave->hostId, key);
                seen.emplace_back(entry.slave, true);
            } else if (entry.lastValue == 0) {
                seen.emplace_back(entry.slave, false);
            }
            entry.lastValue = value;
        }
    }
    // The slave records take their own lock; not under this one.
    for (const Ref<ClusterSlave>& slave : read) slave->HbRead(now);
    for (auto& [slave, alive] : seen) {
        if (alive)
            slave->HbAdvanced(now);
        else
            slave->HbObserved(now);
    }
}

void ClusterDatastore::PostPowerOnList(const PowerOnListRecord& record, bool checkInstance) {
    Ref<ClusterSlave> slave;
    {
        KvxMutex::Locker hold(_datastoreLock.GetPtr());
        auto found = _heartbeatSlaves.find(record.hostId);
        if (found == _heartbeatSlaves.end()) {
            QUILLET_LOG(Log(), Level::Verbose, "Couldn't find slave %1 for %2", record.hostId,
                        _path);
            return;
        }
        if (checkInstance && found->second->slave->sequence != record.instanceId) {
            QUILLET_LOG(Log(), Level::Verbose, "Slave %1 has old instance id for %2",
                        record.hostId, _path);
            return;
        }
        found->second->powerOnListModTime = record.modTime;
        slave = found->second->slave;
    }
    if (_hbOwner) _hbOwner->PowerOnListRead(slave, record);
}

void ClusterDatastore::LocalHeartbeatCheck() {
    int32_t error = 0;
    std::string dirPath;
    if (_dsType == 4) {
        QUILLET_LOG(Log(), Level::Error, "Ignoring HB Datastore Checking for Dralo datastore %1",
                    _path);
        KvxMutex::Locker hold(_datastoreLock.GetPtr());
        _localHbCheckInProgress = false;
        return;
    }
    if ((error = GetAgentDir(true, dirPath)) != 0) {
        QUILLET_LOG(Log(), Level::Verbose, "Invalid datastore path %1", _path);
    } else {
        ValueMap readMap, changed;
        std::vector<Ref<ClusterSlave>> read;
        {
            KvxMutex::Locker hold(_datastoreLock.GetPtr());
            readMap = ReadMap(read);
        }
        if ((error = ReadHeartbeats(dirPath, readMap, changed)) != 0)
            QUILLET_LOG(Log(), Level::Verbose, "Failed to read heartbeats for %1", _path);
        else
            UpdateLiveness(changed, read);
    }
    if (error == 0) {
        std::vector<Ref<HeartbeatSlave>> due;
        {
            KvxMutex::Locker hold(_datastoreLock.GetPtr());
            due = PartitionedSlavesDue();
        }
        for (const Ref<HeartbeatSlave>& entry : due) {
            PowerOnListRecord record;
            const int status =
                ReadPowerOnList(dirPath, entry->slave->hostId, entry->powerOnListModTime, record,
                                error);
            if (error != 0) break;
            if (status != 0) continue;
            record.instanceId = entry->slave->sequence;
            PostPowerOnList(record, false);
        }
    }
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    const std::string localId = _hbOwner ? _hbOwner->LocalHostId() : std::string();
    auto local = _mountHosts.find(localId);
    if (local != _mountHosts.end())
        RecordIOResult(error, *local->second, localId);
    else
        RecordResult(error);
    _localHbCheckInProgress = false;
}

int ClusterDatastore::ReadPowerOnList(const std::string& dirPath, const std::string& hostId,
                                      uint64_t knownModTime, PowerOnListRecord& out,
                                      int32_t& error) {
    error = 0;
    std::string path;
    PowerOnFilePath(dirPath, hostId, path);
    struct stat st {};
    if (int32_t e = _owner.Files().Stat(path, st)) {
        if (e == ENOENT || e == EBUSY) return 2;
        QUILLET_LOG(Log(), Level::Warning, "Failed to stat file %1: %2 - will retry later", path, e);
        error = e;
        return 2;
    }
    if (static_cast<uint64_t>(st.st_mtime) == knownModTime) return 1;
    Brix::AgentFileSystem* io = &_owner.Files();
    Ref<ClusterFileIO::File> file;
    if (int32_t e = io ? io->OpenFile(path, ClusterFileIO::kLockFlag | O_RDONLY, 0, file)
                       : ENOENT) {
        if (e == ENOENT || e == EBUSY) return 2;
        QUILLET_LOG(Log(), Level::Warning, "Failed to open file %1: %2 - will retry later", path, e);
        error = e;
        return 2;
    }
    if (int32_t e = file->Stat(st)) {
        QUILLET_LOG(Log(), Level::Warning, "Failed to stat file %1: %2 - will retry later", path, e);
        error = e;
        file->Close();
        return 2;
    }
    if (st.st_size < 0 || st.st_size > kMaxPowerOnListBytes) {
        QUILLET_LOG(Log(), Level::Warning, "Failed to read file %1: %2 - will retry later", path,
                    EFBIG);
        error = EFBIG;
        file->Close();
        return 2;
    }
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    int32_t got = 0;
    int32_t e = file->Read(bytes.data(), static_cast<int32_t>(bytes.size()), got);
    file->Close();
    if (e != 0) {
        QUILLET_LOG(Log(), Level::Warning, "Failed to read file %1: %2 - will retry later", path, e);
        error = e;
        return 2;
    }
    if (static_cast<size_t>(got) != bytes.size()) {
        QUILLET_LOG(Log(), Level::Warning, "Short read for file %1", path);
        error = EIO;
        return 2;
    }
    out.hostId = hostId;
    out.modTime = static_cast<uint64_t>(st.st_mtime);
    std::istringstream text(bytes);
    uint64_t count = 0;
    int isolated = 0;
    text >> out.version >> isolated >> count;
    out.isolated = isolated == 1;
    // Each path takes at least two bytes; a larger count is not believed.
    if (!text || count > bytes.size() / 2) count = 0;
    for (uint64_t i = 0; i < count; ++i) {
        std::string vm;
        if (!Brix::ReadString(text, vm)) {
            QUILLET_LOG(Log(), Level::Error, "Error reading vm config path");
            break;
        }
        out.paths.push_back(std::move(vm));
    }
    return 0;
}

// ---------------------------------------------------------------- through a slave

ClusterDatastore::HbReadReply ClusterDatastore::ProcessReadHeartbeatRequest(
    const ReadHeartbeatRequest& request) {
    HbReadReply reply;
    ReadHeartbeatResult result;
    result.path = _path;
    std::string dirPath;
    if ((reply.error = GetAgentDir(false, dirPath)) != 0) {
        QUILLET_LOG(Log(), Level::Verbose, "Invalid datastore path %1", _path);
    } else {
        ValueMap readMap, changed;
        for (const HeartbeatValue& value : request.values) readMap[value.key] = value.value;
        reply.error = ReadHeartbeats(dirPath, readMap, changed);
        reply.ok = reply.error == 0;
        for (const auto& [key, value] : changed) result.changed.push_back({key, value});
    }
    // A power-on list that is missing or locked is absent, not a failure:
    // the heartbeat values read above still go back.
    for (size_t i = 0; reply.ok && i < request.powerOnLists.size(); ++i) {
        const PowerOnListWanted& wanted = request.powerOnLists[i];
        PowerOnListRecord record;
        int32_t error = 0;
        const int status = ReadPowerOnList(dirPath, wanted.hostId, wanted.modTime, record, error);
        if (error != 0) {
            reply.error = error;
            break;
        }
        if (status != 0) continue;
        record.instanceId = wanted.instanceId;
        result.powerOnLists.push_back(std::move(record));
    }
    RecordResult(reply.error);
    reply.text = FormatReadHeartbeatText(reply.ok, result);
    return reply;
}

void ClusterDatastore::ProcessReadHeartbeatReply(const std::string& hostId, bool ok,
                                                 int32_t error,
                                                 const ReadHeartbeatResult& result) {
    std::vector<Ref<ClusterSlave>> read;
    {
        KvxMutex::Locker hold(_datastoreLock.GetPtr());
        auto found = _mountHosts.find(hostId);
        if (found == _mountHosts.end() || !found->second->slave) {
            QUILLET_LOG(Log(), Level::Verbose, "Host %1 not found in mountHosts", hostId);
            return;
        }
        if (!found->second->hbCheckInProgress) {
            QUILLET_LOG(Log(), Level::Verbose, "No heartbeat read in progress for %1", hostId);
            return;
        }
        found->second->hbCheckInProgress = false;
        read = std::move(found->second->hbCheckSlaves);
        found->second->hbCheckSlaves.clear();
        RecordIOResult(error, *found->second, hostId);
    }
    if (!ok) {
        QUILLET_LOG(Log(), Level::Warning, "Failure for %1 from slave %2. Retry later.", _path,
                    hostId);
        return;
    }
    ValueMap changed;
    for (const HeartbeatValue& value : result.changed) changed[value.key] = value.value;
    UpdateLiveness(changed, read);
    for (const PowerOnListRecord& record : result.powerOnLists) PostPowerOnList(record, true);
}

}  // namespace Brix::Cluster
