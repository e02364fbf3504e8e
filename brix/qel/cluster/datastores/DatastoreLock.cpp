// The datastore lock over time: the master acquires a datastore when it has
// something to protect on it, proves the lock every verify interval and lets
// it go when an I/O hangs, the lock is lost or nothing is left to protect.
// Every file step runs on the datastore I/O queues holding one I/O count, so
// a release asked meanwhile waits for that step to end.

#include <errno.h>

#include "brix/qel/cluster/ClusterLoggers.h"
#include "brix/qel/cluster/datastores/TarvoUtils.h"
#include "brix/qel/cluster/protection/ProtectedList.h"
#include "kvx/common/KvxConfig.h"
#include "quillet/system/Clock.h"
#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;
using Quillet::Ref;

namespace Brix::Cluster {

// Every value is kept in microseconds, the unit of NowUs, so it can be compared with a time
// difference directly; the second argument is the value in seconds used when the key is not set.
// With no acquire retry key, 30 becomes 30,000,000.
ClusterDatastore::LockSettings ClusterDatastore::LockSettings::Read(
    Brix::AgentSettings& from) {
    auto seconds = [&from](const char* key, int64_t fallbackSeconds) {
        return ConfigSecondsUs(from, key, fallbackSeconds);
    };
    LockSettings s;
    s.acquireRetryUs = seconds("qel.datastoreAcquireRetryTime", 30);
    s.lockIOTimeoutUs = seconds("qel.datastoreLockIOTimeout", 10);
    s.draloLockIOTimeoutUs = seconds("qel.draloDatastoreLockIOTimeout", 40);
    s.ioRetryUs = seconds("qel.ioRetryTime", 60);
    s.draloMetadataRetryUs = seconds("qel.draloMetadataRetryDelay", 10);
    return s;
}

// Returns 0 while the lock is held. Without a TarvoUtils instance the answer is ENOENT, which
// VerifyLock treats like a lost lock, so the datastore is released rather than kept unproven.
int32_t ClusterDatastore::HbCheckOwner::VerifyFileLock(ClusterFileIO::File& file) {
    TarvoUtils* utils = TarvoUtils::GetInstance();
    return utils ? utils->VerifyFileLock(file) : ENOENT;
}

// The limits are read at each check, so new values also apply to an I/O already running and to a
// retry already being waited for.
void ClusterDatastore::SetLockSettings(const LockSettings& settings) {
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    _lockSettings = settings;
}

bool ClusterDatastore::Acquiring() {
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    return _acquiring;
}

// Having a list is what counts as being locked. This stays true while a release is deferred,
// because the list is dropped only once the release goes through.
bool ClusterDatastore::Locked() {
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    return _list != nullptr;
}

// Caller holds the datastore lock.
void ClusterDatastore::ScheduleListIO(void (ClusterDatastore::*step)()) {
    // The count goes up before the step is queued, so a release asked between here and the step's
    // start is already deferred. The start time is taken here too, so time spent waiting in the
    // queue counts towards the I/O timeout. The captured reference keeps this object alive until
    // the step has run.
    ++_list->ioCount;
    _list->lastIOStart = static_cast<uint64_t>(_owner.NowUs());
    Ref<ClusterDatastore> self(this);
    _owner.ScheduleDatastoreIO(CurrentError() != 0, [self, step] { ((*self).*step)(); });
}

// Ends one counted I/O. The last one out carries out a release that ReleaseDatastoreLocked had to
// defer, so a counted step must not rely on the list after calling this.
void ClusterDatastore::IOComplete() {
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    if (!_list) {
        QUILLET_LOG(Log(), Level::Warning, "_protectedListInfo is NULL");
        return;
    }
    if (--_list->ioCount <= 0 && _releaseRequested) ReleaseDatastoreLocked(true);
}

// Driven repeatedly, and schedules at most one list step per call: the step raises ioCount, and
// later calls stop at that test until it ends.
void ClusterDatastore::CheckMasterDatastore(TrackedChanges& out) {
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    CheckPowerOffFileTimeout();
    // No new step may start while a release is draining, or the I/O count it waits on would rise
    // again. Tracked changes are not handed out either; they stay in the list, where the release
    // still reads them.
    if (_releaseRequested) {
        QUILLET_LOG(Log(), Level::Verbose, "Still releasing datastore %1", _path);
        return;
    }
    const int64_t now = _owner.NowUs();
    if (_list) {
        if (_list->trackingProtectionChanges) {
            // Swapping hands over the changes and empties the list's sets only if the caller's
            // sets come in empty; anything left in them would be taken for new changes on the next
            // call.
            out.pendingProtect.swap(_list->pendingProtectSet);
            out.pendingUnprotect.swap(_list->pendingUnprotectSet);
            out.protectedChanges.swap(_list->protectedChangeSet);
            out.unprotectedChanges.swap(_list->unprotectedChangeSet);
        }
        // The proxy proves the lock and times its own I/O.
        if (_list->ioCount > 0) {
            if (!_proxySlave) CheckIOTimeout();
            return;
        }
        // The order of these branches matters: reread records first, then write what is pending,
        // then give up an empty datastore, and only then prove the lock. A datastore with changes
        // still waiting is therefore never dropped here as empty.
        if (IsDistributedStorage() && _recheckProtection) {
            // The records are read again; the read writes what is pending.
            if (!_protectUpdateMap.empty())
                QUILLET_LOG(Log(), Level::Info,
                            "Check Dralo for protected VMs prior to processing %1 pending "
                            "protections on %2",
                            _protectUpdateMap.size(), _path);
            ScheduleListIO(&ClusterDatastore::RereadDralo);
        } else if (!_protectUpdateMap.empty() || !_list->verified) {
            ScheduleListIO(&ClusterDatastore::ProcessPendingChanges);
        } else if (!IsDistributedStorage() && _list->pathToIndex.empty()) {
            QUILLET_LOG(Log(), Level::Verbose,
                        "Unlocking datastore %1 since no remaining or pending protected vms",
                        _path);
            // Besides triggering the release below, this keeps retryDue false afterwards, so the
            // datastore is not taken again just because the retry interval has passed; a non-empty
            // list from the management server still brings it back.
            _noProtectedList = true;
        } else if (!_proxySlave && now >= _nextLockCheckTime) {
            ScheduleListIO(&ClusterDatastore::VerifyLock);
        }
        // If a step was scheduled just above, its I/O count makes this release wait until the step
        // has ended.
        if (!IsDistributedStorage() && _noProtectedList) ReleaseDatastoreLocked(true);
        return;
    }
    // With a list from the management server the datastore is taken (and
    // its file made) at once; without one, only an existing, non-empty
    // protected-list file, at most every retry interval.
    const bool haveList = _lastQvpProtectList && !_lastQvpProtectList->entries.empty();
    // No earlier try means a retry is due at once. With the 30 second fallback, a try at 100 s
    // allows the next at 130 s. A management server list bypasses this interval, but not the error
    // wait further down.
    const bool retryDue =
        !_noProtectedList && (!_lastAcquireTryTime ||
                              now - *_lastAcquireTryTime >= _lockSettings.acquireRetryUs);
    if (_hbOwner && _hbOwner->IsLockReleasePending(_path)) {
        QUILLET_LOG(Log(), Level::Verbose, "Unlock state change pending for %1", _path);
        return;
    }
    if (_acquiring || (!haveList && !retryDue)) return;
    // This wait holds even with a list at hand. With the 60 second fallback, an error at 100 s
    // blocks acquiring until 160 s. The signed cast keeps an error time later than now from
    // wrapping into a huge age.
    const uint64_t errorTime = CurrentErrorTime();
    if (CurrentError() != 0 && errorTime != 0 &&
        now - static_cast<int64_t>(errorTime) < _lockSettings.ioRetryUs)
        return;
    // Set under the same lock hold as the test above, so two acquires cannot overlap. The flags of
    // the previous round are cleared before Acquire, since the queued step reads them.
    _acquiring = true;
    _releaseRequested = false;
    _noProtectedList = false;
    _onlyIfProtectedList = !IsDraloDatastore() && !haveList &&
                           KvxConfig::GetBool(true, "qel.acquireOnlyIfProtectedList");
    Acquire();
}

void ClusterDatastore::CheckNonMasterDatastore() {
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    CheckPowerOffFileTimeout();
    // Nothing is checked before the next check time. After that an idle list gets a new proof,
    // while a busy one is tested for a hung I/O instead of having a second step piled on.
    if (!_list || _owner.NowUs() < _nextLockCheckTime) return;
    if (_list->ioCount < 1)
        ScheduleListIO(&ClusterDatastore::VerifyLock);
    else
        CheckIOTimeout();
}

// Caller holds the datastore lock, with acquiring set.
void ClusterDatastore::Acquire() {
    // A local mount is acquired on the I/O queue, since the caller holds the lock; a mount on a
    // slave is asked for by message. In both cases acquiring stays set until the outcome is known.
    // With no host, or when the slave could not be asked, the try ends here and its time starts
    // the retry interval.
    Ref<RemoteMountHost> host = FindMountHost(false);
    if (host && !host->slave) {
        if (!_onlyIfProtectedList)
            QUILLET_LOG(Log(), Level::Verbose, "Acquiring local datastore %1", _path);
        Ref<ClusterDatastore> self(this);
        _owner.ScheduleDatastoreIO(CurrentError() != 0, [self] { self->DoAcquire(); });
        return;
    }
    if (host) {
        if (_onlyIfProtectedList)
            QUILLET_LOG(Log(), Level::Trivia, "Acquiring remote datastore %1 %2", _path,
                        "only if protectedList");
        else
            QUILLET_LOG(Log(), Level::Verbose, "Acquiring remote datastore %1", _path);
        if (AcquireViaSlave(host)) return;
    } else if (!_noHostLogged) {
        _noHostLogged = true;
        QUILLET_LOG(Log(), Level::Verbose, "Didn't find a host - will continue trying for %1",
                    _path);
    }
    _acquiring = false;
    _lastAcquireTryTime = _owner.NowUs();
}

void ClusterDatastore::DoAcquire() {
    if (IsDraloDatastore()) {
        AcquireDralo();
        return;
    }
    if (_dsType == 4 && _draloDsType == DraloUnknown && _hbOwner && _hbOwner->IsZezSupported()) {
        // Neither a file lock nor the storage's records are known to be
        // right for it until its kind is known; the look-up is under way.
        QUILLET_LOG(Log(), Level::Verbose, "Not acquiring datastore %1 (unknown Dralo DS type)",
                    _path);
        KvxMutex::Locker hold(_datastoreLock.GetPtr());
        if (_master) {
            QUILLET_LOG(Log(), Level::Verbose, "Sending failed acquire message to master for %1",
                        _path);
            SendFailedAcquire(AcquireDirFailed, EIO);
        }
        _acquiring = false;
        _lastAcquireTryTime = _owner.NowUs();
        return;
    }
    bool onlyIfProtectedList;
    {
        // The flag is copied so that the file work below runs without this lock held, leaving
        // other callers free to query the datastore or ask for its release meanwhile.
        KvxMutex::Locker hold(_datastoreLock.GetPtr());
        onlyIfProtectedList = _onlyIfProtectedList;
    }
    QELAcquireStatus status = AcquireOk;
    // The second call runs only if the first returns false. Its own return value is not used; from
    // here on status alone tells the outcome.
    if (!AcquireLocal(false, onlyIfProtectedList, status))
        AcquireLocal(true, onlyIfProtectedList, status);
    uint32_t lockState = Unknown;
    {
        KvxMutex::Locker hold(_datastoreLock.GetPtr());
        _acquiring = false;
        // ReleaseDatastoreLocked only sets a flag while a local acquire runs. Here that flag turns
        // a success into a release, so the new list is dropped instead of kept.
        if (status == AcquireOk && _releaseRequested) status = AcquireReleased;
        if (_master) {
            // Held for the master: it keeps the list and hears of the result.
            if (status == AcquireOk && !SendProtectedList()) status = AcquireReadFailed;
            const int32_t error = status == AcquireOk ? 0 : (_acquireError ? _acquireError : EIO);
            if (status != AcquireOk) {
                // The failure must be sent before the release, which clears the master reference.
                // The release is told not to notify, as the master has just heard.
                SendFailedAcquire(status, error);
                ReleaseDatastoreLocked(false);
            }
            RecordResult(error);
            return;
        }
        if (status == AcquireOk) {
            // The management server's list meets the file; its changes are
            // written right after this step, on this I/O count.
            ReconcileAfterAcquireLocked();
            // Raised before the lock is let go, so a release asked before ProcessPendingChanges
            // starts is deferred and the list is still there for it.
            ++_list->ioCount;
            _list->lastIOStart = static_cast<uint64_t>(_owner.NowUs());
        }
        const int32_t error =
            status == AcquireOk || status == AcquireReleased ? 0 : (_acquireError ? _acquireError : EIO);
        const std::string localId = _hbOwner ? _hbOwner->LocalHostId() : std::string();
        auto local = _mountHosts.find(localId);
        // The missing protected list is tested before the error, because it may carry EIO without
        // any I/O having failed; it is also kept out of the host's I/O result below. EBUSY means
        // another holder, and other failures leave the state Unknown.
        if (status == AcquireOk)
            lockState = LockedByUs;
        else if (status == AcquireNoProtectedList)
            lockState = 0;
        else if (error == EBUSY)
            lockState = LockedByOther;
        if (status != AcquireOk) ReleaseDatastoreLocked(false);
        if (local != _mountHosts.end() && status != AcquireNoProtectedList &&
            status != AcquireReleased)
            RecordIOResult(error, *local->second, localId);
    }
    if (_hbOwner) _hbOwner->DatastoreLockState(_path, lockState);
    if (lockState == LockedByUs) ProcessPendingChanges();
}

void ClusterDatastore::VerifyLock() {
    Ref<ClusterFileIO::File> file;
    {
        // Holding its own reference, the step can verify the file without the lock, even if the
        // list goes away meanwhile.
        KvxMutex::Locker hold(_datastoreLock.GetPtr());
        if (_list) file = _list->file;
    }
    // A missing list, file or owner leaves this error in place and so counts as a failed proof.
    int32_t error = ENOENT;
    // Distributed storage has no file lock to prove here; being mounted and accessible on this
    // host stands in for it. The value 1 only has to be non-zero.
    if (IsDistributedStorage()) {
        KvxMutex::Locker hold(_datastoreLock.GetPtr());
        if (!_mountedLocally || !_accessibleLocally) {
            QUILLET_LOG(Log(), Level::Verbose, "No longer accessible for %1", _path);
            error = 1;
        } else {
            error = 0;
        }
    } else if (file) {
        error = _hbOwner ? _hbOwner->VerifyFileLock(*file) : ENOENT;
    }
    {
        KvxMutex::Locker hold(_datastoreLock.GetPtr());
        if (error == 0) {
            // Moved on only by a successful proof. CheckIOTimeout reads it as well, so a recent
            // proof also holds off the hung I/O test.
            _nextLockCheckTime = _owner.NowUs() + _lockVerifyUs;
        } else {
            QUILLET_LOG(Log(), Level::Verbose, "Couldn't verify lock for %1", _path);
            if (_master) SendLockMsg(QEL_SM_LOST_LOCK_MSG, _master.GetPtr(), static_cast<uint32_t>(error));
            // Only requested, because this step still holds its own I/O count; the IOComplete call
            // below performs the release once the count reaches zero.
            _releaseRequested = true;
        }
    }
    // Recorded before IOComplete, since the release that may run there can reset the result to 0
    // and must have the last word.
    RecordResult(error);
    IOComplete();
}

// Caller holds the datastore lock, with an I/O running.
void ClusterDatastore::CheckIOTimeout() {
    const bool dralo = IsDistributedStorage();
    const int64_t timeout = dralo ? _lockSettings.draloLockIOTimeoutUs : _lockSettings.lockIOTimeoutUs;
    const int64_t now = _owner.NowUs();
    // Both conditions must have passed. With a 10 second timeout, an I/O started at 100 s and a
    // next check due at 115 s, nothing happens until 115 s, although the timeout was reached at
    // 110 s.
    if (now < _nextLockCheckTime || now - static_cast<int64_t>(_list->lastIOStart) < timeout)
        return;
    // A slow I/O on distributed storage is only reported; the datastore is kept.
    if (dralo) {
        QUILLET_LOG(Log(), Level::Warning,
                    "IO to Dralo datastore %1 taking longer than expected, still active after %2 "
                    "seconds",
                    _path, timeout / 1'000'000);
        return;
    }
    QUILLET_LOG(Log(), Level::Warning,
                "io to datastore %1 still pending after %2 seconds - releasing the datastore", _path,
                timeout / 1'000'000);
    // The hung I/O is still counted, so unless all counted I/O is remote this tells the peers and
    // the owner now, and the list itself goes when IOComplete is finally called.
    ReleaseDatastoreLocked(true);
}

// Caller holds the datastore lock. The call may only note the request and return, so callers must
// not assume the datastore is gone; DoAcquire or IOComplete calls again to finish. Pass false for
// notifyPeer when the peer already knows.
void ClusterDatastore::ReleaseDatastoreLocked(bool notifyPeer) {
    const bool proxyLive = _proxySlave && _proxySlave->state == SlaveState::Live;
    if (!_list) {
        if (_acquiring) {
            QUILLET_LOG(Log(), Level::Info, "Releasing %1 while acquire in progress", _path);
            // Without a proxy the acquire is a local step that cannot be stopped, so its state
            // must stay until DoAcquire sees the request. With a proxy no such step runs here, and
            // the state is cleared right away after the cancel message.
            if (!_proxySlave) {
                QUILLET_LOG(Log(), Level::Info,
                            "Deferring release of %1 while acquire in progress", _path);
                _releaseRequested = true;
                return;
            }
            if (proxyLive && notifyPeer) {
                QUILLET_LOG(Log(), Level::Info, "Canceling remote acquire of %1 on slave %2",
                            _path, _proxySlave->hostId);
                SendLockMsg(QEL_DATASTORE_RELEASED_MSG, _proxySlave->connection.GetPtr(),
                            _acquireInstanceId);
            }
        }
    } else {
        QUILLET_LOG(Log(), Level::Info, "Releasing datastore %1", _path);
        // A deferred release comes through here again, so this guard keeps messages and the lock
        // state report to one per list.
        if (!_list->releasing) {
            if (_master) {
                if (notifyPeer) {
                    SendLockMsg(QEL_DATASTORE_RELEASED_MSG, _master.GetPtr(), _acquireInstanceId);
                    _releaseSent = true;
                }
            } else if (_hbOwner) {
                // What was protected here, and what was about to be.
                std::set<std::string> wasProtected(_list->unprotectedChangeSet), pending;
                for (const auto& [vmPath, slot] : _list->pathToIndex)
                    if (slot < _list->slots.size() && _list->slots[slot] &&
                        _list->slots[slot]->isProtected)
                        wasProtected.insert(vmPath);
                for (const auto& [vmPath, change] : _protectUpdateMap)
                    if (change->flags & PROTECTED) pending.insert(vmPath);
                _hbOwner->DatastoreLockState(_path, NotLocked, wasProtected, pending);
            }
            if (proxyLive && notifyPeer)
                SendLockMsg(QEL_DATASTORE_RELEASED_MSG, _proxySlave->connection.GetPtr(),
                            _acquireInstanceId);
        }
        _list->releasing = true;
        // Remote I/O is not waited for. With ioCount 2 and remoteIOCount 1 a local step is still
        // using the list, so the release is deferred; with 2 and 2, or with no I/O at all, it goes
        // ahead.
        if (_list->ioCount > 0 && _list->remoteIOCount < _list->ioCount) {
            QUILLET_LOG(Log(), Level::Info,
                        "Deferring datastore release (ioCount %1) (remoteIOCount %2) for %3",
                        _list->ioCount, _list->remoteIOCount, _path);
            _releaseRequested = true;
            return;
        }
        if (Ref<ClusterFileIO::File> file = _list->file) {
            // Closed by an item of its own; the I/O queues run several at
            // once, so the next acquire of the path, by this record or a
            // new one, may come first and close it itself.
            file->CloseLater();
            // The captured reference keeps the file object alive after the list is dropped below.
            _owner.ScheduleDatastoreIO(CurrentError() != 0, [file] { file->Close(); });
        }
        _list = nullptr;
    }
    // Reached only when nothing was deferred. The peers are cleared after their messages have gone
    // out, and changes still unwritten are discarded, which is why the pending set was gathered
    // for the owner earlier.
    _proxySlave = nullptr;
    _master = nullptr;
    _acquiring = false;
    _releaseRequested = false;
    _protectUpdateMap.clear();
    // Forgets the last try and the empty-list mark, so the next check finds a retry due at once
    // instead of waiting out the interval.
    if (_resetOnRelease) {
        _lastAcquireTryTime.reset();
        _nextLockCheckTime = 0;
        _noProtectedList = false;
        RecordResult(0);
        _resetOnRelease = false;
    }
    // Sent when the release has really completed, unlike the NotLocked report above, which goes
    // out when it is first asked for.
    if (_hbOwner) _hbOwner->DatastoreUnlockedLocally(_path);
}

}  // namespace Brix::Cluster
