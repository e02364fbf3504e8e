// A datastore the master does not reach itself is locked through a slave
// that mounts it: the slave holds the protected-list file for the master and
// sends its content, the master keeps the list. Releases travel both ways
// with the number of the acquire they end, and a message is only believed
// from the connection the lock is shared with.

#include <errno.h>

#include <stdexcept>

#include "brix/qel/cluster/ClusterLoggers.h"
#include "brix/qel/cluster/ProtectedList.h"
#include "lib/misc/featureState.h"
#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;
using Quillet::Ref;

namespace Brix::Cluster {

namespace {

Quillet::Service::Logger* Log() {
    return GetClusterLogger();
}

// An unknown name counts as off, the same as a cell holding zero.
bool Switch(const char* name) {
    const uint8_t* cell = FeatureState_Lookup(name);
    return cell && *cell != 0;
}

// False with the reason logged; the caller ends the exchange.
bool Send(MsgConnection* connection, const Ref<MsgLib::Msg>& msg, const char* what) {
    // The missing connection is thrown inside the try so that it is logged and reported just like
    // a failed send.
    try {
        if (!connection) throw std::runtime_error("no connection");
        connection->Send(msg.GetPtr());
        return true;
    } catch (const std::exception& e) {
        QUILLET_LOG(Log(), Level::Verbose, "%1: %2", what, e.what());
        return false;
    }
}

}  // namespace

// Flattens optional values for the wire: an absent number becomes -1 and an absent string becomes
// empty. FromRecord reverses this, so both must change together. A reservation of 0 stays 0 and
// remains distinct from an absent one. The version is not part of the record; it travels once for
// the whole list.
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
    // Here -1 means absent: -1 yields an empty optional, 0 yields an optional holding 0.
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
    // Any negative type is taken as absent, not just the -1 that ToRecord writes.
    if (r.agentVmType >= 0) state->agentVmType = static_cast<int32_t>(r.agentVmType);
    state->pmemFailoverEnabled = static_cast<int8_t>(r.pmemFailoverEnabled);
    return state;
}

// The caller picks the message type and the number sent with the path. A null connection is
// allowed: Send reports it as a failure and the warning then shows "?" for the name. The caller is
// not told of a failure.
void ClusterDatastore::SendLockMsg(uint32_t type, MsgConnection* connection, uint32_t value) {
    Ref<MsgLib::Msg> msg;
    Encode(type, DatastoreLockMsg{value, _path}, msg);
    if (!Send(connection, msg, "Exception sending datastore release msg"))
        QUILLET_LOG(Log(), Level::Warning, "Exception sending datastore release msg to %1: %2",
                    connection ? connection->GetName() : std::string("?"), "send failed");
}

bool ClusterDatastore::ProxiedThrough(const std::string& hostId) {
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    return _proxySlave && _proxySlave->hostId == hostId;
}

// ------------------------------------------------------------------ master

// Caller holds the datastore lock.
bool ClusterDatastore::AcquireViaSlave(const Ref<RemoteMountHost>& host) {
    // The number goes up before the message is built, so this acquire differs from earlier ones.
    // If the last was 7, this one is 8, and a release still on its way with 7 no longer matches in
    // DatastoreReleased. A failed send uses up its number too.
    QUILLET_LOG(Log(), Level::Verbose, "AcquireViaSlave: Selected slave %1", host->slave->hostId);
    ++_acquireInstanceId;
    _noHostLogged = false;
    Ref<MsgLib::Msg> msg;
    Encode(AcquireDatastore{_acquireInstanceId, static_cast<uint8_t>(_onlyIfProtectedList),
                            CurrentError() != 0, _path},
           msg);
    QUILLET_LOG(Log(), Level::Verbose, "AcquireViaSlave: Acquiring from slave %1",
                host->slave->hostId);
    if (!Send(host->slave->connection.GetPtr(), msg, "AcquireViaSlave: Exception sending")) {
        QUILLET_LOG(Log(), Level::Warning, "AcquireViaSlave: Exception sending to %1: %2",
                    host->slave->hostId, "send failed");
        return false;
    }
    // Set once the request is out, so a failed send leaves the previous value. The reply handler
    // needs the datastore lock that the caller holds, so even a fast reply finds the slave set.
    _proxySlave = host->slave;
    return true;
}

// Turns the slave's reply into the master's own list, or gives the acquire up. Returns 1 for a
// reply that is not accepted, otherwise the status from the reply. The inner block ends the lock
// before _hbOwner is told, so that call runs without the datastore lock; the early returns tell it
// nothing.
uint32_t ClusterDatastore::SlaveDatastoreAcquireComplete(MsgConnection* connection,
                                                         const AcquireDatastoreReply& reply) {
    uint32_t lockState = Unknown;
    {
        KvxMutex::Locker hold(_datastoreLock.GetPtr());
        if (!_proxySlave) {
            QUILLET_LOG(Log(), Level::Warning, "SlaveDatastoreAcquireComplete: No slave");
            return 1;
        }
        // The reply must come from the chosen slave's connection while an acquire is pending and
        // no list is held. As _acquiring is cleared just below, a second reply to the same acquire
        // is turned away here.
        if (_proxySlave->connection.GetPtr() != connection || !_acquiring || _list) {
            QUILLET_LOG(Log(), Level::Verbose, "Slave mismatch");
            return 1;
        }
        _acquiring = false;
        // The slave may have stopped mounting the datastore since it was asked. Its answer is then
        // dropped, even a successful one, and the lock is released.
        auto found = _mountHosts.find(_proxySlave->hostId);
        if (found == _mountHosts.end()) {
            QUILLET_LOG(Log(), Level::Verbose, "Slave %1 no longer mounts datastore %2",
                        _proxySlave->hostId, _path);
            ReleaseDatastoreLocked(true);
            return 1;
        }
        // Recorded for successes as well as failures, before the status is looked at.
        RecordIOResult(reply.error, *found->second, found->first);
        // Having no list is an answer, not an error: it is remembered and reported as state 0. The
        // proxy is still released below, since no lock is kept.
        if (reply.status == AcquireNoProtectedList) {
            QUILLET_LOG(Log(), Level::Verbose, "Datastore %1 has no vm list", _path);
            _noProtectedList = true;
            lockState = 0;
        } else if (reply.status == AcquireOk) {
            Ref<ProtectedListInfo> list(new ProtectedListInfo);
            list->path = reply.path;
            list->version = reply.version;
            // Slots keep the slave's record positions, gaps included. Records A, empty, B give
            // slot 0 for A, a null slot 1 and slot 2 for B, with headerRecords 3. Closing the gaps
            // would make the indexes differ from the slave's.
            list->slots.resize(reply.records.size());
            for (size_t i = 0; i < reply.records.size(); ++i) {
                const ProtectedRecord& record = reply.records[i];
                if (record.cfgPath.empty()) continue;
                // The first record of a path wins; the later one leaves its slot null, so
                // pathToIndex and the slots still agree.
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
        } else {
            QUILLET_LOG(Log(), Level::Verbose, "Datastore acquisition failed for %1 at %2 err %3",
                        _path, _proxySlave->hostId, reply.error);
            // EBUSY is the one error that shows another holder; after others the state stays
            // Unknown.
            if (reply.error == EBUSY) lockState = LockedByOther;
        }
        if (reply.status != AcquireOk) ReleaseDatastoreLocked(false);
    }
    if (_hbOwner) _hbOwner->DatastoreLockState(_path, lockState);
    return reply.status;
}

// Handles a slave's report that it lost the lock. It also applies while the acquire is still
// pending: a missing list is logged, and the release goes ahead.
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
    // The host is looked up through _proxySlave, so its result is recorded before the release. A
    // reported error of 0 is recorded as EIO, so that a lost lock never counts as a successful
    // access.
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
    // Starts an acquire on the master's behalf. Returns 3 if one is pending or a list is already
    // held, and 0 once the work is scheduled, which does not yet mean the lock was obtained.
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    if (_acquiring || _list) return 3;
    // Takes over the master's number, so a later release can be matched to this acquire. The
    // release flags are cleared because one left over from an earlier acquire would end this one.
    _acquireInstanceId = instanceId;
    _acquiring = true;
    _releaseRequested = false;
    _releaseSent = false;
    _onlyIfProtectedList = onlyIfProtectedList;
    _master = master;
    // The reference held by the task keeps this object alive until DoAcquire has run.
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
    // One record per slot, so the master rebuilds the same indexes. Slots without a VM go out with
    // an empty cfgPath, which the master skips. The loop runs over pathToIndex because the path
    // comes from there and not from the slot's state.
    reply.records.resize(_list->slots.size());
    for (const auto& [vmPath, slot] : _list->pathToIndex)
        if (slot < _list->slots.size() && _list->slots[slot])
            reply.records[slot] = ToRecord(vmPath, *_list->slots[slot]);
    Ref<MsgLib::Msg> msg;
    Encode(reply, Switch("FastUpgrade"), Switch("PMemHA_V1"), msg);
    if (Send(_master.GetPtr(), msg, "Failed sending protectedList to master")) return true;
    return false;
}

// Caller holds the datastore lock.
void ClusterDatastore::SendFailedAcquire(uint32_t status, int32_t error) {
    // A send failure is logged by Send and not passed on to the caller. The reply has no records,
    // so both format switches are passed as false.
    QUILLET_LOG(Log(), Level::Verbose, "SendFailedAcquire: %1", status);
    AcquireDatastoreReply reply;
    reply.status = status;
    reply.error = error;
    reply.path = _path;
    Ref<MsgLib::Msg> msg;
    Encode(reply, false, false, msg);
    Send(_master.GetPtr(), msg, "SendFailedAcquire: Exception sending to master");
}

// Serves both roles: with _master set this host is the slave and listens to the master; without
// it, this host is the master and listens to the proxy slave.
void ClusterDatastore::DatastoreReleased(MsgConnection* connection, uint32_t instanceId) {
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    // Only the side the lock is shared with may end it.
    const bool fromPeer = (_master && _master.GetPtr() == connection) ||
                          (!_master && _proxySlave && _proxySlave->connection.GetPtr() == connection);
    if (!fromPeer) {
        QUILLET_LOG(Log(), Level::Verbose, "Datastore %1 is not locked remotely", _path);
        return;
    }
    if (!_list) {
        QUILLET_LOG(Log(), Level::Verbose, "Datastore %1 isn't locked", _path);
        // The acquire is already under way and is not stopped here, so the slave notes the request
        // for later. The number must match, or a late release of an earlier acquire would cancel
        // the current one. A master without a list ignores the message.
        if (_master && _acquiring && instanceId == _acquireInstanceId) {
            QUILLET_LOG(Log(), Level::Verbose,
                        "Master released datastore %1 that we are still acquiring - deferring "
                        "release",
                        _path);
            _releaseRequested = true;
        }
        return;
    }
    // A release for acquire 7 that arrives after acquire 8 has succeeded must not drop the new
    // lock.
    if (instanceId != _acquireInstanceId) return;
    QUILLET_LOG(Log(), Level::Verbose,
                _master ? "Datastore %1 was released by the master" : "Datastore %1 was released by slave",
                _path);
    ReleaseDatastoreLocked(false);
}

// Ends whatever was held for a master whose connection is gone. No acquire number is needed, as
// the connection itself identifies the master. A pending acquire is marked for release, as in
// DatastoreReleased; a connection other than the master's changes nothing.
void ClusterDatastore::MasterGone(MsgConnection* connection) {
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    if (!_master || _master.GetPtr() != connection) return;
    if (_acquiring && !_list) {
        _releaseRequested = true;
        return;
    }
    ReleaseDatastoreLocked(false);
}

}  // namespace Brix::Cluster
