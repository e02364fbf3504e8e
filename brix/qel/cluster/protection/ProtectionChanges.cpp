// The master's protection changes on a locked datastore: the management
// server's lists, attribute changes and the verification against the
// inventory become pending changes per VM, written in batches (to the local
// file or through the proxy slave) and committed only once written. A newer
// change replaces a pending one at any time; a commit removes only its own.

#include <errno.h>

#include <algorithm>

#include "brix/qel/cluster/ClusterLoggers.h"
#include "brix/qel/cluster/protection/ProtectedList.h"
#include "quillet/system/Clock.h"
#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;
using Quillet::Ref;

namespace Brix::Cluster {

namespace {

// A given update over a value: true when it changes it.
template <class T>
bool Merge(const ClusterDatastore::Update<T>& update, std::optional<T>& value) {
    // An update has two levels: the outer one says whether a value was given, the inner one may be
    // null. Not given leaves the value alone, while a given null clears it. Over a value of 512,
    // no update returns false, a given 512 returns false, and a given null empties it and returns
    // true.
    if (!update || *update == value) return false;
    value = *update;
    return true;
}

// Every attribute of a state, given.
ClusterDatastore::VmAttributes AllGiven(const ClusterDatastore::VmProtectionState& s) {
    // Assigning a state's optional fills the outer level of the update even when the field is
    // unset, so a null here means "clear it" and not "leave it". Merged over another state, the
    // result makes it equal in these attributes, within the limits MergeUpdates sets.
    ClusterDatastore::VmAttributes a;
    a.memReservation = s.memReservation;
    a.cpuReservation = s.cpuReservation;
    a.staticMemOverhead = s.staticMemOverhead;
    a.stmStartTimeUSecs = s.stmStartTimeUSecs;
    a.vmFdId = s.vmFdId;
    a.stmVMFailoverPreferredHostId = s.stmVMFailoverPreferredHostId;
    a.agentVmType = s.agentVmType;
    a.pmemFailoverEnabled = s.pmemFailoverEnabled;
    return a;
}

// An id longer than its record field can never be written, and a batch
// with it would fail whole, again at every pass: it is not taken.
bool Fits(const ClusterDatastore::Update<std::string>& update, const char* name) {
    // An update not given and a given null both pass, since neither has a length to store. A size
    // equal to kMaxIdLength still fits.
    if (!update || !*update || (*update)->size() <= ClusterDatastore::kMaxIdLength) return true;
    QUILLET_LOG(Log(), Level::Error, "Ignoring %1 of %2 bytes (more than %3)", name,
                (*update)->size(), ClusterDatastore::kMaxIdLength);
    return false;
}

// The updates over a state's attributes; true when anything changed.
bool MergeUpdates(const ClusterDatastore::VmAttributes& u,
                  ClusterDatastore::VmProtectionState& s) {
    // The results are gathered with |= and not ||, because every Merge has to run: a short circuit
    // would stop at the first changed attribute and lose the rest.
    bool changed = Merge(u.memReservation, s.memReservation);
    changed |= Merge(u.cpuReservation, s.cpuReservation);
    changed |= Merge(u.staticMemOverhead, s.staticMemOverhead);
    // An id that is too long is left out by itself. The state keeps its old id and the other
    // attributes of the same update still merge.
    if (Fits(u.vmFdId, "vmFdId")) changed |= Merge(u.vmFdId, s.vmFdId);
    // With the switch off these two attributes keep what the state already has, even if the update
    // gives them, and they cannot count as a change.
    if (ProtectionSwitch("FastUpgrade")) {
        if (Fits(u.stmVMFailoverPreferredHostId, "stmVMFailoverPreferredHostId"))
            changed |= Merge(u.stmVMFailoverPreferredHostId, s.stmVMFailoverPreferredHostId);
        changed |= Merge(u.stmStartTimeUSecs, s.stmStartTimeUSecs);
    }
    changed |= Merge(u.agentVmType, s.agentVmType);
    // This attribute is a plain number without the two levels of the others, so -1 stands for "not
    // given" and never overwrites a stored value.
    if (ProtectionSwitch("PMemHA_V1") && u.pmemFailoverEnabled != -1 &&
        u.pmemFailoverEnabled != s.pmemFailoverEnabled) {
        s.pmemFailoverEnabled = u.pmemFailoverEnabled;
        changed = true;
    }
    return changed;
}

// Builds a separate object field by field, so callers can take a state under the lock and then
// compare or merge it without the lock. A field added to VmProtectionState has to be added here
// too, or it is lost whenever a change is prepared or verified.
Ref<ClusterDatastore::VmProtectionState> Copy(const ClusterDatastore::VmProtectionState& s) {
    Ref<ClusterDatastore::VmProtectionState> out(new ClusterDatastore::VmProtectionState);
    out->version = s.version;
    out->isProtected = s.isProtected;
    out->generation = s.generation;
    out->memReservation = s.memReservation;
    out->cpuReservation = s.cpuReservation;
    out->staticMemOverhead = s.staticMemOverhead;
    out->vmFdId = s.vmFdId;
    out->stmVMFailoverPreferredHostId = s.stmVMFailoverPreferredHostId;
    out->stmStartTimeUSecs = s.stmStartTimeUSecs;
    out->agentVmType = s.agentVmType;
    out->pmemFailoverEnabled = s.pmemFailoverEnabled;
    return out;
}

}  // namespace

// Compares the list with the one read from the datastore, if that is held, and in either case
// folds it into _lastQvpProtectList. That stored list is what ReconcileAfterAcquireLocked works
// from. A null list is ignored.
void ClusterDatastore::NewQvpProtectList(const Ref<QvpProtectList>& list,
                                         bool skipUnprotectingVMs) {
    if (!list) return;
    QUILLET_LOG(Log(), Level::Verbose,
                "New Qvp protect list for %1 (fullUpdate %2 version %3 skipUnprotectingVMs %4)",
                _path, list->fullUpdate, list->version, skipUnprotectingVMs);
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    if (_list) {
        // The generation has to rise before reconciling. ReconcileLocked stamps the new number on
        // the VMs the list protects, and the check for unnamed VMs recognizes the others by their
        // older number.
        ++_list->generation;
        ReconcileLocked(*list);
        if (list->fullUpdate) {
            // The skip needs all three conditions: the switch, version 0 and the caller's flag.
            // Unprotects that the list names itself were already queued by ReconcileLocked and are
            // not held back by it.
            if (ProtectionSwitch("FastUpgrade") && list->version == 0 && skipUnprotectingVMs)
                QUILLET_LOG(Log(), Level::Verbose, "Skipping check that might unprotect VMs on :%1",
                            _path);
            else
                UnprotectVmsNotInListLocked(*list, false);
        }
    }
    // The stored list holds only paths to protect. A delta with nothing
    // stored starts a list that is not known to be complete, so it never
    // unprotects what it does not name.
    if (list->fullUpdate || !_lastQvpProtectList) {
        // A full list replaces the stored one, while a delta is merged into it. The stored
        // fullUpdate flag therefore stays that of the list it began with: a full list followed by
        // deltas still counts as complete.
        Ref<QvpProtectList> stored(new QvpProtectList);
        stored->fullUpdate = list->fullUpdate;
        _lastQvpProtectList = stored;
    }
    MergeProtectList(*_lastQvpProtectList, *list);
}

// An unprotect erases the path instead of storing false. With a and b stored, a delta of b=false
// and c=true leaves a and c.
void ClusterDatastore::MergeProtectList(QvpProtectList& stored, const QvpProtectList& changes) {
    for (const auto& [vmPath, protect] : changes.entries) {
        if (protect)
            stored.entries[vmPath] = true;
        else
            stored.entries.erase(vmPath);
    }
    stored.version = changes.version;
}

// Hands the stored list over and leaves null behind in one step under the lock. Afterwards
// ReconcileAfterAcquireLocked does nothing until another list arrives.
Ref<ClusterDatastore::QvpProtectList> ClusterDatastore::TakeLastQvpProtectList() {
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    return std::exchange(_lastQvpProtectList, nullptr);
}

// Turns each entry of the list into a queued change by comparing it with the state on the
// datastore, or with the pending change where no state exists. It only queues and stamps
// generations; the writing happens in a later pass. The caller holds _datastoreLock and has
// checked _list.
void ClusterDatastore::ReconcileLocked(const QvpProtectList& list) {
    QUILLET_LOG(Log(), Level::Verbose,
                "Reconciling protection list (Qvp version %1 on disk version %2) for %3",
                list.version, _list->version, _path);
    for (const auto& [vmPath, protect] : list.entries) {
        // A path without a slot, a slot beyond the vector and an empty slot all give a null state,
        // which means the VM is treated as not on the datastore.
        auto slot = _list->pathToIndex.find(vmPath);
        const Ref<VmProtectionState> state =
            slot != _list->pathToIndex.end() && slot->second < _list->slots.size()
                ? _list->slots[slot->second]
                : nullptr;
        if (state) {
            if (protect) {
                // Stamped before the version check below, so a VM whose request is out of order
                // still counts as named. Otherwise UnprotectVmsNotInListLocked would unprotect it.
                state->generation = _list->generation;
                QUILLET_LOG(Log(), Level::Trivia, "vm %1 still protected", vmPath);
                // With version 7 on disk, a protect from list version 5 is dropped. One from
                // version 7 or 8 is queued, and so is one for a record not marked protected,
                // whatever its version. Because of VERIFY, PrepareProtect may still find that
                // nothing has to be written.
                if (state->isProtected && state->version > list.version) {
                    QUILLET_LOG(Log(), Level::Verbose,
                                "The version on disk (%1) for VM %2 is greater than version from "
                                "Qvp (%3).Out of order protect request!!",
                                state->version, vmPath, list.version);
                    continue;
                }
                if (state->isProtected)
                    QUILLET_LOG(Log(), Level::Verbose,
                                "The version on disk (%1) for VM %2 is less than or equal to "
                                "version from Qvp (%3)",
                                state->version, vmPath, list.version);
                QUILLET_LOG(Log(), Level::Verbose, "Processing protect request for protected vm %1",
                            vmPath);
                QueueProtectLocked(vmPath, list.version, VERIFY | FROM_LIST,
                                   VmAttributes());
            } else {
                if (state->version == list.version)
                    QUILLET_LOG(Log(), Level::Error,
                                "Both on-datastore and Qvp protection list version identical for "
                                "%1: %2",
                                vmPath, list.version);
                // Only a strictly newer record resists the unprotect. With list version 5, a
                // record at 6 is kept, while one at 5 is logged above and still unprotected.
                if (state->version > list.version) continue;
                QueueUnprotectLocked(vmPath, list.version);
                QUILLET_LOG(Log(), Level::Verbose, "Unprotect existing vm %1", vmPath);
            }
            continue;
        }
        if (protect) {
            QueueProtectLocked(vmPath, list.version, VERIFY | FROM_LIST, VmAttributes());
            // A metadata record lost since it was committed: shown
            // unprotected until the new write commits it again.
            if (IsDistributedStorage() && _list->trackingProtectionChanges) {
                _list->protectedChangeSet.erase(vmPath);
                _list->unprotectedChangeSet.insert(vmPath);
            }
            QUILLET_LOG(Log(), Level::Verbose, "VM %1 is new or being re-protected", vmPath);
            continue;
        }
        // Without a record the only thing to undo is a protect still waiting. If nothing is
        // pending, or an unprotect already is, there is nothing to queue.
        auto pending = _protectUpdateMap.find(vmPath);
        if (pending == _protectUpdateMap.end()) {
            QUILLET_LOG(Log(), Level::Verbose, "New unprotected vm %1 isn't protected - dropping",
                        vmPath);
        } else if (pending->second->flags & PROTECTED) {
            QUILLET_LOG(Log(), Level::Verbose, "Replacing pending protect for vm %1 with unprotect",
                        vmPath);
            QueueUnprotectLocked(vmPath, list.version);
        }
    }
}

// Queues an unprotect for records whose generation was not raised by the reconcile just before it,
// so it must follow ReconcileLocked on the same full list. Run on a delta, it would unprotect
// every VM the delta does not mention.
void ClusterDatastore::UnprotectVmsNotInListLocked(const QvpProtectList& list,
                                                   bool clearProtected) {
    // Queueing changes the pending map and the tracking sets but not pathToIndex, so this map can
    // be walked while unprotects are queued.
    for (const auto& [vmPath, slot] : _list->pathToIndex) {
        const Ref<VmProtectionState>& state = _list->slots.at(slot);
        if (!state || state->generation == _list->generation) continue;
        QUILLET_LOG(Log(), Level::Verbose,
                    "vm %1 doesn't appear in latest QvpProtectList - unprotecting", vmPath);
        QueueUnprotectLocked(vmPath, list.version);
        // With clearProtected the state in memory stops counting as protected before the unprotect
        // is written. A later protect then also misses the "nothing to write" shortcut in
        // PrepareProtect and is written anew.
        if (clearProtected) state->isProtected = false;
    }
    // A protect not yet written that the list leaves out goes too, of a VM
    // the file may not hold yet. It is replaced, not dropped: a write of it
    // under way still commits, and the unprotect then clears it.
    std::vector<std::string> unnamed;
    for (const auto& [vmPath, change] : _protectUpdateMap) {
        if (!(change->flags & PROTECTED)) continue;
        auto named = list.entries.find(vmPath);
        if (named == list.entries.end() || !named->second) unnamed.push_back(vmPath);
    }
    // The paths are collected first and queued in a second loop, because QueueUnprotectLocked
    // replaces entries in the very map the first loop walks.
    for (const std::string& vmPath : unnamed) {
        QUILLET_LOG(Log(), Level::Verbose,
                    "vm %1 to be protected isn't in latest QvpProtectList - unprotecting",
                    vmPath);
        QueueUnprotectLocked(vmPath, list.version);
    }
}

// Applies the stored list to a newly held datastore. A newer version on disk wins outright: disk 9
// against list 8 changes nothing, while 8 against 8 is reconciled. The unprotecting of unnamed VMs
// is kept to a stored list that began as a full one.
void ClusterDatastore::ReconcileAfterAcquireLocked() {
    if (!_lastQvpProtectList || !_list) return;
    if (_list->version > _lastQvpProtectList->version) {
        QUILLET_LOG(Log(), Level::Info, "On-disk version %1 > Qvp version %2 - using on-disk version",
                    _list->version, _lastQvpProtectList->version);
        return;
    }
    ++_list->generation;
    ReconcileLocked(*_lastQvpProtectList);
    if (_lastQvpProtectList->fullUpdate)
        UnprotectVmsNotInListLocked(*_lastQvpProtectList, true);
}

// Replaces whatever is pending for the VM, including its attribute updates. A new change object is
// made each time, because the commit recognizes its own change by identity and not by path or
// version.
void ClusterDatastore::QueueUnprotectLocked(const std::string& vmPath, uint64_t version) {
    Ref<VmProtectionChange> change(new VmProtectionChange);
    change->path = vmPath;
    change->version = version;
    change->flags = UNPROTECTED;
    _protectUpdateMap[vmPath] = change;
    // The later of a protect and an unprotect gathered for one check wins.
    if (_list && _list->trackingProtectionChanges) {
        _list->pendingUnprotectSet.insert(vmPath);
        _list->pendingProtectSet.erase(vmPath);
    }
}

// Queues a protect in place of any pending change for the VM. PROTECTED is added here, so callers
// pass only the extra flags. VERIFY makes PrepareProtect take the attributes from the inventory
// for an existing record, and without it the updates given here are merged.
void ClusterDatastore::QueueProtectLocked(const std::string& vmPath, uint64_t version,
                                          uint32_t flags, const VmAttributes& updates) {
    Ref<VmProtectionChange> change(new VmProtectionChange);
    change->path = vmPath;
    change->version = version;
    change->flags = flags | PROTECTED;
    change->updates = updates;
    auto pending = _protectUpdateMap.find(vmPath);
    if (ProtectionSwitch("FastUpgrade") && pending != _protectUpdateMap.end()) {
        const VmAttributes& old = pending->second->updates;
        // The test looks at the outer level only. A pending null is carried over as an order to
        // clear the attribute, and a null given by the new change is kept and not replaced by the
        // older value.
        if (!change->updates.stmVMFailoverPreferredHostId && old.stmVMFailoverPreferredHostId) {
            QUILLET_LOG(Log(), Level::Verbose,
                        "Pending protection change for vm %1 contains stmVMFailoverPreferredHostId: %2",
                        vmPath, old.stmVMFailoverPreferredHostId->value_or("null"));
            change->updates.stmVMFailoverPreferredHostId = old.stmVMFailoverPreferredHostId;
        }
        if (!change->updates.stmStartTimeUSecs && old.stmStartTimeUSecs) {
            QUILLET_LOG(Log(), Level::Verbose,
                        "Pending protection change for vm %1 contains stmStartTimeUSecs: %2", vmPath,
                        *old.stmStartTimeUSecs ? std::to_string(**old.stmStartTimeUSecs) : "null");
            change->updates.stmStartTimeUSecs = old.stmStartTimeUSecs;
        }
    }
    _protectUpdateMap[vmPath] = change;
    // An attribute change comes without FROM_LIST. It concerns a VM already protected or about to
    // be, so it must not show up as a new protection in the tracking sets.
    if (_list && _list->trackingProtectionChanges && (flags & FROM_LIST)) {
        _list->pendingProtectSet.insert(vmPath);
        _list->pendingUnprotectSet.erase(vmPath);
    }
}

// Attribute changes travel as protects without VERIFY, so their own values are merged into the
// record. They need a held list and a VM that is either on the datastore or waiting to be
// protected; otherwise they are dropped.
void ClusterDatastore::QueueAttributeChange(const std::string& vmPath,
                                            const VmAttributes& updates) {
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    if (!_list) {
        QUILLET_LOG(Log(), Level::Verbose, "Dropping change for vm %1 for unlocked datastore %2",
                    vmPath, _path);
        return;
    }
    uint64_t version = 0;
    auto pending = _protectUpdateMap.find(vmPath);
    if (pending != _protectUpdateMap.end()) {
        // An unprotect that is waiting wins. Queueing the attributes would replace it with a
        // protect and keep the VM protected against the list.
        if (pending->second->flags & UNPROTECTED) {
            QUILLET_LOG(Log(), Level::Verbose,
                        "There is a pending unprotect change for vm %1 datastore %2", vmPath, _path);
            return;
        }
        // The version is inherited from the pending change, or from the record if none is pending,
        // so an attribute change does not make the protection look newer than the list that asked
        // for it.
        version = pending->second->version;
    } else {
        auto slot = _list->pathToIndex.find(vmPath);
        if (slot == _list->pathToIndex.end() || !_list->slots.at(slot->second)) {
            QUILLET_LOG(Log(), Level::Verbose, "Dropping change for not found vm %1", vmPath);
            return;
        }
        version = _list->slots[slot->second]->version;
    }
    QueueProtectLocked(vmPath, version, 0, updates);
}

// Gives the protected VMs and the waiting changes, and turns tracking on under the same hold of
// the lock. A change is therefore either in this snapshot or recorded in the tracking sets later,
// with no gap between. Returns false without touching the outputs when no list is held.
bool ClusterDatastore::StartTrackingProtectedVms(std::vector<ProtectedVm>& protectedVms,
                                                 std::set<std::string>& toProtect,
                                                 std::set<std::string>& toUnprotect) {
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    if (!_list) return false;
    const bool fastUpgrade = ProtectionSwitch("FastUpgrade"), pmem = ProtectionSwitch("PMemHA_V1");
    for (const auto& [vmPath, slot] : _list->pathToIndex) {
        if (slot >= _list->slots.size() || !_list->slots[slot] || !_list->slots[slot]->isProtected)
            continue;
        ProtectedVm vm{vmPath, *_list->slots[slot]};
        // Attributes whose switch is off are reported as unset, even if the record on the
        // datastore still holds values for them.
        if (!fastUpgrade) {
            vm.attributes.stmVMFailoverPreferredHostId.reset();
            vm.attributes.stmStartTimeUSecs.reset();
        }
        if (!pmem) vm.attributes.pmemFailoverEnabled = -1;
        protectedVms.push_back(std::move(vm));
    }
    std::sort(protectedVms.begin(), protectedVms.end(),
              [](const ProtectedVm& a, const ProtectedVm& b) { return a.path < b.path; });
    for (const auto& [vmPath, change] : _protectUpdateMap)
        (change->flags & PROTECTED ? toProtect : toUnprotect).insert(vmPath);
    _list->trackingProtectionChanges = true;
    return true;
}

// Groups protected VMs that have a preferred failover host by their start time. VMs without a
// start time share the empty key, which sorts before every number. Results are added to what the
// map already holds.
void ClusterDatastore::GetStmVmsByStartTime(
    std::map<std::optional<int64_t>, std::set<std::string>>& out) {
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    if (!_list) return;
    for (const auto& [vmPath, slot] : _list->pathToIndex) {
        if (slot >= _list->slots.size() || !_list->slots[slot]) continue;
        const VmProtectionState& state = *_list->slots[slot];
        if (state.isProtected && state.stmVMFailoverPreferredHostId)
            out[state.stmStartTimeUSecs].insert(vmPath);
    }
}

// The map has one entry per path, so several changes to one VM count once. Changes being written
// at the moment still count until they are committed.
size_t ClusterDatastore::PendingChangeCount() {
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    return _protectUpdateMap.size();
}

// Checks the list in memory and not the pending changes, so a value still queued fails the check.
// An empty start time requires the record to have none, whereas an empty preferred host means the
// host is not compared. The first mismatch or missing VM gives false; an empty set gives true as
// long as a list is held.
bool ClusterDatastore::VerifyStmAttributes(const std::set<std::string>& vmPaths,
                                           const std::optional<int64_t>& startTime,
                                           const std::optional<std::string>& preferredHost) {
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    if (!_list) return false;
    const std::string start = startTime ? std::to_string(*startTime) : "<unset>";
    for (const std::string& vmPath : vmPaths) {
        QUILLET_LOG(Log(), Level::Trivia,
                    "Verifying attributes (stmStartTimeUSecs and  stmVMFailoverPreferredHostId) "
                    "for VM %1 from ProtectionList",
                    vmPath);
        auto slot = _list->pathToIndex.find(vmPath);
        if (slot == _list->pathToIndex.end() || slot->second >= _list->slots.size() ||
            !_list->slots[slot->second])
            return false;
        const VmProtectionState& state = *_list->slots[slot->second];
        if (state.stmStartTimeUSecs != startTime) return false;
        if (preferredHost) {
            if (state.stmVMFailoverPreferredHostId != preferredHost) return false;
            QUILLET_LOG(Log(), Level::Verbose,
                        "Attributes (stmStartTimeUSecs=%1, stmVMFailoverPreferredHostId=%2) for VM "
                        "%3 have been verified",
                        start, *preferredHost, vmPath);
        } else {
            QUILLET_LOG(Log(), Level::Verbose,
                        "Attribute (stmStartTimeUSecs=%1) for VM %2 has been verified", start,
                        vmPath);
        }
    }
    return true;
}

// Puts the inventory's values over a copy of the state and says whether that changed anything. If
// the inventory does not know the VM, it returns false and leaves merged as the caller passed it.
// Its callers do not hold _datastoreLock while the inventory is asked.
bool ClusterDatastore::CompareWithInventory(const std::string& vmPath,
                                            const VmProtectionState& state,
                                            VmProtectionState& merged) {
    VmAttributes inventory;
    if (!_hbOwner || !_hbOwner->GetVmAttributes(vmPath, inventory)) {
        QUILLET_LOG(Log(), Level::Verbose, "Inventory manager doesn't know about vm %1", vmPath);
        return false;
    }
    VmAttributes compared;
    compared.memReservation = inventory.memReservation;
    compared.cpuReservation = inventory.cpuReservation;
    compared.staticMemOverhead = inventory.staticMemOverhead;
    // These three are compared only if the record already has them. A record without a vmFdId is
    // not out of date merely because the inventory knows one; if it holds "a" and the inventory
    // gives "b", it is.
    if (state.vmFdId) compared.vmFdId = inventory.vmFdId;
    if (state.stmVMFailoverPreferredHostId)
        compared.stmVMFailoverPreferredHostId = inventory.stmVMFailoverPreferredHostId;
    if (state.stmStartTimeUSecs) compared.stmStartTimeUSecs = inventory.stmStartTimeUSecs;
    // A missing or null type from the inventory is passed over, so it cannot clear the type in the
    // record.
    if (inventory.agentVmType && *inventory.agentVmType) compared.agentVmType = inventory.agentVmType;
    compared.pmemFailoverEnabled = inventory.pmemFailoverEnabled;
    Ref<VmProtectionState> copy = Copy(state);
    const bool different = MergeUpdates(compared, *copy);
    merged = *Copy(*copy);
    return different;
}

// Works in three steps: copy the states under the lock, compare them with the inventory without
// it, then queue the differences under the lock again. The list may have been released in between,
// so _list is tested a second time.
void ClusterDatastore::VerifyProtectedVms() {
    std::vector<std::pair<std::string, Ref<VmProtectionState>>> entries;
    {
        KvxMutex::Locker hold(_datastoreLock.GetPtr());
        if (!_list) return;
        for (const auto& [vmPath, slot] : _list->pathToIndex)
            if (slot < _list->slots.size() && _list->slots[slot])
                entries.emplace_back(vmPath, Copy(*_list->slots[slot]));
    }
    std::vector<Ref<VmProtectionChange>> built;
    for (const auto& [vmPath, state] : entries) {
        QUILLET_LOG(Log(), Level::Verbose, "Verifying vm %1", vmPath);
        VmProtectionState merged;
        if (!CompareWithInventory(vmPath, *state, merged)) continue;
        QUILLET_LOG(Log(), Level::Verbose, "vm %1 has out-of-date info", vmPath);
        Ref<VmProtectionChange> change(new VmProtectionChange);
        change->path = vmPath;
        // The record keeps its own version, as only its attributes are refreshed. A list of the
        // same or a newer version can still act on it afterwards.
        change->version = state->version;
        change->flags = PROTECTED;
        // The merged values are sent as given, nulls included, and without VERIFY. PrepareProtect
        // then merges exactly these and does not ask the inventory a second time.
        change->updates = AllGiven(merged);
        built.push_back(change);
    }
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    if (!_list) return;
    for (const Ref<VmProtectionChange>& change : built) {
        // A change that is already waiting takes precedence, since what was built here rests on an
        // earlier copy of the state and could undo a newer request, such as an unprotect.
        if (_protectUpdateMap.count(change->path)) {
            QUILLET_LOG(Log(), Level::Verbose, "vm %1 has change already pending", change->path);
            continue;
        }
        _protectUpdateMap[change->path] = change;
    }
    // Marks the comparison as done for this list, so later passes of ProcessPendingChanges skip
    // it. It is set even when nothing differed.
    _list->verified = true;
}

// Works out the state and slot to write for a protect. True with no state in the completion means
// the record is already right and only the pending change has to go. False means the change cannot
// be written now. It takes _datastoreLock itself in short stretches, so the caller must not rely
// on _list staying the same.
bool ClusterDatastore::PrepareProtect(const Ref<VmProtectionChange>& change,
                                      Ref<ProtectionCompletion>& out) {
    if (change->path.size() > kMaxPathLength) {
        QUILLET_LOG(Log(), Level::Error, "cfgpath too long (%1 > %2)", change->path.size(),
                    kMaxPathLength);
        // It can never be written: kept, it would stop every batch here.
        KvxMutex::Locker hold(_datastoreLock.GetPtr());
        auto pending = _protectUpdateMap.find(change->path);
        // Removed only if it is still this same change; one queued for the path meanwhile stays.
        if (pending != _protectUpdateMap.end() && pending->second == change)
            _protectUpdateMap.erase(pending);
        return false;
    }
    out = new ProtectionCompletion;
    out->change = change;
    Ref<VmProtectionState> current;
    uint32_t slot = UINT32_MAX;
    {
        KvxMutex::Locker hold(_datastoreLock.GetPtr());
        if (!_list) return false;
        auto found = _list->pathToIndex.find(change->path);
        if (found != _list->pathToIndex.end() && found->second < _list->slots.size() &&
            _list->slots[found->second]) {
            slot = found->second;
            current = Copy(*_list->slots[slot]);
        }
    }
    if (current) {
        Ref<VmProtectionState> merged = Copy(*current);
        bool changed;
        // With VERIFY the inventory decides, and the updates carried by the change are not merged.
        // If the inventory does not know the VM, merged remains the copy of the current record and
        // changed is false.
        if (change->flags & VERIFY) {
            changed = CompareWithInventory(change->path, *current, *merged);
            QUILLET_LOG(Log(), Level::Verbose, "Verified vm %1 changed %2", change->path, changed);
        } else {
            changed = MergeUpdates(change->updates, *merged);
        }
        // The record keeps its old version here. A protect of version 6 over a protected record of
        // version 5 with equal attributes writes no entry, and CommitProtect then just drops the
        // pending change.
        if (!changed && current->isProtected) return true;  // nothing to write
        if (!changed)
            QUILLET_LOG(Log(), Level::Verbose, "vm %1 to be protected marked as !isProtected",
                        change->path);
        merged->version = change->version;
        merged->isProtected = true;
        out->state = merged;
        out->slot = slot;
        // True only for a VM that was protected before. A record turned from unprotected to
        // protected has to reach protectedChangeSet at commit, even when its attributes changed as
        // well.
        out->attributesChanged = changed && current->isProtected;
        return true;
    }
    Ref<VmProtectionState> state(new VmProtectionState);
    VmAttributes inventory;
    // A new VM starts from what the inventory knows, and explicit updates then go over that, so an
    // attribute given by the change beats the inventory's. An unknown VM is still protected, with
    // its values unset.
    if (_hbOwner && _hbOwner->GetVmAttributes(change->path, inventory))
        MergeUpdates(inventory, *state);
    else
        QUILLET_LOG(Log(), Level::Warning,
                    "vm %1 isn't in inventory - protecting with unset reservation and overhead "
                    "values",
                    change->path);
    if (!(change->flags & VERIFY)) MergeUpdates(change->updates, *state);
    state->version = change->version;
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    // The lock was let go while the inventory was asked, so the list has to be checked again
    // before a slot is taken from it.
    if (!_list) return false;
    // Taken at once, so that the next new VM of the batch gets another.
    out->slot = GetSlotIndex(*_list, change->path);
    if (out->slot >= kMaxProtectedSlots) return false;
    _list->slots[out->slot] = state;
    out->state = state;
    return true;
}

// Finds where the VM's entry sits. If the path is unknown, the completion carries no slot, nothing
// is cleared on the datastore, and the commit merely removes the pending change.
void ClusterDatastore::FindUnprotectSlot(const Ref<VmProtectionChange>& change,
                                         Ref<ProtectionCompletion>& out) {
    out = new ProtectionCompletion;
    out->change = change;
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    // The path is counted before it is read with operator[], which would otherwise add an entry
    // with slot 0 for an unknown VM.
    const bool found = _list && _list->pathToIndex.count(change->path);
    if (found) {
        out->slot = _list->pathToIndex[change->path];
        QUILLET_LOG(Log(), Level::Verbose, "Unprotecting vm %1 @ %2", change->path, out->slot);
    } else {
        QUILLET_LOG(Log(), Level::Verbose, "vm %1 isn't protected", change->path);
    }
}

// Brings memory in line with an entry that has been written: the state, its slot and the tracking
// sets. ApplyChangesLocally calls it with _datastoreLock held. If the list has been released, only
// the pending map is updated.
void ClusterDatastore::CommitProtect(const ProtectionCompletion& done) {
    const std::string& vmPath = done.change->path;
    if (done.slot != UINT32_MAX && done.state && _list) {
        if (done.slot >= _list->slots.size()) _list->slots.resize(done.slot + 1);
        _list->slots[done.slot] = done.state;
        _list->pathToIndex[vmPath] = done.slot;
        if (_list->trackingProtectionChanges && !done.attributesChanged) {
            _list->protectedChangeSet.insert(vmPath);
            _list->unprotectedChangeSet.erase(vmPath);
        }
    }
    auto pending = _protectUpdateMap.find(vmPath);
    if (pending == _protectUpdateMap.end()) return;
    // The comparison is by object. If version 5 was written while version 6 was queued for the
    // same VM, the slot now holds 5 and the change for 6 stays pending for the next pass.
    if (pending->second == done.change)
        _protectUpdateMap.erase(pending);
    else
        QUILLET_LOG(Log(), Level::Verbose, "vm protection was updated for %1", vmPath);
}

// Frees the slot and forgets the path after the entry was cleared. A newer change for the VM stays
// pending, just as in CommitProtect, so a protect queued during the write is not lost.
void ClusterDatastore::CommitUnprotect(const ProtectionCompletion& done) {
    const std::string& vmPath = done.change->path;
    if (done.slot != UINT32_MAX && _list) {
        _list->pathToIndex.erase(vmPath);
        if (done.slot < _list->slots.size()) _list->slots[done.slot] = nullptr;
        if (_list->trackingProtectionChanges) {
            _list->unprotectedChangeSet.insert(vmPath);
            _list->protectedChangeSet.erase(vmPath);
        }
    }
    auto pending = _protectUpdateMap.find(vmPath);
    if (pending != _protectUpdateMap.end() && pending->second == done.change)
        _protectUpdateMap.erase(pending);
}

// Writes the entries one by one, then the list version, then syncs, and only then commits to
// memory. If an entry fails, the loop ends, but those written before it still go through the
// version, sync and commit steps. The lock is not held during the writes to the file.
void ClusterDatastore::ApplyChangesLocally(const std::vector<Ref<VmProtectionChange>>& batch) {
    std::vector<Ref<ProtectionCompletion>> done;
    uint64_t maxVersion = 0;
    int32_t error = 0;
    for (const Ref<VmProtectionChange>& change : batch) {
        // The batch follows the order of the map and not of versions, so the highest is searched
        // for: changes at 5, 7 and 6 give 7.
        maxVersion = std::max(maxVersion, change->version);
        Ref<ProtectionCompletion> completion;
        if (change->flags & PROTECTED) {
            if (!PrepareProtect(change, completion)) {
                QUILLET_LOG(Log(), Level::Warning, "Failed to protect VM %1", change->path);
                // A change with a path that is too long was already removed by PrepareProtect, so
                // the batch can go on. After any other failure the remaining changes stay pending.
                if (change->path.size() > kMaxPathLength) continue;
                break;
            }
            // Without a slot there is nothing to write, and error is still 0 from the steps
            // before, so the change counts as done.
            if (completion->slot != UINT32_MAX)
                error = WriteProtectedListEntry(change->path, *completion->state, completion->slot);
        } else {
            FindUnprotectSlot(change, completion);
            if (completion->slot != UINT32_MAX) {
                Ref<ClusterFileIO::File> file;
                {
                    KvxMutex::Locker hold(_datastoreLock.GetPtr());
                    // The reference is taken under the lock and keeps the file object alive during
                    // the write, even if the list is released meanwhile. With no list left, EBADF
                    // stands in as the result.
                    if (_list) file = _list->file;
                }
                error = file ? ClearProtectedListEntry(*file, completion->slot) : EBADF;
                if (!error)
                    QUILLET_LOG(Log(), Level::Verbose, "unprotected vm at index %1",
                                completion->slot);
            }
        }
        RecordResult(error);
        if (error) {
            KvxMutex::Locker hold(_datastoreLock.GetPtr());
            // A failed write asks for the datastore to be released. The failed change is not added
            // to done, so it stays in the pending map.
            _releaseRequested = true;
            break;
        }
        done.push_back(completion);
    }
    if (done.empty()) return;
    error = UpdateProtectedListVersion(maxVersion);
    if (!error) {
        Ref<ClusterFileIO::File> file;
        {
            KvxMutex::Locker hold(_datastoreLock.GetPtr());
            if (_list) file = _list->file;
        }
        error = file ? file->Sync() : EBADF;
        if (error) {
            KvxMutex::Locker hold(_datastoreLock.GetPtr());
            _releaseRequested = true;
            QUILLET_LOG(Log(), Level::Warning,
                        "Failed to sync protected list for datastore %1 - releasing datastore",
                        _path);
        }
    }
    RecordResult(error);
    KvxMutex::Locker hold(_datastoreLock.GetPtr());
    // After a failed version update or sync none of the batch is committed. The changes stay in
    // the pending map although their entries may already have reached the file, and a later pass
    // writes them again.
    if (!error)
        for (const Ref<ProtectionCompletion>& completion : done) {
            if (completion->change->flags & PROTECTED)
                CommitProtect(*completion);
            else
                CommitUnprotect(*completion);
        }
    _nextLockCheckTime = _owner.NowUs() + _lockVerifyUs;
}

// One pass over the waiting changes: verify once per held list, take a copy of the pending map,
// and send it down one of three ways. Distributed storage is tested first, so a proxy slave
// matters only for other datastores.
void ClusterDatastore::ProcessPendingChanges() {
    bool verified = false;
    {
        KvxMutex::Locker hold(_datastoreLock.GetPtr());
        if (!_list) return;
        verified = _list->verified;
    }
    // Done before the batch is gathered, so that differences from the inventory go out in this
    // same pass. The lock has been released by now, because VerifyProtectedVms takes it itself.
    if (!verified) VerifyProtectedVms();
    std::vector<Ref<VmProtectionChange>> batch;
    bool proxied = false;
    {
        KvxMutex::Locker hold(_datastoreLock.GetPtr());
        // The batch shares the change objects and leaves them in the map. Changes that fail are
        // therefore still queued, and the commit can tell by identity whether a newer one has
        // replaced them.
        for (const auto& [vmPath, change] : _protectUpdateMap) batch.push_back(change);
        proxied = _proxySlave != nullptr;
    }
    if (!batch.empty()) {
        if (IsDistributedStorage()) {
            ApplyChangesToDralo(batch);
        } else if (proxied) {
            // When the send succeeds the I/O is still open, so IOComplete must not run here. When
            // it fails no reply will come, and the pass falls through to end the I/O itself.
            if (SendProtectionChanges(batch)) return;  // the reply ends the I/O
        } else {
            ApplyChangesLocally(batch);
        }
    }
    IOComplete();
}

}  // namespace Brix::Cluster
