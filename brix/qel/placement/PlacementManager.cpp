/*
 * Keeps a record for each VM that needs a host and takes it through rounds of placement until it
 * runs or is given up. ReevaluateAllVms sends due records to the placement service; answers return
 * through ApplyRecommendation and HandleNotPlacedVms, and the outcome of a start through
 * HandleStartedVms or HandleFailedPlacement. _requestLock guards the records, _configLock the
 * settings and _executeLock the replaceable callbacks. When the first two are held together,
 * _requestLock is taken first. Neither is recursive, so methods release them before calling
 * another that locks.
 */
#include "brix/qel/placement/PlacementManager.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "bindings/zund/zund.event.h"
#include "brix/qel/events/EventManager.h"
#include "brix/qel/events/EventPosting.h"
#include "brix/qel/service/QelDump.h"
#include "brix/qel/inventory/Host.h"
#include "brix/qel/inventory/InventoryManager.h"
#include "brix/qel/placement/PlacementDataSource.h"
#include "brix/qel/placement/PlacementLoggers.h"
#include "kvx/common/KvxConfig.h"
#include "ostik/typeSystem/Values.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Writer.h"

namespace Level = Quillet::Service::Level;
using Quillet::Ref;

namespace Brix::Placement {

namespace {

Quillet::Service::Logger* Log() { return GetPlacementLogger(); }

constexpr uint32_t kMaster = 3;
constexpr uint32_t kStartup = 1;
constexpr uint32_t kHostFailed = 2;  // HostStateChange state
// Microseconds in a second; the clock and the timers here count in microseconds, the settings in
// seconds.
constexpr int64_t kUs = 1000000;

// These types only hold capacity and start nothing, so both result handlers take them out before
// the execution logic.
bool IsReservationType(uint32_t type) {
    return type == VmReservation || type == FtReserveSecondary || type == FtReserveFailover;
}

// The name goes into log lines and into the "reason" argument of the not-placed event. A value
// outside the cases gives an empty string.
const char* FaultName(PlacementFault fault) {
    switch (fault) {
        case PlacementFault::InsufficientResources:
            return "zund.fault.InsufficientResourcesFault";
        case PlacementFault::InvalidState:
            return "zund.fault.InvalidState";
        case PlacementFault::InvalidPowerState:
            return "zund.fault.InvalidPowerState";
        case PlacementFault::NoActiveHostInCluster:
            return "zund.fault.NoActiveHostInCluster";
        case PlacementFault::ManagedObjectNotFound:
            return "zund.fault.ManagedObjectNotFound";
        case PlacementFault::CannotAccessVmConfig:
            return "zund.fault.CannotAccessVmConfig";
        case PlacementFault::CannotAccessVmComponent:
            return "zund.fault.CannotAccessVmComponent";
        case PlacementFault::NotFound:
            return "zund.fault.NotFound";
    }
    return "";
}

}  // namespace

// _records and _execute are built from _deps and not from the parameter, which has been moved from
// by then; _deps therefore has to be declared before them.
PlacementManager::PlacementManager(Deps deps)
    : _deps(std::move(deps)), _records(_deps.monotonicClock), _execute(_deps.executeRecommendations) {
    // Both callbacks keep `this`, so the manager must stay at its address for as long as
    // _entrySettings is used.
    _entrySettings.restartPriority = [this](const std::string& id) {
        return _settings.GetRestartPriority(id);  // read under the configuration lock
    };
    _entrySettings.postHaDisabledEvent = [this](const std::string& id) {
        Brix::PostHaEvent(Events(), id, "com.tolvex.qvp.HA.VMIsHADisabledRestartEvent", "info",
                          {});
    };
    // Called without the lock, as no other thread can know the object yet.
    ApplySettingsLocked();
}

// Reading and copying happen under one lock, so no pass sees new timers next to old derived
// settings.
void PlacementManager::ReadSettings() {
    std::lock_guard<std::mutex> lock(_configLock);
    _settings.ReadTimers();
    ApplySettingsLocked();
}

// Copies the values that the retry and request code use into their own structures. The caller
// holds _configLock, except in the constructor. A change to _settings that is not followed by this
// call leaves the copies at their former values.
void PlacementManager::ApplySettingsLocked() {
    _retrySettings.initialExpBackOffSeconds = static_cast<int32_t>(_settings.initialExpBackOffSeconds);
    _retrySettings.retryDelaySeconds = static_cast<int32_t>(_settings.retryDelaySeconds);
    _retrySettings.retryDelayMaxSeconds = static_cast<int32_t>(_settings.retryDelayMaxSeconds);
    _retrySettings.maxVmRestartCount = _settings.hovaOptions.maxVmRestartCount;
    _retrySettings.maxVmRestartPeriod = _settings.hovaOptions.maxVmRestartPeriod;
    _retrySettings.maxFtRestartCount = _settings.hovaOptions.maxFtVmRestartCount;
    _entrySettings.failoverEnabled = _settings.isFailoverEnabled;
    _entrySettings.hostMonitoringEnabled = _settings.isHostMonitoringEnabled;
}

// ExecuteRecommendations copies the function under this lock and runs it after releasing, so a
// replaced function may still be in the middle of a call when this returns. The two setters below
// work the same way.
void PlacementManager::SetExecuteRecommendations(Execute execute) {
    std::lock_guard<std::mutex> lock(_executeLock);
    _execute = std::move(execute);
}

void PlacementManager::SetHeldByRemovedHost(HeldByRemoved held) {
    std::lock_guard<std::mutex> lock(_executeLock);
    _heldByRemoved = std::move(held);
}

void PlacementManager::SetRemovedHolds(RemovedHolds holds) {
    std::lock_guard<std::mutex> lock(_executeLock);
    _removedHolds = std::move(holds);
}

bool PlacementManager::IsMaster() { return _clusterState == kMaster; }

// The state is stored before anything else, since the passes check IsMaster() for themselves.
// Becoming master arms the timer, so the first timed pass comes one interval later. Startup
// empties the records, while other states leave them as they are.
void PlacementManager::SetClusterState(uint32_t state) {
    _clusterState = state;
    if (state == kMaster) {
        ScheduleReevaluation();
    } else if (state == kStartup) {
        std::lock_guard<std::mutex> lock(_requestLock);
        _records.Clear();
    }
}

void PlacementManager::ScheduleReevaluation() {
    uint32_t seconds = 0;
    {
        // Held just for the read, so that the timer is armed without the lock.
        std::lock_guard<std::mutex> lock(_configLock);
        seconds = _settings.reevaluationIntervalSeconds;
    }
    // 64 bits: a period beyond 2147 seconds is kept, not wrapped.
    _deps.scheduleTimer(static_cast<int64_t>(seconds) * kUs, [this] { ReevaluateAllVms(true); });
}

void PlacementManager::AddVmsToPlace(const std::map<std::string, uint32_t>& vms) {
    if (!IsMaster()) {
        QUILLET_LOG(Log(), Level::Warning, "Not a QEL master");
        return;
    }
    {
        // The scope ends before ReevaluateAllVms, which takes the same lock; holding it across the
        // call would deadlock.
        std::lock_guard<std::mutex> lock(_requestLock);
        uint32_t created = 0;
        // AddVm returning false means that no new record was made, so "created" can be lower than
        // the number of VMs passed in.
        for (const auto& [id, type] : vms) created += _records.AddVm(type, id) ? 1 : 0;
        QUILLET_LOG(Log(), Level::Info, "%1 Vms added, %2 VmRecord created", vms.size(), created);
    }
    QUILLET_LOG(Log(), Level::Verbose, "Invoking the RPE + SPE Placement Engine");
    ReevaluateAllVms(false);
}

void PlacementManager::AddVmsToPlace(const std::map<std::string, PlacementType>& vms) {
    std::map<std::string, uint32_t> typed;
    for (const auto& [id, type] : vms) typed[id] = static_cast<uint32_t>(type);
    AddVmsToPlace(typed);
}

void PlacementManager::AddVmsWithDelay(const std::map<std::string, uint32_t>& vms,
                                       int32_t delaySeconds) {
    AddVmsWithDelayAt(vms, delaySeconds, _deps.monotonicClock());
}

// Unlike AddVmsToPlace this starts no pass: the records wait for one that runs after their time
// has come. The time is a parameter so that a caller can fix the moment the delay counts from.
void PlacementManager::AddVmsWithDelayAt(const std::map<std::string, uint32_t>& vms,
                                         int32_t delaySeconds, int64_t nowUs) {
    if (!IsMaster()) {
        QUILLET_LOG(Log(), Level::Warning, "Not a QEL master");
        return;
    }
    const int64_t delay = static_cast<int64_t>(delaySeconds) * kUs;
    const int64_t max = std::numeric_limits<int64_t>::max();
    // Stops at the largest value instead of overflowing. A delay of 5 s at 10000000 gives
    // 15000000; a negative delay gives a time in the past, so the record is due at once.
    const int64_t next = delay > 0 && nowUs > max - delay ? max : nowUs + delay;
    std::lock_guard<std::mutex> lock(_requestLock);
    for (const auto& [id, type] : vms) _records.AddOrUpdate(id, type, ToBePlaced, next);
    QUILLET_LOG(Log(), Level::Info, "%1 VmRecords added/updated", vms.size());
}

void PlacementManager::ResetNextAttemptTimes(const std::set<std::string>& vms) {
    std::lock_guard<std::mutex> lock(_requestLock);
    _records.ResetNextAttempt(vms);
}

// One body for the vector of raw types and the multimap of enum types, which is why the type is
// cast below. A VM is passed with the type it is meant to be removed under, so a record that has
// since taken another type is not the target. The result counts the removals that succeeded: 2 of
// 3 pairs give 2.
template <class Pairs>
uint32_t PlacementManager::RemoveListedOfType(const Pairs& vms) {
    if (!IsMaster()) {
        QUILLET_LOG(Log(), Level::Warning, "Not a QEL master");
        return 0;
    }
    std::lock_guard<std::mutex> lock(_requestLock);
    uint32_t removed = 0;
    for (const auto& [id, type] : vms)
        removed += _records.RemoveIfType(static_cast<uint32_t>(type), id) ? 1 : 0;
    if (!vms.empty())
        QUILLET_LOG(Log(), Level::Verbose, "Removed %1 of %2 vms", removed, vms.size());
    return removed;
}

uint32_t PlacementManager::RemoveVmsOfType(
    const std::vector<std::pair<std::string, uint32_t>>& vms) {
    return RemoveListedOfType(vms);
}

// Read in place: a list of thousands of VMs copied would stay in the
// allocator as a peak.
void PlacementManager::RemoveVms(const std::multimap<std::string, PlacementType>& vms) {
    RemoveListedOfType(vms);
}

void PlacementManager::WithdrawRetries(const std::multimap<std::string, PlacementType>& vms) {
    if (!IsMaster()) return;
    // One lock spans the test and the removal, so no start can begin between them.
    std::lock_guard<std::mutex> lock(_requestLock);
    for (const auto& [id, type] : vms) {
        // A slave's start under way is withdrawn by its command, where the
        // VM may run elsewhere; this master's own ends with its record.
        if (_records.HasRunningExecution(id) &&
            !_records.IsExecutingOn(id, Inventory::kLocalHostKey)) {
            QUILLET_LOG(Log(), Level::Verbose,
                        "Vm %1 keeps its start under way on a slave: its outcome is awaited",
                        id);
            continue;
        }
        _records.RemoveIfType(static_cast<uint32_t>(type), id);
    }
}

void PlacementManager::GetVmsBeingPlaced(RecordRepository::ExecutionMap& out) {
    std::lock_guard<std::mutex> lock(_requestLock);
    _records.GetRunningExecutions(out);
    QUILLET_LOG(Log(), Level::Verbose, "%1 Vms are being placed", out.size());
}

bool PlacementManager::ClearExecutionHistory(const std::string& id) {
    std::lock_guard<std::mutex> lock(_requestLock);
    return _records.ClearExecutionHistory(id);
}

namespace {
// How soon a retry held for a host's VM report is looked at again.
constexpr int64_t kUnknownHostRecheckUs = 1'000'000;
// How long a VM whose start its host told of, not seen running, waits for
// that host's word of it running before it is placed anew: that word and
// the start's go apart, and a host cut off meanwhile may have seen the VM
// stop again with no one told.
constexpr int64_t kStartedUnseenWatchUs = 60'000'000;
}  // namespace

// Runs one placement pass. Inventory facts are gathered first with no placement lock held, then
// VMs that may be running or starting elsewhere are postponed, and what is left goes to the
// service. A timer run also resets timed-out placements and arms the next run; a direct call does
// neither.
void PlacementManager::ReevaluateAllVms(bool fromTimer) {
    // Leaving before Rearm exists ends the timer chain on a host that is no longer master.
    // SetClusterState starts it again.
    if (!IsMaster()) {
        QUILLET_LOG(Log(), Level::Warning, "Not a QEL master");
        return;
    }
    QUILLET_LOG(Log(), fromTimer ? Level::Trivia : Level::Verbose,
                "Reevaluate all to-be-placed Vms.");
    // The timer chain goes on however this run ends.
    struct Rearm {
        PlacementManager* self;
        // Runs at every return below. Since it is declared before the lock guards, it is destroyed
        // after them, and ScheduleReevaluation can take _configLock; declared after them, it would
        // deadlock.
        ~Rearm() {
            if (self) self->ScheduleReevaluation();
        }
    } rearm{fromTimer ? this : nullptr};

    // The hosts that hold their commands and will answer: this one and the
    // live slaves. Read before the placement locks, as the inventory's reads are.
    std::set<std::string> answering;
    // Only the time-out reset of a timer run reads this set, so a direct call leaves it empty.
    if (fromTimer && _deps.inventory) {
        // The local host is entered under both names it can have in a record.
        answering.insert(_deps.localHostName);
        answering.insert(Inventory::kLocalHostKey);
        std::vector<Ref<Inventory::Host>> hosts;
        _deps.inventory->GetHostCopies(hosts);
        for (const auto& host : hosts)
            if (host && host->state == SlaveInfo::Live) answering.insert(host->hostId);
    }

    // A VM that may run on a host not known dead, which has not reported
    // its VMs since (taken dead, it answers pings again; or added to the
    // cluster again, not yet a slave), waits for that report as the
    // policies' first placement does: a retry's failed start may have met
    // it running there, and a record kept since a placement that failed
    // (no host fitted) is placed again on whatever change, its host's
    // report among them or not.
    // And one left to a host that left the cluster, which may still start
    // it, waits for its hold to end (a master that did not place it, or
    // placed it before it last became master, knows of the hold alone).
    RemovedHolds removedHolds;
    {
        // Copied out so that the callback itself runs without the lock.
        std::lock_guard<std::mutex> lock(_executeLock);
        removedHolds = _removedHolds;
    }
    // Each entry maps a VM to the host that may still start it and the time at which that ends, on
    // the same clock as `now`.
    const std::map<std::string, std::pair<std::string, int64_t>> holds =
        removedHolds ? removedHolds() : std::map<std::string, std::pair<std::string, int64_t>>();
    // One reading serves the whole pass, so what counts as due, held or postponed is measured from
    // the same moment.
    const int64_t now = _deps.monotonicClock();
    std::set<std::string> unknown, held;
    if (_deps.inventory || !holds.empty()) {
        std::vector<std::string> due;
        {
            std::lock_guard<std::mutex> lock(_requestLock);
            // The ids are copied and the lock released, because the loop below asks the inventory
            // about each of them.
            due = _records.DuePlacements(now);
        }
        for (const std::string& id : due) {
            auto hold = holds.find(id);
            // A hold whose time has passed no longer counts, and the VM goes on to the
            // unknown-host test like one without a hold.
            if (hold != holds.end() && hold->second.second > now) {
                // The remaining time is rounded up: 1200000 microseconds print as 2 s, so a
                // running hold never shows as 0.
                QUILLET_LOG(Log(), Level::Verbose,
                            "Vm %1 may still be started by %2, which left the cluster; its "
                            "placement waits %3 s more",
                            id, hold->second.first, (hold->second.second - now + kUs - 1) / kUs);
                held.insert(id);
            } else if (_deps.inventory && _deps.inventory->IsVmHostUnknown(id)) {
                unknown.insert(id);
            }
        }
    }

    // Both locks stay until the end. The order is the one HandleFailedPlacement uses, and
    // reversing it in one place could deadlock. The configuration lock is needed because building
    // entries calls back into _settings for the restart priority.
    std::lock_guard<std::mutex> lock(_requestLock);
    std::lock_guard<std::mutex> config(_configLock);
    // Looked at again on every pass until the hold ends; the pass after
    // that places it.
    if (!held.empty()) _records.Postpone(held, now + kUnknownHostRecheckUs);
    if (!unknown.empty()) {
        for (const std::string& id : unknown)
            QUILLET_LOG(Log(), Level::Verbose,
                        "Vm %1 may run on a host that has not reported its VMs; its placement "
                        "waits",
                        id);
        // One second ahead, so the VM is left out of this pass's request but looked at again soon.
        _records.Postpone(unknown, now + kUnknownHostRecheckUs);
    }
    if (fromTimer) {
        // Comes before the entries are built, so that a VM reset here can go into this very pass.
        uint32_t reset = _records.ResetTimedOutPlacements(_settings.executionTimeoutSeconds, true,
                                                          answering);
        if (reset > 0)
            QUILLET_LOG(Log(), Level::Verbose, "Placement of %1 vms timedout, reset.", reset);
        // HandleFailedPlacement sets the flag. Clearing it after the reset means that several
        // failures between two timer runs cause one reset, not one each.
        if (_failedExecutionSinceLastEvaluation) {
            QUILLET_LOG(Log(), Level::Verbose,
                        "There is failed execution since last evaluation, reset Vms awaiting "
                        "resources");
            _records.ResetVmsInState(AwaitingResource);
            _failedExecutionSinceLastEvaluation = false;
        }
    }
    // Placed after the resets so that its counts include them, and before the service check so
    // that failover events do not depend on a service being set.
    EvaluateFailoverEvents();
    if (!_service) return;
    std::vector<PlacementRequestEntry> entries;
    _records.BuildPlacementEntries(_entrySettings, entries);
    // A request still pending takes the new entries, which saves a second request for the same
    // round.
    if (_service->AppendToPendingRequest(entries)) {
        QUILLET_LOG(Log(), Level::Verbose, "Appended entries to existing placement request");
        return;
    }
    QUILLET_LOG(Log(), Level::Trivia, "Creating a new placement request");
    PlacementRequest request;
    if (!_records.CreateRequest(_entrySettings, request)) {
        QUILLET_LOG(Log(), fromTimer ? Level::Trivia : Level::Verbose,
                    "No place request is outstanding.");
        return;
    }
    QUILLET_LOG(Log(), Level::Verbose, "Created a new placement request. Request ID %1",
                request.requestId);
    // Recorded before it is submitted, so that an answer arriving quickly finds it.
    _records.AddRequest(request, _service->GetCurrentEngineId());
    QUILLET_LOG(Log(), Level::Verbose, "Added Request %1 to record repository", request.requestId);
    // Kept apart because the request is moved into the call below and must not be read after that.
    const uint32_t id = request.requestId;
    if (_service->SubmitRequest(std::move(request))) {
        QUILLET_LOG(Log(), Level::Info, "Request %1 was accepted by Placement Service.", id);
    } else {
        QUILLET_LOG(Log(), Level::Info, "Request was NOT accepted by Placement Service.");
        // Undoes AddRequest and has the VMs reset, so that they can go into a later request
        // instead of waiting for an answer that will not come.
        _records.RemoveRequest(static_cast<int32_t>(id), true);
    }
}

// Follows the number of failover records: rising above 0 posts the start event, a marked change
// posts progress, and falling back to 0 posts completion. The caller holds _requestLock, which
// also covers _failoverInProgress and _lastInProgressCount here.
void PlacementManager::EvaluateFailoverEvents() {
    uint32_t toBePlaced = 0, beingPlaced = 0, awaitingResource = 0, awaitingDralo = 0;
    _records.CountFailoverRecords(toBePlaced, beingPlaced, awaitingResource, awaitingDralo);
    const auto total =
        static_cast<int32_t>(toBePlaced + beingPlaced + awaitingResource + awaitingDralo);
    if (total > 0 && !_failoverInProgress) {
        _failoverInProgress = true;
        // 0 switches off the threshold test, so the next evaluation with VMs left posts progress
        // whatever the change.
        _lastInProgressCount = 0;
        QUILLET_LOG(Log(), Level::Verbose, "Issue failover start event for %1 Vms", total);
        PostClusterEvent("com.tolvex.qvp.HA.ClusterFailoverActionInitiatedEvent",
                         {{"pendingVms", total}});
        RequestDump(Brix::Service::DumpQelState::FailoverStart);
    } else if (total > 0) {
        const int64_t threshold = KvxConfig::GetLong(20, "qel.failoverInProgressThreshold");
        // The change is measured in whole percent of the last count. With a threshold of 20, going
        // from 50 to 42 is 16 percent and stays silent; from 42 to 33 is 21 percent and posts. The
        // silent branch moves the base as well, so each step is compared with the evaluation
        // before it.
        if (_lastInProgressCount != 0 &&
            std::abs((total - _lastInProgressCount) * 100 / _lastInProgressCount) <= threshold) {
            _lastInProgressCount = total;
            return;
        }
        QUILLET_LOG(Log(), Level::Verbose,
                    "Failover operation in progress on %1 Vms: %2 VMs being restarted, %3 VMs "
                    "waiting for a retry, %4 VMs waiting for resources, %5 inaccessible Dralo "
                    "VMs.",
                    total, beingPlaced, toBePlaced, awaitingResource, awaitingDralo);
        PostClusterEvent("com.tolvex.qvp.HA.ClusterFailoverInProgressEvent",
                         {{"numBeingPlaced", static_cast<int32_t>(beingPlaced)},
                          {"numToBePlaced", static_cast<int32_t>(toBePlaced)},
                          {"numAwaitingResource", static_cast<int32_t>(awaitingResource)},
                          {"numAwaitingDraloVmChange", static_cast<int32_t>(awaitingDralo)}});
        _lastInProgressCount = total;
    } else if (_failoverInProgress) {
        _failoverInProgress = false;
        _lastInProgressCount = 0;
        QUILLET_LOG(Log(), Level::Verbose, "Issue failover complete event");
        PostClusterEvent("com.tolvex.qvp.HA.ClusterFailoverActionCompletedEvent", {});
        RequestDump(Brix::Service::DumpQelState::FailoverEnd);
    }
}

void PlacementManager::PostClusterEvent(const std::string& typeId,
                                        const ClusterEventArgs& args) {
    if (_deps.postEvent)
        _deps.postEvent(typeId, args);
    else
        PostClusterEventToManager(typeId, args, Events());
}

void PlacementManager::RequestDump(uint32_t reason) {
    if (_deps.requestDump) _deps.requestDump(reason);
}

EventManager* PlacementManager::Events() const {
    return _deps.events ? _deps.events() : nullptr;
}

void PlacementManager::PostClusterEventToManager(const std::string& typeId,
                                                 const ClusterEventArgs& args,
                                                 EventManager* events) {
    // A cluster event is about no host, not even the master that raises it.
    Ref<Ostik::DataArray<Ostik::KeyAnyValue>> arguments;
    // The array exists only when there are arguments; without any, the loop does not run and the
    // null reference is not touched.
    if (!args.empty()) arguments = Ostik::DataArray<Ostik::KeyAnyValue>::CreateEmpty();
    for (const auto& [key, value] : args) {
        Ref<Ostik::KeyAnyValue> argument(new Ostik::KeyAnyValue());
        argument->key = key;
        argument->value = Ostik::Box(value);
        arguments->Append(argument.GetPtr());
    }
    Ref<Zund::Event::EventEx> event =
        Brix::BuildEventEx(events, "", typeId, "info", {}, arguments, {}, {}, {}, nullptr);
    event->host = nullptr;
    EventManager::AddEvent(event.GetPtr(), events);
}

// Only resets the records concerned and starts no pass; they are taken up by the next one. `held`
// names VMs to be spared although their host is among the failed ones.
void PlacementManager::ReevaluateOnHostChanges(bool capacityMayHaveIncreased,
                                               bool draloAccessibilityChanged,
                                               const std::set<std::string>& failedHosts,
                                               const std::set<std::string>& held) {
    if (!IsMaster()) return;
    if (!capacityMayHaveIncreased && !draloAccessibilityChanged && failedHosts.empty()) return;
    std::lock_guard<std::mutex> lock(_requestLock);
    // The flag is tested first, so the reset happens only for the matching kind of change, and the
    // log line only when at least one VM was reset.
    if (capacityMayHaveIncreased && _records.ResetVmsInState(AwaitingResource) >= 1) {
        QUILLET_LOG(Log(), Level::Info,
                    "Reevaluated placement because of possible cluster capacity increase ");
    }
    if (!failedHosts.empty() && _records.ResetVmsOnFailedHosts(failedHosts, held) >= 1) {
        QUILLET_LOG(Log(), Level::Info, "Reevaluated placement because of %1 new failed hosts",
                    failedHosts.size());
    }
    if (draloAccessibilityChanged && _records.ResetVmsInState(AwaitingDraloVmChg) >= 1) {
        QUILLET_LOG(Log(), Level::Info,
                    "Reevaluated placement because of Dralo VM accessibility change");
    }
}

// Folds a batch of changes into two flags and two sets, so that each kind of reset runs at most
// once per batch.
void PlacementManager::ReevaluateOnHostChanges(
    const std::vector<Ref<Notifications::HostStateChange>>& changes) {
    bool capacity = false, dralo = false;
    std::set<std::string> failed, held;
    HeldByRemoved heldBy;
    {
        // The callback is copied so that it runs in the loop with no lock held.
        std::lock_guard<std::mutex> lock(_executeLock);
        heldBy = _heldByRemoved;
    }
    for (const auto& change : changes) {
        if (!change) continue;
        capacity = capacity || change->capacityIncreased;
        dralo = dralo || change->draloVmAccessibility.GetValueOr(false);
        // A host that left the cluster answers this master no more, as a
        // dead one: what was being placed there goes elsewhere, unless it
        // may still start it. Told of its leaving on the command's
        // connection, it stands by the command until it reads that, and a
        // power-on it sent may land after: that VM waits out the execution
        // time-out, as for a host that no longer answers, while that host's
        // agent stops again what comes on once it left.
        if (change->removed && heldBy) {
            std::set<std::string> there = heldBy(change->hostId);
            for (const std::string& vm : there)
                QUILLET_LOG(Log(), Level::Info,
                            "Vm %1 may still be started by %2, which left the cluster; its "
                            "placement waits for the execution time-out",
                            vm, change->hostId);
            // The host itself still goes into `failed` below; the entry here is what exempts these
            // VMs while others on that host are reset.
            held.insert(there.begin(), there.end());
        }
        if (change->removed ||
            (change->state.IsSet() && change->state.GetValue() == kHostFailed))
            failed.insert(change->hostId);
    }
    ReevaluateOnHostChanges(capacity, dralo, failed, held);
}

// Sorts the failed VMs by storage and fault tolerance, as the retry decision differs for them, and
// passes them on. This asks the inventory, so it is done before any placement lock is taken.
// Without an inventory the sets stay empty.
void PlacementManager::HandleFailedPlacement(int32_t placementType, const std::string& hostId,
                                             const std::map<std::string, std::string>& failed,
                                             const std::string& opId) {
    QUILLET_LOG(Log(), Level::Verbose, "Reset state for %1 vms (opID=[%2])", failed.size(),
                opId);
    RetryVmSets sets;
    if (Inventory::InventoryManager* inventory = _deps.inventory) {
        std::set<std::string> ids;
        for (const auto& entry : failed) ids.insert(entry.first);
        if (inventory->IsZezSupportedHost()) {
            inventory->ClassifyDraloObjects(ids, sets.draloVms, sets.draloType3Vms, sets.ftVms);
        } else {
            // An older host knows no local or remote distributed storage:
            // a VM on any distributed datastore waits for its accessibility.
            for (const std::string& id : ids) {
                // Each VM is asked about alone, because the answer is a set of datastore roots
                // that does not say which VM it came from.
                std::set<std::string> roots;
                inventory->FilterDraloDatastores({id}, roots);
                if (!roots.empty()) sets.draloVms.insert(id);
            }
            inventory->FilterFtVms(ids, sets.ftVms);
        }
    }
    HandleFailedPlacement(static_cast<uint32_t>(placementType), hostId, failed, sets);
}

// Decides each VM's retry under both locks, collecting what has to be announced in local lists;
// events, the timer and the change queue follow once the locks are released.
void PlacementManager::HandleFailedPlacement(uint32_t type, const std::string& host,
                                             const std::map<std::string, std::string>& faults,
                                             const RetryVmSets& sets) {
    std::set<std::string> removal;
    std::vector<std::string> limitReached, unprotect;
    uint32_t removalDelay = 0;
    {
        std::lock_guard<std::mutex> lock(_requestLock);
        std::lock_guard<std::mutex> config(_configLock);
        // Makes the next timer run try the VMs that wait for resources again.
        _failedExecutionSinceLastEvaluation = true;
        removalDelay = _settings.delayRecordRemovalSeconds;
        for (const auto& [id, fault] : faults) {
            RetryDecision d = DecideRetry(_records, _retrySettings, type, id, sets, fault,
                                          _simpleEngineInUse, false);
            // True means that the VM stays for another attempt; everything after this line
            // concerns VMs that are given up.
            if (ApplyRetry(_records, d, id, host, fault)) continue;
            QUILLET_LOG(Log(), Level::Verbose, "Remove %1", id);
            removal.insert(id);
            if (d.maxCountReached) limitReached.push_back(id);
            // An aborted VM is also asked to be unprotected, so `unprotect` is a subset of
            // `removal`.
            if (d.abort) {
                QUILLET_LOG(Log(), Level::Info, "Scheduling unprotect request for vm %1", id);
                unprotect.push_back(id);
            }
        }
    }
    // Posting only queues, so it needs neither lock.
    const char* limitEvent = type == VmFailover ? Brix::kVmMaxRestartCountReached
                             : type == FtRestartSecondary
                                 ? Brix::kVmMaxFtRestartCountReached
                                 : nullptr;
    // Placement types other than the two above have no such event, so reaching the limit passes
    // without one.
    if (limitEvent)
        for (const std::string& id : limitReached)
            Brix::PostHaEvent(Events(), id, limitEvent, "", {});
    // Given-up VMs keep their records a while, so that no new request takes them.
    _deps.scheduleTimer(static_cast<int64_t>(removalDelay) * kUs, [this, removal] {
        // Runs from the timer after the method has returned, so the ids were captured by value and
        // the lock is taken afresh.
        std::lock_guard<std::mutex> lock(_requestLock);
        _records.RemoveRecords(removal);
    });
    QueueGivenUpChanges(removal, unprotect);
}

void PlacementManager::QueueGivenUpChanges(const std::set<std::string>& removed,
                                           const std::vector<std::string>& unprotect) {
    if (!_deps.queueVmChanges) return;
    std::vector<Ref<Notifications::VmStateChange>> changes;
    // A given-up VM that waited for a host it was suspended to memory on no
    // longer prefers that host.
    if (_deps.inventory) {
        for (const std::string& id : removed) {
            if (!_deps.inventory->HasPreferredFailoverHost(id)) continue;
            Ref<Notifications::VmStateChange> change(new Notifications::VmStateChange(id));
            // Both fields are set explicitly, because an unset field would not tell the receiver
            // to change anything.
            change->stmVMFailoverPreferredHostId.Set(std::string());
            change->stmStartTimeUSecs.Set(0);
            changes.push_back(change);
        }
    }
    // Queued apart from the unprotect requests, and ahead of them.
    if (!changes.empty()) _deps.queueVmChanges(changes);
    RequestVmsUnprotect(unprotect);
}

void PlacementManager::RequestVmsUnprotect(const std::vector<std::string>& vmIds) {
    // An empty list must not put an empty batch into the queue.
    if (!_deps.queueVmChanges || vmIds.empty()) return;
    std::vector<Ref<Notifications::VmStateChange>> changes;
    changes.reserve(vmIds.size());
    for (const std::string& id : vmIds) {
        Ref<Notifications::VmStateChange> change(new Notifications::VmStateChange(id));
        change->unProtectReq = true;
        changes.push_back(change);
    }
    _deps.queueVmChanges(changes);
}

// Fills the outputs for two placement types only. For others, or for a failover with no data
// source, they keep what the caller put in, so the caller has to initialise them.
void PlacementManager::GetVmRestartSettings(int32_t placementType, const std::string& vmId,
                                            bool& enabled, int32_t& priority) {
    if (placementType == static_cast<int32_t>(FtRestartSecondary)) {
        enabled = true;
        // The same fixed value that PlacementDataSource::GetFtSecondaryPriority returns; the two
        // have to change together.
        priority = 6;
    } else if (placementType == static_cast<int32_t>(VmFailover) && _dataSource) {
        _dataSource->GetVmPriority(vmId, enabled, priority);
    }
}

// Trims the result in place until it holds just the VMs whose start was recorded, so that the
// caller can execute what is left. Returns false when nothing remains to be started.
bool PlacementManager::ApplyRecommendation(PlacementResult& result) {
    std::lock_guard<std::mutex> lock(_requestLock);
    const std::string me = GetMyHostId();
    // The three lists run in parallel, so an element has to leave all of them at once. The size
    // tests cover a malformed result whose lists differ in length.
    auto drop = [&result](size_t i) {
        result.vms.erase(result.vms.begin() + i);
        if (i < result.types.size()) result.types.erase(result.types.begin() + i);
        if (i < result.recommendedHosts.size())
            result.recommendedHosts.erase(result.recommendedHosts.begin() + i);
    };
    // The index moves only past a kept element. When b is dropped from a, b, c at index 1, c takes
    // its place there and is looked at next.
    for (size_t i = 0; i < result.vms.size();) {
        const int32_t index = i < result.recommendedHosts.size() ? result.recommendedHosts[i] : -1;
        if (index < 0 || static_cast<size_t>(index) >= result.hostIndex.size() ||
            i >= result.types.size()) {
            // A malformed element names no host: it is left out.
            drop(i);
            continue;
        }
        std::string host = result.hostIndex[index];
        // The engine names this host by its cluster id, but the records know it by its local name.
        if (!me.empty() && host == me) host = _deps.localHostName;
        const uint32_t type = TypeValue(result.types[i]);
        // The callback runs with _requestLock held, so it must not call a method here that takes
        // that lock.
        if (IsReservationType(type)) {
            // A reservation holds capacity for the requesting host: nothing runs.
            if (_processReservation) _processReservation(result.vms[i], host, result.types[i]);
            _records.RemoveIfType(type, result.vms[i]);
            drop(i);
            continue;
        }
        if (!_records.StartExecution(result.vms[i], host, result.types[i])) {
            QUILLET_LOG(Log(), Level::Warning,
                        "Cannot set pending action for %1, VM might have been removed",
                        result.vms[i]);
            // Without a record nothing waits for its outcome; with a running
            // attempt another host holds its command already.
            drop(i);
            continue;
        }
        ++i;
    }
    QUILLET_LOG(Log(), Level::Info, "%1 Vms have been updated", result.vms.size());
    return !result.vms.empty();
}

// Sorts each failure into one of four outcomes: a reservation is answered and dropped, a VM
// already running loses its record, one with a start under way is left alone, and the others get a
// new state and perhaps an event.
void PlacementManager::HandleNotPlacedVms(const NotPlacedList& notPlaced) {
    // What a failed reservation answers depends on the inventory, read
    // before the records are locked.
    bool resourcesUnknown = false;
    Inventory::InventoryManager::FtVmPairs ftPairs;
    const bool anyReservation =
        std::any_of(notPlaced.begin(), notPlaced.end(), [](const NotPlacedVm& record) {
            return IsReservationType(TypeValue(record.placementType));
        });
    // The inventory is asked only when a reservation is in the list, as nothing else uses these
    // two answers.
    if (anyReservation && _deps.inventory) {
        resourcesUnknown = _deps.inventory->IsAnyHostPartitioned();
        _deps.inventory->GetFtVmPairs(ftPairs);
    }
    std::set<std::string> alreadyRunning;
    std::map<std::string, PlacementFault> events;
    std::map<std::string, std::string> hosts;
    {
        std::lock_guard<std::mutex> lock(_requestLock);
        for (const NotPlacedVm& record : notPlaced) {
            QUILLET_LOG(Log(), Level::Verbose, "Vm %1 failed placement with fault %2", record.vm,
                        FaultName(record.EventFault()));
            const uint32_t type = TypeValue(record.placementType);
            if (IsReservationType(type)) {
                // The reservation manager answers its requester; the record goes.
                if (_failedReservation) {
                    FailedReservationInfo failed;
                    failed.vm = record.vm;
                    failed.type = type;
                    // Every InvalidState but the one that only says no host is active.
                    failed.invalidRequest = record.fault == PlacementFault::InvalidState ||
                                            record.fault == PlacementFault::InvalidPowerState;
                    failed.resourcesUnknown = resourcesUnknown;
                    auto pair = ftPairs.find(record.vm);
                    if (pair != ftPairs.end()) {
                        failed.record = pair->second.first;
                        failed.partner = pair->second.second;
                    }
                    // Called with _requestLock held, so the callback must not come back for it.
                    _failedReservation(failed);
                }
                _records.RemoveIfType(type, record.vm);
                continue;
            }
            if (record.fault == PlacementFault::InvalidPowerState) {
                QUILLET_LOG(Log(), Level::Verbose, "Vm %1 is already running", record.vm);
                // Collected here and removed in one call after the loop.
                alreadyRunning.insert(record.vm);
                continue;
            }
            // The start under way will report its own outcome, so the state must not change
            // beneath it. A VM waiting for its dependencies is the exception and goes on to the
            // rule below.
            if (_records.HasRunningExecution(record.vm) &&
                record.vmStatus != "WaitingForDependencies") {
                QUILLET_LOG(Log(), Level::Verbose, "Vm %1 has pending execution", record.vm);
                continue;
            }
            uint32_t status = ToBePlaced;
            const bool postEvent = ApplyInsufficientResourceRule(record.vm, record.fault, status);
            if (_records.SetState(record.vm, status)) {
                QUILLET_LOG(Log(), Level::Verbose,
                            "Reset the placement status of vm %1 to %2, %3 (%4)", record.vm,
                            status, FaultName(record.EventFault()), FaultName(record.fault));
                // Asked last, because it marks the record; it must not do so for a failure that
                // calls for no event or whose state could not be set.
                if (postEvent && _records.MarkNotPlacedEventScheduled(record.vm)) {
                    events.emplace(record.vm, record.EventFault());
                    if (!record.host.empty()) hosts.emplace(record.vm, record.host);
                }
            }
        }
        _records.RemoveRecords(alreadyRunning);
    }
    // Comes after the lock is released, since PostNotPlacedEvents takes it again for each VM and
    // asks the inventory in between.
    if (!events.empty()) PostNotPlacedEvents(events, hosts);
}

// Chooses the state after a failure and returns whether an event is due. The caller holds
// _requestLock. InvalidState, or a record no longer being placed, gives ToBePlaced; an
// inaccessible configuration gives AwaitingDraloVmChg; the rest follow the retry window below.
bool PlacementManager::ApplyInsufficientResourceRule(const std::string& id, PlacementFault fault,
                                                     uint32_t& newStatus) {
    uint32_t status = 0, type = 0;
    // Without a record `newStatus` keeps the caller's value.
    if (!_records.GetStatusAndType(id, status, type)) return false;
    newStatus = AwaitingResource;
    const bool stillPlacing = status == BeingPlaced && fault != PlacementFault::InvalidState;
    if (!stillPlacing) {
        newStatus = ToBePlaced;
    } else if (fault == PlacementFault::CannotAccessVmConfig) {
        newStatus = AwaitingDraloVmChg;
    }
    if (newStatus != AwaitingResource) {
        // Zero stands for no window, so the next shortage opens a full one instead of finding an
        // old deadline.
        if (!_records.SetResourceDeadline(id, 0))
            QUILLET_LOG(Log(), Level::Error,
                        "Failed to reset insufficient resource retry timeout for vm %1", id);
        return false;
    }
    int64_t deadline = 0;
    if (!_records.GetResourceDeadline(id, deadline)) {
        QUILLET_LOG(Log(), Level::Error,
                    "Failed to get insufficient resource retry timeout for vm %1", id);
        return false;
    }
    const int64_t now = _deps.monotonicClock();
    if (deadline != 0) {
        // If the first shortage comes at 100 s with a window of 60 s, the deadline is 160 s: a
        // failure at 130 s is retried, one at 165 s moves the VM to AwaitingResource. An expired
        // deadline is left in place, so while it stands, further shortages lead there directly.
        if (deadline <= now) {
            QUILLET_LOG(Log(), Level::Verbose, "Moving the vm %1 to awaiting resource state", id);
        } else {
            newStatus = ToBePlaced;
            QUILLET_LOG(Log(), Level::Verbose,
                        "Retrying placement for vm %1 as insufficient resource timeout hasn't hit "
                        "(times out at %2)",
                        id, deadline);
        }
        return true;
    }
    // The first failure opens a window in which the VM is tried at every
    // reevaluation; with orchestration it lasts as long as the VM may hold
    // others back.
    int64_t window = 60;
    // A readiness time-out of 600 s gives a window of 600, one of 30 s leaves it at 60. The data
    // source takes _configLock for this while _requestLock is held, which keeps to the usual
    // order.
    if (_dataSource && _dataSource->IsOrchestrationEnabled())
        window = std::max<int64_t>(60, _dataSource->GetReadinessTimeout(id));
    if (!_records.SetResourceDeadline(id, now + window * kUs)) {
        QUILLET_LOG(Log(), Level::Error,
                    "Failed to set insufficient resource retry timeout for vm %1", id);
        return false;
    }
    // The VM is tried again, but true is returned all the same, so the shortage can be announced
    // at the first failure and not only when the window ends.
    newStatus = ToBePlaced;
    QUILLET_LOG(Log(), Level::Verbose,
                "Setting insufficient resource timeout to %1 seconds and retrying placement for vm "
                "%2",
                window, id);
    return true;
}

// Picks the event for each VM and leaves out repeats. The caller must not hold _requestLock: it is
// taken briefly to read the record and again to note what was posted, and is free during inventory
// calls and posting.
void PlacementManager::PostNotPlacedEvents(const std::map<std::string, PlacementFault>& events,
                                           const std::map<std::string, std::string>& hosts) {
    Inventory::InventoryManager::FtVmPairs ftPairs;
    if (_deps.inventory) _deps.inventory->GetFtVmPairs(ftPairs);
    for (const auto& [vm, fault] : events) {
        // Without an inventory a VM counts as having no fault tolerance, so its shortage is still
        // posted.
        int32_t ftType = Inventory::nonFt;
        if (_deps.inventory) {
            std::map<std::string, Ref<Inventory::Vm>> copies;
            _deps.inventory->GetVmCopies({vm}, copies);
            const Ref<Inventory::Vm> known = copies.count(vm) ? copies[vm] : nullptr;
            if (!known) {
                QUILLET_LOG(Log(), Level::Verbose, "Vm %1 is no longer in the inventory",
                            vm);
                continue;
            }
            ftType = known->vmType;
        }
        // The engine found no such object: no shortage of resources to report.
        if (fault == PlacementFault::NotFound) {
            QUILLET_LOG(Log(), Level::Warning, "Skipping Vm %1 (%2)", vm, FaultName(fault));
            continue;
        }
        // A secondary's failures are its primary's to report.
        if (ftType == Inventory::ftSecondary) continue;
        const char* event = nullptr;
        {
            std::lock_guard<std::mutex> lock(_requestLock);
            uint32_t status = 0, type = 0;
            std::string last;
            // Only a primary needs its record: its type says which event.
            const bool recorded = _records.GetStatusAndType(vm, status, type);
            if (ftType == Inventory::ftPrimary && !recorded) continue;
            // The last event posted for the VM; the same one is not posted twice in a row,
            // although each failed round comes through here.
            _records.GetLastEvent(vm, last);
            if (ftType == Inventory::ftPrimary && type == FtRestartSecondary) {
                if (last != Brix::kVmNoCompatibleHostForSecondaryEvent)
                    event = Brix::kVmNoCompatibleHostForSecondaryEvent;
            } else if (last != Brix::kNotEnoughResourcesToStartVmEvent) {
                // A primary whose partner is being started waits for it.
                auto pair = ftPairs.find(vm);
                const bool partnerBusy = ftType == Inventory::ftPrimary && pair != ftPairs.end() &&
                                         pair->second.second &&
                                         _records.HasRunningExecution(pair->second.second->id);
                // Left null when the partner is being started, in which case nothing is posted and
                // the last event stays unchanged.
                if (!partnerBusy) event = Brix::kNotEnoughResourcesToStartVmEvent;
            }
        }
        if (!event) continue;
        // This compares pointers, not text; it works because `event` was assigned from this same
        // constant above.
        if (event == Brix::kVmNoCompatibleHostForSecondaryEvent) {
            QUILLET_LOG(Log(), Level::Verbose,
                        "Post no compatible host event to Qvp for primary Vm %1", vm);
            Brix::PostHaEvent(Events(), vm, event, "", {});
        } else {
            if (ftType == Inventory::ftPrimary)
                QUILLET_LOG(Log(), Level::Verbose,
                            "Post resource request event to Qvp for Vm %1 (%2)", vm,
                            FaultName(fault));
            else
                QUILLET_LOG(Log(), Level::Verbose,
                            "Post resource request event to Qvp for Vm %1 (reason=%2)", vm,
                            FaultName(fault));
            auto host = hosts.find(vm);
            Brix::PostHaEvent(Events(), vm, event, "", {{"reason", FaultName(fault)}}, "",
                              host == hosts.end() ? std::string() : host->second);
        }
        // Noted only after posting, so a VM skipped above does not count as announced.
        std::lock_guard<std::mutex> lock(_requestLock);
        _records.SetLastEvent(vm, event);
    }
}

// Ends the executions that a host reports as started. What becomes of each record depends on
// whether the inventory also sees the VM powered on, which is why that is collected first.
void PlacementManager::HandleStartedVms(const std::string& hostId,
                                        const std::set<std::string>& started,
                                        const std::string& opId) {
    if (!IsMaster()) return;
    // Read before the records are locked, as the inventory's reads are.
    std::set<std::string> running;
    for (const std::string& id : started) {
        Ref<Inventory::Vm> vm;
        // With no inventory to contradict the host, its word is taken and the VM counts as
        // running.
        if (!_deps.inventory ||
            (_deps.inventory->GetVmCopy(id, vm) && vm &&
             vm->globalPowerState == Inventory::poweredOn))
            running.insert(id);
    }
    const int64_t watchEndUs = _deps.monotonicClock() + kStartedUnseenWatchUs;
    // Carries the need for a new pass out of the locked scope, since ReevaluateAllVms takes the
    // same lock.
    bool due = false;
    {
        std::lock_guard<std::mutex> lock(_requestLock);
        for (const std::string& id : started) {
            // NotExecuting and Removed need nothing more, Due asks for a pass right away, and
            // Unseen leaves the record to wait until watchEndUs, 60 s from now.
            switch (_records.EndStartedExecution(id, hostId, running.count(id), watchEndUs)) {
                case RecordRepository::Started::NotExecuting:
                    break;
                case RecordRepository::Started::Removed:
                    QUILLET_LOG(Log(), Level::Verbose,
                                "Vm %1 was started on %2 (opID=[%3]): its placement is over", id,
                                hostId, opId);
                    break;
                case RecordRepository::Started::Due:
                    QUILLET_LOG(Log(), Level::Info,
                                "Vm %1 was started on %2 (opID=[%3]) and was seen down since: it "
                                "is placed anew",
                                id, hostId, opId);
                    due = true;
                    break;
                case RecordRepository::Started::Unseen:
                    QUILLET_LOG(Log(), Level::Info,
                                "Vm %1 was started on %2 (opID=[%3]) but is not seen running: it "
                                "is placed anew unless seen running in %4 s",
                                id, hostId, opId, kStartedUnseenWatchUs / kUs);
                    break;
            }
        }
    }
    // The request leaves out a VM the inventory has running again.
    if (due) ReevaluateAllVms(false);
}

bool PlacementManager::UpdatePendingExecution(const std::string& id, const std::string& host) {
    std::lock_guard<std::mutex> lock(_requestLock);
    return _records.SetExecutionHost(id, host);
}

bool PlacementManager::IsExecutingOn(const std::string& id, const std::string& host) {
    std::lock_guard<std::mutex> lock(_requestLock);
    return _records.IsExecutingOn(id, host);
}

// With `resetVms` the request's VMs are to be reset along with its removal, as after a refused
// submission.
void PlacementManager::RemoveRequest(uint32_t requestId, bool resetVms) {
    std::lock_guard<std::mutex> lock(_requestLock);
    _records.RemoveRequest(static_cast<int32_t>(requestId), resetVms);
}

// Works on a copy of the callback, so that a long execution does not block the setters and may
// itself call one of them.
void PlacementManager::ExecuteRecommendations(const PlacementResult& result) {
    Execute execute;
    {
        std::lock_guard<std::mutex> lock(_executeLock);
        execute = _execute;
    }
    if (execute) {
        execute(result);
    } else {
        // The recorded starts are not undone here; a timer pass resets them once their execution
        // time-out has passed.
        QUILLET_LOG(Log(), Level::Warning, "No execution for the recommendation of request %1",
                    result.requestId);
    }
}

// Returns the former value, so the one call that switches the flag on gets false.
// LeaveSimpleEngine likewise returns true only to the call that switched it off. DecideRetry is
// given the flag, so it affects how failures are retried.
bool PlacementManager::MarkSimpleEngineInUse() { return _simpleEngineInUse.exchange(true); }

bool PlacementManager::LeaveSimpleEngine() { return _simpleEngineInUse.exchange(false); }

void PlacementManager::ClearAllExecutionHistories() {
    std::lock_guard<std::mutex> lock(_requestLock);
    _records.ClearAllExecutionHistories();
}

// Replaces the cluster configuration and what is derived from it in one locked step, so that no
// pass sees parts of both.
void PlacementManager::ApplyClusterConfig(const Ref<Ostik::Any>& config,
                                          const HovaOptions& options) {
    {
        std::lock_guard<std::mutex> lock(_configLock);
        _clusterConfig = config;
        _settings.ApplyClusterConfig(config.GetPtr(), options);
        // The timers follow the configuration file as it is now.
        _settings.ReadTimers();
        // Has to come last, as it copies what the two calls before it have changed.
        ApplySettingsLocked();
    }
    // Outside the scope above on purpose: taking _requestLock while _configLock is held would
    // reverse the order used by ReevaluateAllVms.
    if (IsMaster()) {
        // VMs that waited for resources are tried again under the new configuration.
        std::lock_guard<std::mutex> lock(_requestLock);
        _records.ResetVmsInState(AwaitingResource);
    }
    QUILLET_LOG(Log(), Level::Verbose, "Finish processing new config");
}

// Puts VMs with no start under way back to ToBePlaced whatever they were waiting for, since a
// changed list may now offer them a host. VMs being started are left out, as their state belongs
// to that attempt.
void PlacementManager::HandleCompatListChange() {
    if (!IsMaster()) return;
    std::lock_guard<std::mutex> lock(_requestLock);
    RecordRepository::ExecutionMap vms;
    _records.GetVmsWithoutRunningExecution(vms);
    uint32_t reset = 0;
    for (const auto& [id, entry] : vms) {
        // A state that could not be set is not counted, so the two numbers in the log line below
        // can differ.
        if (!_records.SetState(id, ToBePlaced)) continue;
        QUILLET_LOG(Log(), Level::Trivia, "Reset Vm %1 to ToBePlaced", id);
        ++reset;
    }
    QUILLET_LOG(Log(), Level::Verbose,
                "Reset %1 VMs to ToBePlaced state out of %2 VMs without pending execution", reset,
                vms.size());
}

// Wakes VMs that wait for storage access when a local Dralo datastore reports an accessibility
// change. On a host without Zez support it does nothing.
void PlacementManager::HandleDsStateChanges(
    const std::vector<Ref<Notifications::DsStateChange>>& changes) {
    auto* inventory = _deps.inventory;
    if (!inventory || !_dataSource || !_dataSource->IsZezSupportedHost()) return;
    for (const auto& change : changes) {
        if (!change || !change->draloVmAccessibility.GetValueOr(false)) continue;
        Ref<Inventory::Datastore> ds;
        // The inventory is read before _requestLock is taken further down, and the lock is taken
        // anew for each change.
        if (!inventory->GetDatastoreCopy(change->path, ds) || !ds) {
            QUILLET_LOG(Log(), Level::Info, "Could not find datastore for path %1 in change. Skipping",
                        change->path);
            continue;
        }
        if (ds->draloDsType != Notifications::DsStateChange::DraloLocal) continue;
        std::lock_guard<std::mutex> lock(_requestLock);
        // The reset goes by state alone, so it also wakes VMs waiting because of another
        // datastore; they return to waiting if their placement fails the same way.
        const uint32_t reset = _records.ResetVmsInState(AwaitingDraloVmChg);
        if (reset > 0)
            QUILLET_LOG(Log(), Level::Info,
                        "Reevaluated placement for %1 local Dralo VMs because of Dralo VM "
                        "accessibility change",
                        reset);
    }
}

// Writes nothing unless this host is master. The two locks are taken one after the other and not
// nested, so the settings and the records may stem from slightly different moments.
void PlacementManager::Dump(Quillet::Writer& out) {
    if (!IsMaster()) return;
    const std::string head = "\nMODULE = PlacementManagerImpl\n";
    out.Write(head.data(), static_cast<int32_t>(head.size()));
    {
        std::lock_guard<std::mutex> lock(_configLock);
        _settings.Dump(out);
    }
    std::lock_guard<std::mutex> lock(_requestLock);
    _records.Dump(out);
}

HovaOptions PlacementManager::GetHovaOptions() {
    // A copy: a configuration change may replace the options at any time.
    std::lock_guard<std::mutex> lock(_configLock);
    return _settings.hovaOptions;
}

Ref<Ostik::Any> PlacementManager::GetClusterConfig() {
    // Guards the reference only. ApplyClusterConfig swaps in a new one as a whole, so a caller
    // goes on with the configuration it was given.
    std::lock_guard<std::mutex> lock(_configLock);
    return _clusterConfig;
}

}  // namespace Brix::Placement
