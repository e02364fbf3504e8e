// A datastore the master does not reach itself is locked through a slave
// that mounts it: the slave holds the protected-list file for the master and
// sends its content, the master keeps the list. Releases travel both ways
// with the number of the acquire they end, and a message is only believed
// from the connection the lock is shared with.

#include <errno.h>

#include <algorithm>
#include <stdexcept>

#include "brix/qel/cluster/ClusterLoggers.h"
#include "brix/qel/cluster/protection/ProtectedList.h"
#include "lib/misc/featureState.h"
#include "quillet/system/Clock.h"
#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;
using Quillet::Ref;

namespace Brix::Cluster {

namespace {

// False with the reason logged; the caller ends the exchange.
// A failed send logs format with args and the failure's text last.
template <class... Args>
bool Send(MsgConnection* connection, const Ref<MsgLib::Msg>& msg, const char* format,
          const Args&... args) {
    try {
        // A missing connection is thrown so that it shares the handler below with a failing Send,
        // and callers need no null check of their own.
        if (!connection) throw std::runtime_error("no connection");
        connection->Send(msg.GetPtr());
        return true;
    } catch (const std::exception& e) {
        QUILLET_LOG(Log(), Level::Verbose, format, args..., e.what());
        return false;
    }
}

}  // namespace

bool ProtectionSwitch(const char* name) {
    const uint8_t* cell = FeatureState_Lookup(name);
    return cell && *cell != 0;
}

// Flattens the optionals into plain fields: -1 stands for an unset number, an empty string for an
// unset text. FromRecord undoes it, so an unset memReservation travels as -1 and comes back unset,
// while 0 stays 0. The state's version is not copied and has to travel beside the record.
ProtectedRecord ClusterDatastore::ToRecord(const std::string& vmPath,
                                           const VmProtectionState& state) {
    ProtectedRecord r;
    r.cfgPath = vmPath;
    r.memReservation = state.memReservation.value_or(-1);
    r.cpuReservation = state.cpuReservation.value_or(-1);
    r.staticMemOverhead = state.staticMemOverhead.value_or(-1);
    r.stmStartTimeUSecs = state.stmStartTimeUSecs.value_or(-1);
    r.stmVMFailoverPreferredHostId = state.stmVMFailoverPreferredHostId.value_or("");
    r.vmFdId = state.vmFdId.value_or("");
    r.agentVmType = state.agentVmType ? *state.agentVmType : -1;
    r.pmemFailoverEnabled = state.pmemFailoverEnabled;
    return r;
}

Ref<ClusterDatastore::VmProtectionState> ClusterDatastore::FromRecord(const ProtectedRecord& r,
                                                                      uint64_t version) {
    Ref<VmProtectionState> state(new VmProtectionState);
    state->version = version;
    // Just -1 reads as unset here, and another negative number is kept as a value; for agentVmType
    // below, any negative number means unset.
    auto optional = [](int64_t value) {
        return value == -1 ? std::optional<int64_t>() : std::optional<int64_t>(value);
    };
    state->memReservation = optional(r.memReservation);
    state->cpuReservation = optional(r.cpuReservation);
    state->staticMemOverhead = optional(r.staticMemOverhead);
    state->stmStartTimeUSecs = optional(r.stmStartTimeUSecs);
    if (!r.stmVMFailoverPreferredHostId.empty())
        state->stmVMFailoverPreferredHostId = r.stmVMFailoverPreferredHostId;
    if (!r.vmFdId.empty()) state->vmFdId = r.vmFdId;
    if (r.agentVmType >= 0) state->agentVmType = static_cast<int32_t>(r.agentVmType);
    state->pmemFailoverEnabled = static_cast<int8_t>(r.pmemFailoverEnabled);
    return state;
}

// A failed send is logged and not reported, so the caller cannot tell that the peer missed the
// message. The throw for a null connection ends in the same handler, which therefore tests it
// before reading the name.
void ClusterDatastore::SendLockMsg(uint32_t type, MsgConnection* connection, uint32_t value) {
    Ref<MsgLib::Msg> msg;
    Encode(type, DatastoreLockMsg{value, _path}, msg);
    try {
        if (!connection) throw std::runtime_error("no connection");
        connection->Send(msg.GetPtr());
    } catch (const std::exception& e) {
        if (type == QEL_SM_LOST_LOCK_MSG)
            QUILLET_LOG(Log(), Level::Verbose, "Error sending LostLock message to master: %1",
                        e.what());
        else
            QUILLET_LOG(Log(), Level::Warning, "Exception sending datastore release msg to %1: %2",
                        connection ? connection->GetName() : std::string("?"), e.what());
    }
}

bool ClusterDatastore::ProxiedThrough(const std::string& hostId) {
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    return _proxySlave && _proxySlave->hostId == hostId;
}

// ------------------------------------------------------------------ master

// Caller holds the datastore lock.
bool ClusterDatastore::AcquireViaSlave(const Ref<RemoteMountHost>& host) {
    // Returns before the slave has answered; the answer arrives in SlaveDatastoreAcquireComplete,
    // which accepts it only while _acquiring is set. This method does not set that flag. False
    // means the request did not go out and _proxySlave is as it was.
    QUILLET_LOG(Log(), Level::Verbose, "AcquireViaSlave: Selected slave %1", host->slave->hostId);
    // Raised before the message is built, so the slave learns the new number and a release still
    // travelling for the previous acquire no longer matches. Going from 4 to 5, DatastoreReleased
    // ignores a late release that carries 4.
    ++_acquireInstanceId;
    _noHostLogged = false;
    Ref<MsgLib::Msg> msg;
    Encode(AcquireDatastore{_acquireInstanceId, static_cast<uint8_t>(_onlyIfProtectedList),
                            CurrentError() != 0, _path},
           msg);
    QUILLET_LOG(Log(), Level::Verbose, "AcquireViaSlave: Acquiring from slave %1",
                host->slave->hostId);
    if (!Send(host->slave->connection.GetPtr(), msg, "AcquireViaSlave: Exception sending: %1")) {
        QUILLET_LOG(Log(), Level::Warning, "AcquireViaSlave: Exception sending to %1: %2",
                    host->slave->hostId, "send failed");
        return false;
    }
    // A quick reply cannot overtake this assignment: SlaveDatastoreAcquireComplete needs the
    // datastore lock, which the caller still holds.
    _proxySlave = host->slave;
    return true;
}

// Ends the acquire begun by AcquireViaSlave: on success the records become _list, on a refusal the
// datastore is released. Returns the reply's status, or 1 when the reply is not accepted or the
// slave no longer mounts the datastore.
uint32_t ClusterDatastore::SlaveDatastoreAcquireComplete(MsgConnection* connection,
                                                         const AcquireDatastoreReply& reply) {
    uint32_t lockState = Unknown;
    {
        KvxMutex::Locker hold(_datastoreLock.GetPtr());
        if (!_proxySlave) {
            QUILLET_LOG(Log(), Level::Warning, "SlaveDatastoreAcquireComplete: No slave");
            return 1;
        }
        // Turns away a reply from another connection, one that comes when no acquire is running,
        // and a second one after the list is in place. The state stays as it was, so a stray
        // message cannot end a running acquire.
        if (_proxySlave->connection.GetPtr() != connection || !_acquiring || _list) {
            QUILLET_LOG(Log(), Level::Verbose, "Slave mismatch");
            return 1;
        }
        _acquiring = false;
        auto found = _mountHosts.find(_proxySlave->hostId);
        if (found == _mountHosts.end()) {
            QUILLET_LOG(Log(), Level::Verbose, "Slave %1 no longer mounts datastore %2",
                        _proxySlave->hostId, _path);
            // The reply may have been a success, so the slave may still hold the lock for this
            // host. The methods here pass true in that situation, and false after a refusal, a
            // lost lock, or the peer's own release or departure.
            ReleaseDatastoreLocked(true);
            return 1;
        }
        // A refusal carries no error number, yet that host did not reach the
        // lock: counted as its success it would be tried first again, ahead
        // of this host's own mount, for as long as that has an error.
        int32_t error = reply.error;
        if (reply.status != AcquireOk && error == 0)
            error = reply.status == AcquireBusy ? EBUSY : EIO;
        RecordIOResult(error, *found->second, found->first);
        if (reply.status == AcquireNoProtectedList) {
            QUILLET_LOG(Log(), Level::Verbose, "Datastore %1 has no vm list", _path);
            _noProtectedList = true;
            lockState = 0;
        } else if (reply.status == AcquireOk) {
            Ref<ProtectedListInfo> list(new ProtectedListInfo);
            list->path = reply.path;
            list->version = reply.version;
            // Both sides share the slot numbers, so blank records keep their place. Records "a",
            // "" and "b" give three slots with slot 1 null, "a" mapped to 0, "b" to 2, and
            // headerRecords 3.
            list->slots.resize(reply.records.size());
            for (size_t i = 0; i < reply.records.size(); ++i) {
                const ProtectedRecord& record = reply.records[i];
                if (record.cfgPath.empty()) continue;
                // The first record of a path wins; the slot of a later duplicate stays null, so
                // the map and the slots agree.
                if (list->pathToIndex.count(record.cfgPath)) {
                    QUILLET_LOG(Log(), Level::Error, "Duplicate VM %1 in protected list file",
                                record.cfgPath);
                    continue;
                }
                list->slots[i] = FromRecord(record, reply.version);
                list->pathToIndex[record.cfgPath] = static_cast<uint32_t>(i);
            }
            list->headerRecords = static_cast<uint32_t>(list->slots.size());
            _list = list;
            lockState = LockedByUs;
            ReconcileAfterAcquireLocked();
            ScheduleListIO(&ClusterDatastore::ProcessPendingChanges);
        } else {
            QUILLET_LOG(Log(), Level::Verbose, "Datastore acquisition failed for %1 at %2 err %3",
                        _path, _proxySlave->hostId, reply.error);
            if (reply.error == EBUSY) lockState = LockedByOther;
        }
        if (reply.status != AcquireOk) ReleaseDatastoreLocked(false);
    }
    // Reported after the lock is let go, so that _hbOwner can call back into this datastore
    // without blocking on it. The replies turned away above are not reported.
    if (_hbOwner) _hbOwner->DatastoreLockState(_path, lockState);
    return reply.status;
}

// Takes the slave's notice that its lock is gone. It counts during an acquire as well as with a
// list in place, since the slave cannot go on for this host in either case.
void ClusterDatastore::ProcessLostLock(MsgConnection* connection, int32_t error) {
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    QUILLET_LOG(Log(), Level::Verbose, "Datastore %1 ioError %2", _path, error);
    if (!_proxySlave) {
        QUILLET_LOG(Log(), Level::Verbose, "No slave");
        return;
    }
    if (_proxySlave->connection.GetPtr() != connection) {
        QUILLET_LOG(Log(), Level::Verbose, "Slave mismatch");
        return;
    }
    if (!_list) QUILLET_LOG(Log(), Level::Verbose, "Still acquiring datastore %1", _path);
    // The loss is booked against the slave's mount even when the notice gives no error: 0 is
    // recorded as EIO, since 0 would pass for a success. The release follows whether or not the
    // host is still listed.
    auto found = _mountHosts.find(_proxySlave->hostId);
    if (found == _mountHosts.end())
        QUILLET_LOG(Log(), Level::Verbose, "Slave %1 no longer mounts datastore %2",
                    _proxySlave->hostId, _path);
    else
        RecordIOResult(error ? error : EIO, *found->second, found->first);
    ReleaseDatastoreLocked(false);
}

// ------------------------------------------------------------------- slave

uint32_t ClusterDatastore::BeginRemoteAcquire(uint32_t instanceId, bool onlyIfProtectedList,
                                              bool ioError, const Ref<MsgConnection>& master) {
    // Slave side of an acquire. 0 means the work is scheduled, not that the lock is held; 3 means
    // this host is already acquiring or holding the datastore, and nothing is changed. The number
    // taken over from the master is the one its release must carry.
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    if (_acquiring || _list) return 3;
    _acquireInstanceId = instanceId;
    _acquiring = true;
    // Leftovers of an earlier lock would act on the new one: an old _releaseRequested would ask
    // for its release, and an old _releaseSent would suppress the replies of
    // ApplyRemoteProtectionChanges.
    _releaseRequested = false;
    _releaseSent = false;
    _onlyIfProtectedList = onlyIfProtectedList;
    _master = master;
    Ref<ClusterDatastore> self(this);
    _owner.ScheduleDatastoreIO(ioError, [self] { self->DoAcquire(); });
    return 0;
}

// Caller holds the datastore lock.
bool ClusterDatastore::SendProtectedList() {
    QUILLET_LOG(Log(), Level::Verbose, "Sending protected list to master");
    QUILLET_LOG(Log(), Level::Verbose, "pathToIndex.size() is %1, vector.size() is %2",
                _list->pathToIndex.size(), _list->slots.size());
    AcquireDatastoreReply reply;
    reply.version = _list->version;
    reply.path = _path;
    // One record for each slot, used or not: a slot without a VM keeps a blank record, which the
    // master skips while still counting its position. Map entries that point past the slots or at
    // a null slot are left out.
    reply.records.resize(_list->slots.size());
    for (const auto& [vmPath, slot] : _list->pathToIndex)
        if (slot < _list->slots.size() && _list->slots[slot])
            reply.records[slot] = ToRecord(vmPath, *_list->slots[slot]);
    Ref<MsgLib::Msg> msg;
    Encode(reply, ProtectionSwitch("FastUpgrade"), ProtectionSwitch("PMemHA_V1"), msg);
    if (Send(_master.GetPtr(), msg, "Failed sending protectedList to master %1: %2",
             _master ? _master->GetName() : std::string())) return true;
    return false;
}

// Caller holds the datastore lock.
void ClusterDatastore::SendFailedAcquire(uint32_t status, int32_t error) {
    QUILLET_LOG(Log(), Level::Verbose, "SendFailedAcquire: %1", status);
    AcquireDatastoreReply reply;
    reply.status = status;
    reply.error = error;
    reply.path = _path;
    Ref<MsgLib::Msg> msg;
    Encode(reply, false, false, msg);
    Send(_master.GetPtr(), msg, "SendFailedAcquire: Exception sending to master: %1");
}

// Serves both directions, told apart by _master. While that is set this host acts as the slave and
// listens to the master's connection alone, even if _proxySlave is set too.
void ClusterDatastore::DatastoreReleased(MsgConnection* connection, uint32_t instanceId) {
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    // Only the side the lock is shared with may end it.
    const bool fromPeer = (_master && _master.GetPtr() == connection) ||
                          (!_master && _proxySlave && _proxySlave->connection.GetPtr() == connection);
    if (!fromPeer) {
        QUILLET_LOG(Log(), Level::Verbose, "Datastore %1 is not locked remotely", _path);
        return;
    }
    // A running acquire is not torn down under its I/O; the wish is noted in _releaseRequested
    // instead. The number has to match, or a late release of an earlier acquire would cancel the
    // current one.
    if (!_list) {
        QUILLET_LOG(Log(), Level::Verbose, "Datastore %1 isn't locked", _path);
        if (_master && _acquiring && instanceId == _acquireInstanceId) {
            QUILLET_LOG(Log(), Level::Verbose,
                        "Master released datastore %1 that we are still acquiring - deferring "
                        "release",
                        _path);
            _releaseRequested = true;
        }
        return;
    }
    // With the current number at 7, a release carrying 6 belongs to a lock that is already over
    // and must not end this one.
    if (instanceId != _acquireInstanceId) {
        QUILLET_LOG(Log(), Level::Verbose, "Instance id mismatch (%1 != %2) for datastore %3",
                    _acquireInstanceId, instanceId, _path);
        return;
    }
    QUILLET_LOG(Log(), Level::Verbose,
                _master ? "Datastore %1 was released by the master" : "Datastore %1 was released by slave",
                _path);
    ReleaseDatastoreLocked(false);
}

// A vanished master sends no number, so its connection alone identifies the lock. As with a
// release, a running acquire is flagged and a held list is released at once.
void ClusterDatastore::MasterGone(MsgConnection* connection) {
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    if (!_master || _master.GetPtr() != connection) return;
    if (_acquiring && !_list) {
        _releaseRequested = true;
        return;
    }
    ReleaseDatastoreLocked(false);
}

// ------------------------------------------------- protection through a proxy

bool ClusterDatastore::SendProtectionChanges(const std::vector<Ref<VmProtectionChange>>& batch) {
    // Master's half of a protection round: the changes are prepared, those that need no file write
    // are settled here, and the rest go to the slave as one request. True means a reply is due and
    // ProcessProtectionChangeReply will end the I/O; false means no request went out.
    std::vector<Ref<ProtectionCompletion>> updates;
    for (const Ref<VmProtectionChange>& change : batch) {
        Ref<ProtectionCompletion> completion;
        if (change->flags & PROTECTED) {
            if (!PrepareProtect(change, completion)) {
                QUILLET_LOG(Log(), Level::Warning, "Failed to protect VM %1", change->path);
                // An over-long path is skipped by itself, so that one VM does not hold up the
                // others. Another failure gives up the batch, though changes settled earlier in
                // the loop stay committed.
                if (change->path.size() > kMaxPathLength) continue;
                KvxMutex::Locker hold(_datastoreLock.GetPtr());
                if (_list) _list->remoteUpdates.clear();
                return false;
            }
        } else {
            FindUnprotectSlot(change, completion);
        }
        // UINT32_MAX marks a change with no slot to write in the file, so it is committed right
        // away and not sent.
        if (completion->slot == UINT32_MAX) {
            KvxMutex::Locker hold(_datastoreLock.GetPtr());
            if (change->flags & PROTECTED)
                CommitProtect(*completion);
            else
                CommitUnprotect(*completion);
            continue;
        }
        updates.push_back(completion);
    }
    if (updates.empty()) return false;
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    // The lock was free between the preparations, so the list may be gone by now.
    if (!_list) return false;
    ProtectionChangeRequest request;
    request.path = _path;
    request.ioError = CurrentError() != 0;
    request.numSlots = static_cast<uint32_t>(_list->slots.size());
    for (const Ref<ProtectionCompletion>& update : updates) {
        ProtectionChangeEntry entry;
        entry.cfgPath = update->change->path;
        entry.slot = update->slot;
        entry.protect = (update->change->flags & PROTECTED) != 0;
        entry.version = update->change->version;
        if (entry.protect) entry.attributes = ToRecord(entry.cfgPath, *update->state);
        request.changes.push_back(std::move(entry));
    }
    // Kept in the order of request.changes, because the reply gives success as a count from the
    // front and TakeProtectionChangeReply applies that count to this vector.
    _list->remoteUpdates = updates;
    const std::string slave = _proxySlave ? _proxySlave->hostId : std::string();
    QUILLET_LOG(Log(), Level::Verbose, "Sending update to %1 for %2 via proxy route", slave, _path);
    ++_list->remoteIOCount;
    if (_releaseRequested && _list->remoteIOCount == _list->ioCount) {
        ReleaseDatastoreLocked(true);
        return false;
    }
    Ref<MsgLib::Msg> msg;
    Encode(request, ProtectionSwitch("FastUpgrade"), ProtectionSwitch("PMemHA_V1"), msg);
    bool sent = false;
    if (!_proxySlave)
        QUILLET_LOG(Log(), Level::Verbose, "Failed sending request to slave: _slave is null");
    else
        sent = Send(_proxySlave->connection.GetPtr(), msg, "Failed sending request to slave: %1");
    if (sent) return true;
    // No reply will come, so the round is uncounted and its updates dropped. The lock is given up
    // as well, since the list is written through the slave that could not be reached.
    --_list->remoteIOCount;
    _list->remoteUpdates.clear();
    ReleaseDatastoreLocked(true);
    return false;
}

// Only an accepted reply ends the I/O, so a stray message cannot end one that is still running.
// IOComplete is called after the lock has been dropped.
bool ClusterDatastore::ProcessProtectionChangeReply(MsgConnection* connection,
                                                    const ProtectionChangeReply& reply) {
    if (!TakeProtectionChangeReply(connection, reply)) return false;
    IOComplete();
    return true;
}

// Caller then ends the round's I/O when this answers true.
bool ClusterDatastore::TakeProtectionChangeReply(MsgConnection* connection,
                                                 const ProtectionChangeReply& reply) {
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    if (!_proxySlave) {
        QUILLET_LOG(Log(), Level::Error, "No slave");
        return false;
    }
    if (_proxySlave->connection.GetPtr() != connection) {
        QUILLET_LOG(Log(), Level::Error, "Slave mismatch");
        return false;
    }
    auto host = _mountHosts.find(_proxySlave->hostId);
    if (host == _mountHosts.end()) {
        QUILLET_LOG(Log(), Level::Error, "Slave %1 no longer mounts datastore %2",
                    _proxySlave->hostId, _path);
        return false;
    }
    // A reply with no round outstanding answers nothing of ours.
    if (!_list || _list->remoteIOCount <= 0) {
        QUILLET_LOG(Log(), Level::Warning, "Protection change reply for %1 without a request",
                    _path);
        return false;
    }
    const int64_t count = static_cast<int64_t>(_list->remoteUpdates.size());
    QUILLET_LOG(Log(), Level::Verbose, "From %1 remoteUpdateList %2", _proxySlave->hostId, count);
    // goodCount is a length from the front and is read only for a failed round. With four updates
    // and a goodCount of 2, the first two are committed and the last two logged as failed; 4 would
    // contradict the failure and counts as 0.
    int64_t good = count;
    if (!reply.allGood) {
        if (reply.error)
            QUILLET_LOG(Log(), Level::Verbose, "Slave %1 returned error %2", _proxySlave->hostId,
                        reply.error);
        good = reply.goodCount;
        // A count the round cannot have: nothing of it is believed.
        if (good < 0 || good >= count) {
            QUILLET_LOG(Log(), Level::Warning, "Bad good count (%1, %2) from protection change reply",
                        good, count);
            good = 0;
        }
    }
    int64_t at = 0;
    for (const Ref<ProtectionCompletion>& update : _list->remoteUpdates) {
        if (at++ < good) {
            QUILLET_LOG(Log(), Level::Verbose, "Protection change complete for %1",
                        update->change->path);
            if (update->change->flags & PROTECTED)
                CommitProtect(*update);
            else
                CommitUnprotect(*update);
        } else {
            QUILLET_LOG(Log(), Level::Verbose, "Protection change failed for %1",
                        update->change->path);
        }
    }
    RecordIOResult(reply.allGood ? 0 : (reply.error ? reply.error : EIO), *host->second,
                   host->first);
    _list->remoteUpdates.clear();
    // After a failed round the lock is to be given up on both sides: the slave sets the same flag
    // in ApplyRemoteProtectionChanges.
    if (!reply.allGood) _releaseRequested = true;
    --_list->remoteIOCount;
    return true;
}

bool ClusterDatastore::BeginRemoteProtectionChange(MsgConnection* connection,
                                                   const ProtectionChangeRequest& request) {
    // True means accepted and scheduled; the outcome goes to the master as a reply. The ioCount
    // raised below is balanced by the IOComplete that ends ApplyRemoteProtectionChanges, so a
    // refused request must return before it.
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    if (!_master || _master.GetPtr() != connection || !_list) {
        QUILLET_LOG(Log(), Level::Verbose,
                    "Remote protection failed - msg from non-master or unlocked datastore");
        return false;
    }
    ++_list->ioCount;
    _list->lastIOStart = static_cast<uint64_t>(_owner.NowUs());
    Ref<ClusterDatastore> self(this);
    _owner.ScheduleDatastoreIO(request.ioError,
                               [self, request] { self->ApplyRemoteProtectionChanges(request); });
    return true;
}

void ClusterDatastore::ApplyRemoteProtectionChanges(const ProtectionChangeRequest& request) {
    // Runs as a scheduled item and takes the lock for the tables, not across the file writes.
    // Entries are applied in order up to the first failure, which makes applied the length from
    // the front that the master expects.
    Ref<ClusterFileIO::File> file;
    {
        KvxMutex::Locker hold(_datastoreLock.GetPtr());
        if (_list) {
            // The slots must reach the master's length before they are indexed: with 8 here and
            // numSlots 16, a change for slot 12 would be written to the file but missed in memory.
            ResizeSlots(*_list, request.numSlots);
            if (_list->slots.size() < request.numSlots) _list->slots.resize(request.numSlots);
            file = _list->file;
        }
    }
    bool ok = file != nullptr;
    // Without a list there is no file: the loop stops at once and the reply reports EBADF with
    // nothing applied.
    int32_t error = ok ? 0 : EBADF;
    int64_t applied = 0;
    uint64_t maxVersion = 0;
    for (const ProtectionChangeEntry& change : request.changes) {
        if (!ok) break;
        // The highest version in the batch becomes the list's version after the loop: 11, 14 and
        // 12 give 14.
        maxVersion = std::max(maxVersion, change.version);
        if (change.protect) {
            Ref<VmProtectionState> state = FromRecord(change.attributes, change.version);
            if ((error = WriteProtectedListEntry(change.cfgPath, *state, change.slot))) {
                QUILLET_LOG(Log(), Level::Warning, "Failed to protect vm %1", change.cfgPath);
                ok = false;
                break;
            }
            // Memory follows the file: the slot and the map change after the entry is written, so
            // a failed write leaves them describing the old entry.
            KvxMutex::Locker hold(_datastoreLock.GetPtr());
            if (_list && change.slot < _list->slots.size()) {
                // The slot's previous VM, if another, leaves the map.
                for (auto it = _list->pathToIndex.begin(); it != _list->pathToIndex.end();)
                    it = it->second == change.slot && it->first != change.cfgPath
                             ? _list->pathToIndex.erase(it)
                             : std::next(it);
                _list->slots[change.slot] = state;
                _list->pathToIndex[change.cfgPath] = change.slot;
            }
        } else {
            if ((error = ClearProtectedListEntry(*file, change.slot))) {
                QUILLET_LOG(Log(), Level::Warning, "Failed to unprotect vm %1", change.cfgPath);
                ok = false;
                break;
            }
            QUILLET_LOG(Log(), Level::Verbose, "unprotected vm %1 at index %2", change.cfgPath,
                        change.slot);
            KvxMutex::Locker hold(_datastoreLock.GetPtr());
            if (_list) {
                _list->pathToIndex.erase(change.cfgPath);
                if (change.slot < _list->slots.size()) _list->slots[change.slot] = nullptr;
            }
        }
        ++applied;
    }
    // The version and the sync come once, after the entries. If either fails, applied drops to 0,
    // since none of the batch can be counted on to have reached the disk, and the master commits
    // nothing.
    if (ok) {
        error = UpdateProtectedListVersion(maxVersion);
        if (!error && (error = file->Sync()))
            QUILLET_LOG(Log(), Level::Warning,
                        "Failed to sync protected list file for datastore %1 - master will release "
                        "the datastore",
                        _path);
        if (error) {
            ok = false;
            applied = 0;
        }
    }
    RecordResult(error);
    {
        KvxMutex::Locker hold(_datastoreLock.GetPtr());
        // Failures are answered too, because the master keeps its round open until a reply comes.
        // Once a release has been sent, or without a master, no reply is due.
        if (!_releaseSent && _master) {
            ProtectionChangeReply reply{_path, ok, error, applied};
            Ref<MsgLib::Msg> msg;
            Encode(reply, msg);
            Send(_master.GetPtr(), msg, "Couldn't send reply: %1");
        }
        _nextLockCheckTime = _owner.NowUs() + _lockVerifyUs;
        if (!ok) _releaseRequested = true;
    }
    // Reached on success and failure alike, since the loop breaks instead of returning; otherwise
    // the I/O counted in BeginRemoteProtectionChange would stay open.
    IOComplete();
}

}  // namespace Brix::Cluster
