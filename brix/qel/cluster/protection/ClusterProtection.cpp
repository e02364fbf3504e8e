// The management server's protected VMs reach the datastores: one change
// set per datastore, handed to its record or kept until the datastore is
// known. The datastores' lock outcomes and change tracking come back here
// and go on to the inventory on the main loop.

#include "brix/public/HostStateChange.h"
#include "brix/public/VmChanges.h"
#include "brix/qel/cluster/ClusterLoggers.h"
#include "brix/qel/cluster/ClusterManagerImpl.h"
#include "brix/qel/cluster/datastores/DatastoreCoordination.h"
#include "brix/qel/common/BrixUtil.h"
#include "brix/qel/common/PlacementForService.h"
#include "quillet/system/Clock.h"
#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;

namespace Brix::Cluster {

// Splits the changes into one set per datastore before taking any lock, then works under
// _clusterLock. A datastore found in _datastores is handed its set, and the set of an unknown one
// is kept in _protectedVmMap. A full update also clears what it doesn't name: known datastores get
// an empty full list, and kept sets are erased.
void DatastoreCoordination::UpdateVmProtectionList(const std::map<std::string, bool>& changes,
                                                   uint64_t version, bool fullUpdate,
                                                   bool skipUnprotectingVMs) {
    QUILLET_LOG(Log(), Level::Verbose,
                "UpdateVmProtectionList version: %1 full update: %2 skipUnprotectingVMs: %3",
                version, fullUpdate, skipUnprotectingVMs);
    // An empty map means opposite things by kind. In a partial update nothing changed, so the call
    // ends. In a full update no VM is protected any more, so the call must go on: byDatastore
    // stays empty, and the full-update part below then reaches every known datastore and erases
    // every kept set.
    if (changes.empty()) {
        if (!fullUpdate) {
            QUILLET_LOG(Log(), Level::Verbose,
                        "Empty protection changeset received during a partial update. Ignoring.");
            return;
        }
        QUILLET_LOG(Log(), Level::Verbose,
                    "Empty protection changeset received during a full update. Setting the "
                    "protection state for all vms to unprotected.");
    }
    QUILLET_LOG(Log(), Level::Verbose, "change list has %1 entries", changes.size());
    std::map<std::string, ProtectSet> byDatastore;
    std::string current;
    for (const auto& [vmPath, protect] : changes) {
        // The map is sorted by path, so VMs of one datastore mostly follow each other and the last
        // datastore path can be reused without another GetDatastorePath. The added slash matters:
        // with current "/v/ds1", the path "/v/ds1/a" matches but "/v/ds10/a" does not. rfind from
        // position 0 tests the start of the string alone.
        if (!current.empty() && vmPath.rfind(current + "/", 0) == 0) {
            QUILLET_LOG(Log(), Level::Verbose, "reusing %1 for %2", current, vmPath);
        } else {
            current = GetDatastorePath(vmPath);
            if (!byDatastore.count(current))
                QUILLET_LOG(Log(), Level::Verbose, "new datastore %1", current);
        }
        ProtectSet& set = byDatastore[current];
        // operator[] leaves a null set for a new path, so the first VM of a datastore creates it.
        // Version and kind are the same for the whole update and are set once here.
        if (!set) {
            set = new ClusterDatastore::QvpProtectList;
            set->version = version;
            set->fullUpdate = fullUpdate;
        }
        set->entries[vmPath] = protect;
    }
    std::vector<std::pair<Ref<ClusterDatastore>, ProtectSet>> handOver;
    {
        // One hold covers lookup, keeping and hand-over, so two updates cannot interleave and
        // leave some datastores with the lists of one and some with those of the other.
        // NewQvpProtectList therefore runs with _clusterLock held.
        KvxMutex::Locker hold(&_clusterLock);
        for (const auto& [path, set] : byDatastore) {
            auto found = _datastores.find(path);
            if (found != _datastores.end()) {
                QUILLET_LOG(Log(), Level::Verbose, "Setting protect list for datastore %1", path);
                handOver.emplace_back(found->second, set);
                continue;
            }
            QUILLET_LOG(Log(), Level::Verbose, "UpdateVmProtectionList: Didn't find datastore %1",
                        path);
            // A full set replaces whatever was kept for the path. A partial one holds just the
            // differences, so replacing would lose the VMs kept earlier; it is merged instead.
            if (fullUpdate)
                _protectedVmMap[path] = set;
            else
                UpdateProtectVmMap(path, set);
        }
        if (fullUpdate) {
            for (const auto& [path, datastore] : _datastores) {
                if (byDatastore.count(path)) continue;
                QUILLET_LOG(Log(), Level::Verbose, "datastore %1 in path map not in full update",
                            path);
                // A known datastore that a full update leaves out has no protected VMs left. It is
                // told so with an empty list marked full, as an empty partial list would say
                // nothing about the VMs it already has.
                ProtectSet empty(new ClusterDatastore::QvpProtectList);
                empty->version = version;
                empty->fullUpdate = true;
                datastore->NewQvpProtectList(empty, skipUnprotectingVMs);
            }
            for (auto it = _protectedVmMap.begin(); it != _protectedVmMap.end();) {
                if (byDatastore.count(it->first)) {
                    ++it;
                    continue;
                }
                QUILLET_LOG(Log(), Level::Verbose,
                            "datastore %1 in _protectedVmMap not in full update", it->first);
                // erase returns the next element, which is why the iterator is advanced by hand
                // for kept entries and not in the loop header.
                it = _protectedVmMap.erase(it);
            }
        }
        // skipUnprotectingVMs counts just for datastores missing from a full update. Those named
        // in the changes get false here, whatever the caller passed.
        for (const auto& [datastore, set] : handOver) datastore->NewQvpProtectList(set, false);
    }
}

// Caller holds "clusterLock".
void DatastoreCoordination::UpdateProtectVmMap(const std::string& path, const ProtectSet& changes) {
    QUILLET_LOG(Log(), Level::Verbose, "UpdateProtectVmMap: Looking for %1", path);
    ProtectSet& stored = _protectedVmMap[path];
    // A path without a kept set starts from an empty one marked full: nothing else is held for it,
    // so what is merged in stands as its whole list. The changes go into this separate set, while
    // a full update stores its own set directly.
    if (!stored) {
        QUILLET_LOG(Log(), Level::Verbose, "UpdateProtectVmMap Adding %1", path);
        stored = new ClusterDatastore::QvpProtectList;
        stored->fullUpdate = true;
    }
    ClusterDatastore::MergeProtectList(*stored, *changes);
}

// Null when nothing is kept for the path. The entry stays in the map, and the result refers to the
// kept set itself, the one that later partial updates merge into.
DatastoreCoordination::ProtectSet DatastoreCoordination::GetProtectedVmMapEntry(const std::string& path) {
    KvxMutex::Locker hold(&_clusterLock);
    auto found = _protectedVmMap.find(path);
    return found == _protectedVmMap.end() ? nullptr : found->second;
}

// Each callback in the sink may be left empty, and its users test it before the call. They read
// the sink without a lock, so it has to be in place before other threads can reach them.
void DatastoreCoordination::SetProtectionSink(ProtectionSink sink) {
    _protectionSink = std::move(sink);
}

// Notes a datastore's lock outcome for ProcessLockStateChanges, which sends it on later. Nothing
// is reported from here, so the caller never waits for the inventory. The two sets matter for a
// release, where setA goes to setUnprotected and setB to desireLetGo.
void DatastoreCoordination::DatastoreLockState(const std::string& path, uint32_t state,
                                               const std::set<std::string>& setA,
                                               const std::set<std::string>& setB) {
    KvxMutex::Locker hold(&_changeListLock);
    auto pending = _pendingDatastoreChanges.find(path);
    if (pending != _pendingDatastoreChanges.end()) {
        QUILLET_LOG(Log(), Level::Verbose,
                    "Pending lock state change for %1: pending state %2 new state %3", path,
                    pending->second.state, state);
        // A lock and its release that the inventory never saw cancel out.
        if (state == ClusterDatastore::NotLocked) {
            _pendingDatastoreChanges.erase(pending);
            return;
        }
    }
    // There is one entry per path: a later state takes the place of the waiting one together with
    // its sets, so the next processing run sees the latest outcome and not the steps before it.
    _pendingDatastoreChanges[path] = LockStateChange{state, setA, setB};
    if (state == ClusterManager::LockedByUs) _temporalCache->Add(path);
}

// True just while the release waits in the map. Once ProcessLockStateChanges has swapped the map
// out this turns false, even if the callbacks for that release are still running.
bool DatastoreCoordination::IsLockReleasePending(const std::string& path) {
    KvxMutex::Locker hold(&_changeListLock);
    auto pending = _pendingDatastoreChanges.find(path);
    return pending != _pendingDatastoreChanges.end() &&
           pending->second.state == ClusterDatastore::NotLocked;
}

// False when no attributes callback is set, and out is then left untouched.
bool DatastoreCoordination::GetVmAttributes(const std::string& vmPath,
                                            ClusterDatastore::VmAttributes& out) {
    return _protectionSink.attributes && _protectionSink.attributes(vmPath, out);
}

// Answers 1 for verified and 0 for not. An empty set is verified before the datastore is looked
// up, so it gives 1 even for an unknown path, while a non-empty set on an unknown path gives 0.
uint32_t DatastoreCoordination::VerifyProtection(const std::set<std::string>& vms,
                                                 const std::string& datastore,
                                                 const std::optional<int64_t>& startTime,
                                                 const std::optional<std::string>& preferredHost) {
    if (vms.empty()) return 1;
    KvxMutex::Locker hold(&_clusterLock);
    auto found = _datastores.find(datastore);
    if (found == _datastores.end()) {
        QUILLET_LOG(Log(), Level::Warning,
                    "Couldn't find datastore %1 while verifying protection for VMs", datastore);
        return 0;
    }
    return found->second->VerifyStmAttributes(vms, startTime, preferredHost) ? 1 : 0;
}

// The sink's callback takes precedence, and its result and error text are passed back unchanged.
// Without one, the HbCheckOwner version answers.
int DatastoreCoordination::RetrieveAllMetadata(const std::string& datastore,
                                               std::vector<ClusterDatastore::MetadataEntry>& out,
                                               std::string& error) {
    if (_protectionSink.retrieveMetadata)
        return _protectionSink.retrieveMetadata(datastore, out, error);
    return HbCheckOwner::RetrieveAllMetadata(datastore, out, error);
}

int DatastoreCoordination::UpdateMetadata(const std::string& datastore,
                                          const std::vector<ClusterDatastore::MetadataInput>& inputs,
                                          std::vector<ClusterDatastore::MetadataEntry>& results,
                                          std::string& error) {
    if (_protectionSink.updateMetadata)
        return _protectionSink.updateMetadata(datastore, inputs, results, error);
    // The qualified name is needed: a plain UpdateMetadata would call this function again without
    // end.
    return HbCheckOwner::UpdateMetadata(datastore, inputs, results, error);
}

void DatastoreCoordination::HandleHostChanges(
    const Ref<Notifications::Notification<Notifications::HostStateChange>>& notification) {
    // The batch borrows raw pointers from the notification, whose reference keeps the changes
    // alive for the length of this call.
    std::vector<const Notifications::HostStateChange*> batch;
    for (const auto& change : notification->changes) batch.push_back(change.GetPtr());
    std::vector<Ref<ClusterDatastore>> dralo;
    {
        KvxMutex::Locker hold(&_clusterLock);
        for (const auto& [path, datastore] : _datastores)
            if (datastore->IsDistributedStorage()) dralo.push_back(datastore);
    }
    // Handled after _clusterLock is released, so a slow handler doesn't block other users of the
    // map. The references collected above keep a datastore alive even if it leaves the map
    // meanwhile.
    for (const Ref<ClusterDatastore>& datastore : dralo) datastore->Handle(batch);
}

// Takes the whole waiting batch in one swap and reports it without _changeListLock. A callback may
// thus lead back into DatastoreLockState without a deadlock, and outcomes that arrive meanwhile
// gather in the emptied map for the next run.
void DatastoreCoordination::ProcessLockStateChanges() {
    std::map<std::string, LockStateChange> changes;
    {
        KvxMutex::Locker hold(&_changeListLock);
        changes.swap(_pendingDatastoreChanges);
    }
    if (changes.empty()) return;
    std::map<std::string, int32_t> states;
    for (const auto& [path, change] : changes) states[path] = static_cast<int32_t>(change.state);
    QUILLET_LOG(Log(), Level::Verbose, "Updating inventory manager with %1 datastores",
                changes.size());
    const ProtectionSink& sink = _protectionSink;
    // The states of the whole batch go out first, before the VM lists of any single datastore.
    if (sink.lockStates) sink.lockStates(states);
    for (const auto& [path, change] : changes) {
        if (change.state == ClusterDatastore::LockedByUs) {
            Ref<ClusterDatastore> datastore = FindDatastore(path);
            std::vector<ClusterDatastore::ProtectedVm> vms;
            std::set<std::string> toProtect, toUnprotect;
            // The datastore may be gone by now, or tracking may not start. Its lock state has been
            // reported already, but no VM lists follow and no VMs are placed for it.
            if (!datastore || !datastore->StartTrackingProtectedVms(vms, toProtect, toUnprotect))
                continue;
            if (sink.protectedVms) sink.protectedVms(path, vms);
            // Placement records are made by the master alone, and after protectedVms has been
            // given the datastore's VMs.
            if (ProtectionSwitch("FastUpgrade") && _owner.GetCurState() == ElectionState::Master)
                PlaceStmVms(*datastore);
            if (sink.desireProtected) {
                if (!toProtect.empty()) sink.desireProtected(toProtect, true);
                if (!toUnprotect.empty()) sink.desireProtected(toUnprotect, false);
            }
        } else if (change.state == ClusterDatastore::NotLocked) {
            if (sink.setUnprotected && !change.setA.empty()) sink.setUnprotected(change.setA);
            if (sink.desireLetGo && !change.setB.empty()) sink.desireLetGo(change.setB);
        }
    }
}

// Gives what is left of delaySecs since the start time. With a delay of 30 and a start 12.5 s ago,
// diffSecs is 12 and the result 18; at exactly 30 s it is 0, and past that the last return gives 0
// too. No start time means no wait, and a start in the future gets the full 30, since the elapsed
// time can't be known.
int32_t StmPlacementDelaySecs(const std::optional<int64_t>& startUs, int64_t nowUs,
                              int32_t delaySecs) {
    if (!startUs) {
        QUILLET_LOG(Log(), Level::Verbose,
                    "stmStartTimeUSecs is empty in protection list. Placing Vms with no delay.");
        return 0;
    }
    if (*startUs > nowUs) {
        QUILLET_LOG(Log(), Level::Error,
                    "curUtcTime (%1) < protectionList UTC time (%2). Hosts are not time-synced. "
                    "Placing VMs with %3 secs delay",
                    nowUs, *startUs, delaySecs);
        return delaySecs;
    }
    // Unsigned: the time since a start read from a damaged list may not fit
    // a signed count.
    const uint64_t diff = static_cast<uint64_t>(nowUs) - static_cast<uint64_t>(*startUs);
    const uint64_t diffSecs = diff / 1000000;
    // The sign is tested first because a negative delay cast to unsigned would become a huge
    // limit. Inside the branch diffSecs is at most delaySecs, so the narrowing cast fits and the
    // result is not negative.
    if (delaySecs >= 0 && diff <= static_cast<uint64_t>(delaySecs) * 1000000) {
        const int32_t delay = delaySecs - static_cast<int32_t>(diffSecs);
        QUILLET_LOG(Log(), Level::Verbose,
                    "curUtcTime (%1), protectionList UTC time (%2), diffUtcTime (in secs): %3 : "
                    "Placing Vms with %4 delay.",
                    nowUs, *startUs, diffSecs, delay);
        return delay;
    }
    QUILLET_LOG(Log(), Level::Verbose,
                "curUtcTime (%1), protectionList UTC time (%2), diffUtcTime (in secs): %3 : "
                "Enough delay has passed since STM start time. Placing Vms with no delay.",
                nowUs, *startUs, diffSecs);
    return 0;
}

// VMs are grouped by start time so that each group gets its own remaining delay. Does nothing
// without a placement service or without such VMs.
void DatastoreCoordination::PlaceStmVms(ClusterDatastore& datastore) {
    Brix::PlacementForService* placement = _placement ? _placement->ForService() : nullptr;
    if (!placement) return;
    std::map<std::optional<int64_t>, std::set<std::string>> groups;
    datastore.GetStmVmsByStartTime(groups);
    if (groups.empty()) return;
    const int32_t delaySecs = placement->StmFailoverDelaySecs();
    // Both clocks are read once, so the groups are measured against the same moment. The start
    // times are compared with UTC, while the NowUs time goes into the records beside the delay.
    const int64_t nowUs = _context.UtcUs();
    const int64_t monotonicUs = NowUs();
    for (const auto& [start, vms] : groups)
        placement->AddStmVmRecords(vms, StmPlacementDelaySecs(start, nowUs, delaySecs),
                                   monotonicUs);
}

namespace {

// Keeps three cases apart in a nested optional: an empty outer one means the field was not given,
// a set outer with an empty inner means it was cleared, and both set means a new value. Returning
// nullopt for a null would turn a clearing into no change.
template <class T>
ClusterDatastore::Update<T> Given(const Notifications::TriState<T>& value) {
    if (!value.IsSet()) return std::nullopt;
    // Built in place: a copied empty inner value would copy its unset payload.
    if (value.IsNull()) return ClusterDatastore::Update<T>(std::in_place);
    return std::optional<T>(value.GetValue());
}

// This source type has no null, so the result is either not given or a value, never a clearing.
template <class T>
ClusterDatastore::Update<T> Given(const Quillet::Optional<T>& value) {
    if (!value.IsSet()) return std::nullopt;
    return std::optional<T>(value.GetValue());
}

// Tests the outer optionals, so a field that is being cleared counts as a change too.
// pmemFailoverEnabled is a number instead, with -1 for not given, so 0 (switched off) also counts.
bool Carries(const ClusterDatastore::VmAttributes& updates) {
    return updates.memReservation || updates.cpuReservation || updates.staticMemOverhead ||
           updates.vmFdId || updates.stmStartTimeUSecs || updates.stmVMFailoverPreferredHostId ||
           updates.agentVmType || updates.pmemFailoverEnabled != -1;
}

}  // namespace

// Copies the fields of interest out of the notification into plain facts. Null entries are
// skipped, and fullList is carried over even when no change remains.
DatastoreCoordination::VmNotificationFacts DatastoreCoordination::FactsOf(
    const Notifications::Notification<Notifications::VmStateChange>& notification) {
    VmNotificationFacts facts;
    facts.fullList = notification.fullList;
    for (const auto& change : notification.changes) {
        if (!change) continue;
        VmChangeFacts fact;
        ClusterDatastore::VmAttributes& updates = fact.updates;
        updates.memReservation = Given(change->memRes);
        updates.cpuReservation = Given(change->cpuRes);
        updates.staticMemOverhead = Given(change->overhead);
        updates.vmFdId = Given(change->vmFaultDomainId);
        updates.stmStartTimeUSecs = Given(change->stmStartTimeUSecs);
        updates.stmVMFailoverPreferredHostId = Given(change->stmVMFailoverPreferredHostId);
        updates.agentVmType = Given(change->agentVmType);
        if (change->pmemFailoverEnabled.IsSet())
            updates.pmemFailoverEnabled = change->pmemFailoverEnabled.GetValue() ? 1 : 0;
        if (change->pwrLocalHost.IsSet()) fact.poweredOnHere = change->pwrLocalHost.GetValue();
        // Changes about other fields are dropped here, before the id is copied. poweredOnHere is
        // enough to keep one that has no attributes.
        if (!Carries(updates) && !fact.poweredOnHere) continue;
        fact.id = change->id;
        facts.changes.push_back(std::move(fact));
    }
    return facts;
}

// Takes the updates by value, so fields whose switch is off can be blanked here without touching
// the caller's copy.
void DatastoreCoordination::UpdateVmProtection(const std::string& vmPath,
                                               ClusterDatastore::VmAttributes updates) {
    if (!ProtectionSwitch("FastUpgrade")) {
        updates.stmStartTimeUSecs.reset();
        updates.stmVMFailoverPreferredHostId.reset();
    }
    if (!ProtectionSwitch("PMemHA_V1")) updates.pmemFailoverEnabled = -1;
    // Has to come after the switches: a change made up of switched-off fields alone is empty by
    // now and ends here, without a lookup.
    if (!Carries(updates)) return;
    const std::string path = GetDatastorePath(vmPath);
    Ref<ClusterDatastore> datastore = FindDatastore(path);
    // Unlike protection lists, attribute changes for an unknown datastore are not kept for later;
    // they are dropped with a log line.
    if (!datastore) {
        QUILLET_LOG(Log(), Level::Verbose, "Couldn't find datastore %1 for VM %2", path, vmPath);
        return;
    }
    datastore->QueueAttributeChange(vmPath, updates);
}

}  // namespace Brix::Cluster
