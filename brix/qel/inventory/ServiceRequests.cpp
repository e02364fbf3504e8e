// What the management server asks of the inventory through the agent's
// service: the marks around fault-tolerance and storage moves of a VM, and
// disabling a datastore for maintenance.

#include <algorithm>

#include "bindings/zund/zund.fault.h"
#include "bindings/zund/zund.h"
#include "brix/public/DsStateChange.h"
#include "brix/qel/common/LockRanks.h"
#include "brix/qel/events/Notifications.h"
#include "brix/qel/common/QelVellumkit.h"
#include "brix/qel/inventory/ChangeText.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "quillet/system/Logger.h"
#include "ostik/typeSystem/Type.h"
#include "quillet/system/SysCommand.h"

namespace Brix::Inventory {

using Brix::Notifications::DsStateChange;
using Brix::Notifications::Notification;
using Brix::Notifications::VmStateChange;
using Quillet::Ref;
namespace Level = Quillet::Service::Level;

namespace {

constexpr int32_t kDsDisabled = DsStateChange::Disabled;
constexpr int32_t kDsEnabled = DsStateChange::Enabled;

// Whole milliseconds of at least one, so that a wait always ends.
int64_t WaitMs(int64_t remainingUs) {
    // Rounds up: 1500 microseconds become 2 ms, and 0 or a slightly negative rest becomes 1 ms.
    // Rounding down could turn a short rest into a zero wait.
    return std::max<int64_t>(1, (remainingUs + 999) / 1000);
}

}  // namespace

// Gives each datastore's lock a name of its own without slashes: "/a/b" becomes
// "DisabledDsLock#-a-b".
std::string InventoryManagerImpl::DisabledDsLockName(std::string path) {
    std::replace(path.begin(), path.end(), '/', '-');
    return "DisabledDsLock#" + path;
}

InventoryManagerImpl::DisabledDs::DisabledDs(const std::string& path)
    : lock(new KvxMutex(DisabledDsLockName(path), kDisabledDsPathLockRank)) {}

// A first request waits on lock for the release; a second waits on it for
// the first one's outcome.
void InventoryManagerImpl::DisabledDs::Finish(bool success) {
    // The outcome is written under the lock the waiters hold when they test it, so they cannot
    // miss the wake-up between test and wait. NotifyAll is needed because several requests may be
    // waiting for the same datastore.
    KvxMutex::Locker hold(lock.GetPtr());
    finished = true;
    failed = !success;
    lock->NotifyAll();
}

// ---- service-requested marks ----

void InventoryManagerImpl::SetMark(MarkMap& marks, const std::string& vmId, int64_t seconds,
                                   void (InventoryManagerImpl::*done)(const std::string&)) {
    // Cancels the timer of an earlier mark, so marking a VM again restarts its time instead of
    // letting the old timer end the new mark early. Both callers hold _inventoryLock, which guards
    // the map.
    ClearMark(marks, vmId);
    Ref<InventoryManagerImpl> self(this);
    // The timer takes microseconds: 900 seconds become 900,000,000, and a negative setting counts
    // as 0. The callback holds a reference to the inventory and is handed the id by value, so it
    // does not depend on the caller's string.
    marks[vmId] = _context->Timers().ScheduleGuardedTimer(
        [self, vmId, done] { (self.GetPtr()->*done)(vmId); },
        std::max<int64_t>(seconds, 0) * 1'000'000);
}

// Removes the mark and cancels its timer, and tells whether there was one. The caller holds
// _inventoryLock.
bool InventoryManagerImpl::ClearMark(MarkMap& marks, const std::string& vmId) {
    auto found = marks.find(vmId);
    if (found == marks.end()) return false;
    if (found->second) found->second->Cancel();
    marks.erase(found);
    return true;
}

// Marks the VM until MarkFTDone is called, either by a request or by the timer if no request comes
// within the configured time.
void InventoryManagerImpl::MarkFT(const std::string& vmId) {
    KvxMutex::Locker hold(_inventoryLock.GetPtr());
    int64_t seconds = QelVellumkit::GetInstance()->GetLong(900, "qel.ftCleanupTimeout");
    QUILLET_LOG(InvtLogger(), Level::Verbose, "Cleanup timeout is %1 seconds for vm %2", seconds,
                vmId);
    SetMark(_ftMarks, vmId, seconds, &InventoryManagerImpl::MarkFTDone);
}

// Ends the mark and then asks for a fresh snapshot of the VM. The lock is given up before the
// request is queued. The request goes out even if there was no mark, unlike in MarkSTravinDone.
void InventoryManagerImpl::MarkFTDone(const std::string& vmId) {
    {
        KvxMutex::Locker hold(_inventoryLock.GetPtr());
        ClearMark(_ftMarks, vmId);
    }
    QueueVmSnapshotRequest(new Brix::Notifications::VmSnapshotRequest(vmId));
}

// May be called with or without the inventory lock: a thread that already holds it reads the map
// directly and does not lock a second time.
bool InventoryManagerImpl::IsFtMarked(const std::string& vmId) {
    if (_inventoryLock->IsLockedByCurrentThread()) return _ftMarks.count(vmId) != 0;
    KvxMutex::Locker hold(_inventoryLock.GetPtr());
    return _ftMarks.count(vmId) != 0;
}

void InventoryManagerImpl::MarkSTravin(const std::string& vmId) {
    QUILLET_LOG(InvtLogger(), Level::Verbose, "Set %1 sTravining", vmId);
    KvxMutex::Locker hold(_inventoryLock.GetPtr());
    // This only logs; the earlier timer is cancelled inside SetMark.
    if (_storageTravinVms.count(vmId))
        QUILLET_LOG(InvtLogger(), Level::Verbose, "Cancel scheduled workItem for %1", vmId);
    int64_t seconds =
        QelVellumkit::GetInstance()->GetLong(900, "qel.storageTravinCleanupTimeout");
    SetMark(_storageTravinVms, vmId, seconds, &InventoryManagerImpl::MarkSTravinDone);
}

void InventoryManagerImpl::MarkSTravinDone(const std::string& vmId) {
    QUILLET_LOG(InvtLogger(), Level::Verbose, "Unset %1 sTravining", vmId);
    {
        KvxMutex::Locker hold(_inventoryLock.GetPtr());
        // A missing mark means it was ended before, for instance by the timer ahead of the
        // request, so no second snapshot is queued.
        if (!ClearMark(_storageTravinVms, vmId)) {
            QUILLET_LOG(InvtLogger(), Level::Verbose,
                        "Skip vm %1 as it's not in sTravining map", vmId);
            return;
        }
        QUILLET_LOG(InvtLogger(), Level::Verbose, "Erase %1 from sTravining map", vmId);
    }
    QueueVmSnapshotRequest(new Brix::Notifications::VmSnapshotRequest(vmId));
}

bool InventoryManagerImpl::IsStorageTravin(const std::string& vmId) {
    return _storageTravinVms.count(vmId) != 0;
}

// Deferred to the update queue, so the VM is looked up when the item runs, after the changes
// queued before it.
void InventoryManagerImpl::ReportQelPowerOff(const std::string& vmId) {
    Ref<InventoryManagerImpl> self(this);
    PostUpdate([self, vmId] { self->SendVmInfoToMaster(vmId); });
}

// Only the id goes on the queue, not the request object; a null request is treated as one with an
// empty id.
void InventoryManagerImpl::QueueVmSnapshotRequest(
    Brix::Notifications::VmSnapshotRequest* request) {
    Ref<InventoryManagerImpl> self(this);
    std::string vmId = request ? request->vmId : std::string();
    PostUpdate([self, vmId] { self->ProcessVmSnapshotRequest(vmId); });
}

// Publishes what the inventory now holds about one VM, as a change record, to the master and to
// the local listeners. It works on a copy from GetVmCopy, so this function holds no inventory lock
// while sending and notifying.
void InventoryManagerImpl::ProcessVmSnapshotRequest(const std::string& vmId) {
    Quillet::Service::Logger* log = InvtLogger();
    Ref<Vm> vm;
    GetVmCopy(vmId, vm);
    Ref<VmStateChange> change;
    // A VM that is still recorded but registered on no host is reported in the same way as an
    // unknown one; VmStateOf gets null for both, and only the log text differs.
    if (vm && !vm->hostRegistrations.empty()) {
        change = VmStateOf(vm.GetPtr(), vmId);
        // True needs a local power state that is set and is powered on; an unset state counts as
        // not running here.
        change->pwrLocalHost =
            vm->localPowerState.IsSet() && vm->localPowerState.GetValue() == poweredOn;
        QUILLET_LOG(log, Level::Verbose, "Construct VmStatechange with vm snapshot: %1",
                    change->Describe());
    } else {
        change = VmStateOf(nullptr, vmId);
        change->pwrLocalHost = false;
        QUILLET_LOG(log, Level::Verbose,
                    vm ? "VM %1 is not on any host in the cluster - sending removed notification"
                       : "VM %1 doesn't exist in local inventory - sending removed notification",
                    vmId);
    }
    SendToMaster(*change);  // only a slave sends
    Ref<Notification<VmStateChange>> notification(new Notification<VmStateChange>(change.GetPtr()));
    notification->NotifyListeners(NotificationBus());
}

// Sends the VM's current record to the master without notifying local listeners. Each check below
// ends the attempt without an error to the caller, since this runs as a queue item; the log tells
// why nothing was sent.
void InventoryManagerImpl::SendVmInfoToMaster(const std::string& vmId) {
    Quillet::Service::Logger* log = InvtLogger();
    KvxMutex::Locker hold(_inventoryLock.GetPtr());
    if (_clusterState != Brix::ClusterInfo::Slave) return;
    Ref<Vm> vm = GetVmRef(vmId);
    if (!vm) {
        QUILLET_LOG(log, Level::Warning, "VM %1 not in inventory so no info to send to master",
                    vmId);
        return;
    }
    // An unset connection state passes; only a state that is known and not connected stops the
    // sending.
    if (vm->cnxState.IsSet() &&
        CnxStateOf(vm->cnxState.GetValue()) != VmCnxState::connected) {
        QUILLET_LOG(log, Level::Warning, "VM %1 is invalid so no valid info to send to master",
                    vmId);
        return;
    }
    // The CPU count serves as the sign that the VM's configuration has been read. Without it the
    // record would lack what the log text says the master needs.
    if (!vm->numCpu.IsSet()) {
        QUILLET_LOG(log, Level::Error,
                    "VM config of %1 should be present. Master won't get the current values "
                    "until VM is powered on, which may prevent HA from restarting the VM",
                    vmId);
        return;
    }
    SendToMaster(*VmStateOf(vm.GetPtr(), vmId));
}

// ---- datastore disabling ----

void InventoryManagerImpl::QueueDsStateChange(const std::string& path, int32_t changeType) {
    QueueDsChanges({Ref<DsStateChange>(new DsStateChange(path, changeType, 0, {}))});
}

// Marks the datastore disabled and blocks until it is free or the time is up; failure is raised as
// a fault. The first request for a path does the work, and later ones wait for its outcome on the
// shared DisabledDs. For the first one the order is: mark, check the mount, queue the disabling,
// wait for the release, wait for heartbeating to stop, publish the outcome.
void InventoryManagerImpl::SetDatastoreDisabled(const std::string& path) {
    Quillet::Service::Logger* log = InvtLogger();
    Ref<DisabledDs> ds;
    bool first = false;
    {
        // Looking up and adding happen under one hold of this lock, so of two simultaneous
        // requests exactly one becomes the first.
        KvxMutex::Locker hold(_disabledDsLock.GetPtr());
        auto found = _disabledDatastores.find(path);
        if (found != _disabledDatastores.end()) {
            QUILLET_LOG(log, Level::Info, "Datastore (%1) is already disabled. Do nothing", path);
            ds = found->second;
        } else {
            ds = new DisabledDs(path);
            {
                KvxMutex::Locker dsHold(ds->lock.GetPtr());
                // Set before the record enters the map, so a second request that finds it right
                // away has a usable deadline to wait for.
                ds->deadlineUs = MonotonicUs() + _disableTimings.releaseWaitMs * 1000;
            }
            _disabledDatastores[path] = ds;
            Ref<InventoryManagerImpl> self(this);
            // Takes the mark back after its lifetime if nobody has done so, so a datastore is not
            // left disabled because the enabling request never came.
            _disabledDatastoreTimers[path] = _context->Timers().ScheduleGuardedTimer(
                [self, path] { self->UnsetDatastoreDisabled(path); },
                _disableTimings.markLifetimeUs);
            QUILLET_LOG(log, Level::Info, "Mark datastore (%1) disabled", path);
            first = true;
        }
    }
    if (!first) {
        // The first request's outcome is this one's too: answering success
        // before the datastore is free would let the server go ahead early.
        bool failed = true;
        {
            KvxMutex::Locker hold(ds->lock.GetPtr());
            // The first one's deadline, which it may move once when it starts
            // waiting, plus its closing pause and a margin.
            auto deadline = [&] { return ds->deadlineUs + _disableTimings.settleUs + 1'000'000; };
            // The deadline is computed anew in each round because the first request may move it
            // while this one waits. Wake-ups without an outcome just go round again.
            for (int64_t now = MonotonicUs(); !ds->finished && now < deadline(); now = MonotonicUs())
                ds->lock->Wait(WaitMs(deadline() - now));
            // No outcome by the deadline counts as a failure.
            failed = !ds->finished || ds->failed;
        }
        if (failed) ThrowQuiesceFailed(path);
        return;
    }

    bool mounted = false;
    {
        // The inventory lock is held for the lookup alone, not during the waits that follow.
        KvxMutex::Locker hold(_inventoryLock.GetPtr());
        Ref<Datastore> record = GetDatastore(path);
        mounted = record && record->hosts.count(GetLocalHostId()) != 0;
    }
    if (!mounted) {
        QUILLET_LOG(log, Level::Info,
                    "Datastore (%1) does not exist or is not mounted to the local host", path);
        // With nothing to release here, this counts as success at once. The mark stays until it is
        // unset or its timer runs out.
        ds->Finish(true);
        return;
    }

    const int64_t startUs = MonotonicUs();
    bool released = false;
    {
        KvxMutex::Locker hold(ds->lock.GetPtr());
        // The flag is cleared and the change queued while this lock is held.
        // NotifyDatastoreLocally needs the same lock to set the flag, so a quick release cannot
        // slip in before the wait begins and be lost.
        ds->released = false;
        ds->deadlineUs = startUs + _disableTimings.releaseWaitMs * 1000;
        QueueDsStateChange(path, kDsDisabled);
        released = WaitForRelease(*ds, ds->deadlineUs);
    }
    bool success = false;
    if (!released) {
        QUILLET_LOG(log, Level::Info, "Timeout waiting for datastore (%1) to be released", path);
    } else {
        // Gets the original start time, so both waits share one time budget instead of each having
        // a full one.
        success = WaitForHeartbeatRelease(path, startUs);
    }
    // Published before the mark is removed. Waiting requests hold their own reference to the
    // record, so they still read the outcome after it has left the map.
    ds->Finish(success);
    if (!success) {
        // Undoes the mark and queues the enabling change, so a failed request does not leave the
        // datastore disabled.
        UnsetDatastoreDisabled(path);
        ThrowQuiesceFailed(path);
    }
    Quillet::System::SleepMicroseconds(static_cast<uint64_t>(_disableTimings.settleUs));
}

// The caller must hold ds.lock; the wait gives it up so that the release can be signalled.
bool InventoryManagerImpl::WaitForRelease(DisabledDs& ds, int64_t deadlineUs) {
    // A wake-up without a release, or a zero wait, must not end the wait
    // early nor let it run without limit.
    for (int64_t now = MonotonicUs(); !ds.released && now < deadlineUs; now = MonotonicUs())
        ds.lock->Wait(WaitMs(deadlineUs - now));
    return ds.released;
}

bool InventoryManagerImpl::WaitForHeartbeatRelease(const std::string& path, int64_t startUs) {
    Quillet::Service::Logger* log = InvtLogger();
    // Without an installed check the datastore counts as not used for heartbeating.
    auto inUse = [&] { return _hostReads.usedForHeartbeat && _hostReads.usedForHeartbeat(path); };
    if (!inUse()) return true;
    QUILLET_LOG(log, Level::Info, "Need to wait for datastore (%1) freed from heartbeating", path);
    // What the wait for the release has left of the budget. With 30 microseconds or less there is
    // no polling, and the answer is false.
    const int64_t left = startUs + _disableTimings.releaseWaitMs * 1000 - MonotonicUs();
    if (left > 30) {
        // The five pauses double each time, 1+2+4+8+16 = 31 steps, so together they fill the time
        // left. With 3,100,000 microseconds left they last 0.1, 0.2, 0.4, 0.8 and 1.6 seconds.
        int64_t step = left / 31;
        for (int round = 0; round < 5; ++round) {
            if (!inUse()) return true;
            Quillet::System::SleepMicroseconds(static_cast<uint64_t>(step));
            step *= 2;
        }
    }
    QUILLET_LOG(log, Level::Info, "Datastore (%1) still used for HB", path);
    return false;
}

// Callers rely on Raise not returning: after a failure, SetDatastoreDisabled would otherwise run
// on and end like a success. The datastore reference carries a fixed id, so the path in name and
// dsName is what identifies the datastore.
void InventoryManagerImpl::ThrowQuiesceFailed(const std::string& path) {
    const std::string ownId = GetClusterHostId();
    Ref<Zund::Fault::QuiesceDatastoreIOForHAFailed> fault(
        new Zund::Fault::QuiesceDatastoreIOForHAFailed());
    fault->type = Ostik::TypeName(Zund::Datastore::_GetStaticType()->GetName());
    fault->name = path;
    fault->host = Ostik::MoRef::Create(
        Ostik::AsManagedObjectType(Zund::HostSystem::_GetStaticType()), ownId);
    fault->hostName = ownId;
    fault->ds = Ostik::MoRef::Create(
        Ostik::AsManagedObjectType(Zund::Datastore::_GetStaticType()), "datastore-1");
    fault->dsName = path;
    fault->Raise();
}

// Reached from the lifetime timer, from a failed disabling or from a request. The mark and its
// timer go together under one lock, and only the call that finds the mark queues the enabling
// change, so a repeated call has no effect.
void InventoryManagerImpl::UnsetDatastoreDisabled(const std::string& path) {
    Quillet::Service::Logger* log = InvtLogger();
    {
        KvxMutex::Locker hold(_disabledDsLock.GetPtr());
        auto found = _disabledDatastores.find(path);
        if (found == _disabledDatastores.end()) {
            QUILLET_LOG(log, Level::Info, "Datastore (%1) not disabled. Do nothing", path);
            return;
        }
        auto timer = _disabledDatastoreTimers.find(path);
        if (timer != _disabledDatastoreTimers.end()) {
            if (timer->second) timer->second->Cancel();
            _disabledDatastoreTimers.erase(timer);
        }
        _disabledDatastores.erase(found);
    }
    QUILLET_LOG(log, Level::Info, "Unmark datastore (%1) as disabled", path);
    // Queued after the lock is released, so other requests are not held up by it.
    QueueDsStateChange(path, kDsEnabled);
    QUILLET_LOG(log, Level::Info, "Generate DsStateChange for datastore (%1) as ENABLED", path);
}

// The release signal that WaitForRelease waits for. A path that is not marked is ignored.
void InventoryManagerImpl::NotifyDatastoreLocally(const std::string& path) {
    Quillet::Service::Logger* log = InvtLogger();
    QUILLET_LOG(log, Level::Info, "Notify datastore (%1) locally", path);
    Ref<DisabledDs> ds;
    {
        KvxMutex::Locker hold(_disabledDsLock.GetPtr());
        auto found = _disabledDatastores.find(path);
        // Takes a reference, so the record stays alive if the mark is removed meanwhile, and the
        // map's lock is free again before the record's own lock is taken.
        if (found != _disabledDatastores.end()) ds = found->second;
    }
    if (!ds) return;
    KvxMutex::Locker hold(ds->lock.GetPtr());
    ds->released = true;
    ds->lock->NotifyAll();
    QUILLET_LOG(log, Level::Info, "Notify lock on the disabled datastore (%1)", path);
}

}  // namespace Brix::Inventory
