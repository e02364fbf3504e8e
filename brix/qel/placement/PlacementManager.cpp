#include "brix/qel/placement/PlacementManager.h"

#include "brix/qel/placement/PlacementLoggers.h"
#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;

namespace Brix::Placement {

namespace {
Quillet::Service::Logger* Log() {
    return GetPlacementLogger();
}
constexpr uint32_t kMaster = 3;
}  // namespace

PlacementManager::PlacementManager(Deps deps)
    : _deps(std::move(deps)), _records(_deps.monotonicClock) {}

bool PlacementManager::IsMaster() {
    return _clusterState == kMaster;
}

void PlacementManager::SetClusterState(uint32_t state) {
    _clusterState = state;
    if (state == kMaster) {
        ScheduleReevaluation();
    } else if (state == 1) {
        std::lock_guard<std::mutex> lock(_requestLock);
        _records.Clear();
    }
}

void PlacementManager::ScheduleReevaluation() {
    _deps.scheduleTimer(static_cast<int64_t>(_deps.reevaluationIntervalSeconds) * 1000000,
                        [this] { ReevaluateAllVms(true); });
}

void PlacementManager::AddVmsToPlace(const std::map<std::string, uint32_t>& vms) {
    if (!IsMaster()) {
        QUILLET_LOG(Log(), Level::Warning, "Not a QEL master");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(_requestLock);
        uint32_t created = 0;
        for (const auto& [id, type] : vms) created += _records.AddVm(type, id) ? 1 : 0;
        QUILLET_LOG(Log(), Level::Info, "%1 Vms added, %2 VmRecord created", vms.size(),
                    created);
    }
    QUILLET_LOG(Log(), Level::Verbose, "Invoking the RPE + SPE Placement Engine");
    ReevaluateAllVms(false);
}

void PlacementManager::ReevaluateAllVms(bool fromTimer) {
    if (!IsMaster()) {
        QUILLET_LOG(Log(), Level::Warning, "Not a QEL master");
        return;
    }
    QUILLET_LOG(Log(), fromTimer ? Level::Trivia : Level::Verbose,
                "Reevaluate all to-be-placed Vms.");
    // The timer chain goes on however this run ends.
    struct Rearm {
        PlacementManager* self;
        ~Rearm() {
            if (self) self->ScheduleReevaluation();
        }
    } rearm{fromTimer ? this : nullptr};

    std::lock_guard<std::mutex> lock(_requestLock);
    if (fromTimer) {
        uint32_t reset =
            _records.ResetTimedOutPlacements(_deps.executionTimeoutSeconds, true);
        if (reset > 0)
            QUILLET_LOG(Log(), Level::Verbose, "Placement of %1 vms timedout, reset.",
                        reset);
        if (_failedExecutionSinceLastEvaluation) {
            QUILLET_LOG(
                Log(), Level::Verbose,
                "There is failed execution since last evaluation, reset Vms awaiting "
                "resources");
            _records.ResetVmsInState(AwaitingResource);
            _failedExecutionSinceLastEvaluation = false;
        }
    }
    if (!_service) return;
    std::vector<PlacementRequestEntry> entries;
    _records.BuildPlacementEntries(_entrySettings, entries);
    if (_service->AppendToPendingRequest(entries)) {
        QUILLET_LOG(Log(), Level::Verbose,
                    "Appended entries to existing placement request");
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
    _records.AddRequest(request, _service->GetCurrentEngineId());
    QUILLET_LOG(Log(), Level::Verbose, "Added Request %1 to record repository",
                request.requestId);
    const uint32_t id = request.requestId;
    if (_service->SubmitRequest(std::move(request))) {
        QUILLET_LOG(Log(), Level::Info, "Request %1 was accepted by Placement Service.",
                    id);
    } else {
        QUILLET_LOG(Log(), Level::Info, "Request was NOT accepted by Placement Service.");
        _records.RemoveRequest(static_cast<int32_t>(id), true);
    }
}

void PlacementManager::ReevaluateOnHostChanges(bool capacityMayHaveIncreased,
                                               bool draloAccessibilityChanged,
                                               const std::set<std::string>& failedHosts) {
    if (!IsMaster()) return;
    std::lock_guard<std::mutex> lock(_requestLock);
    if (capacityMayHaveIncreased && _records.ResetVmsInState(AwaitingResource) >= 1) {
        QUILLET_LOG(
            Log(), Level::Info,
            "Reevaluated placement because of possible cluster capacity increase ");
    }
    if (!failedHosts.empty() && _records.ResetVmsOnFailedHosts(failedHosts) >= 1) {
        QUILLET_LOG(Log(), Level::Info,
                    "Reevaluated placement because of %1 new failed hosts",
                    failedHosts.size());
    }
    if (draloAccessibilityChanged) _records.ResetVmsInState(AwaitingDraloVmChg);
}

void PlacementManager::HandleFailedPlacement(
    uint32_t type, const std::string& host,
    const std::map<std::string, std::string>& faults, const RetryVmSets& sets) {
    std::set<std::string> removal;
    {
        std::lock_guard<std::mutex> lock(_requestLock);
        _failedExecutionSinceLastEvaluation = true;
        for (const auto& [id, fault] : faults) {
            RetryDecision d = DecideRetry(_records, _retrySettings, type, id, sets, fault,
                                          _simpleEngineInUse, false);
            if (!ApplyRetry(_records, d, id, host, fault)) removal.insert(id);
        }
    }
    // Given-up VMs keep their records a while, so that no new request takes them.
    _deps.scheduleTimer(static_cast<int64_t>(_deps.recordRemovalDelaySeconds) * 1000000,
                        [this, removal] {
                            std::lock_guard<std::mutex> lock(_requestLock);
                            _records.RemoveRecords(removal);
                        });
}

bool PlacementManager::ApplyRecommendation(PlacementResult& result) {
    std::lock_guard<std::mutex> lock(_requestLock);
    for (size_t i = 0; i < result.vms.size();) {
        const int32_t index =
            i < result.recommendedHosts.size() ? result.recommendedHosts[i] : -1;
        if (index < 0 || static_cast<size_t>(index) >= result.hostIndex.size() ||
            i >= result.types.size()) {
            // A malformed element names no host: it is left out.
            result.vms.erase(result.vms.begin() + i);
            if (i < result.types.size()) result.types.erase(result.types.begin() + i);
            if (i < result.recommendedHosts.size()) {
                result.recommendedHosts.erase(result.recommendedHosts.begin() + i);
            }
            continue;
        }
        std::string host = result.hostIndex[index];
        if (host == _deps.myHostId) host = _deps.localHostName;
        if (!_records.StartExecution(result.vms[i], host, result.types[i])) {
            QUILLET_LOG(Log(), Level::Warning,
                        "Cannot set pending action for %1, VM might have been removed",
                        result.vms[i]);
        }
        ++i;
    }
    return !result.vms.empty();
}

void PlacementManager::HandleNotPlacedVms(const NotPlacedList& notPlaced) {
    std::lock_guard<std::mutex> lock(_requestLock);
    for (const auto& record : notPlaced) {
        const uint32_t status = record.fault == PlacementFault::CannotAccessVmConfig
                                    ? AwaitingDraloVmChg
                                    : ToBePlaced;
        _records.SetState(record.vm, status);
    }
}

bool PlacementManager::UpdatePendingExecution(const std::string& id,
                                              const std::string& host) {
    std::lock_guard<std::mutex> lock(_requestLock);
    return _records.SetExecutionHost(id, host);
}

void PlacementManager::RemoveRequest(uint32_t requestId, bool resetVms) {
    std::lock_guard<std::mutex> lock(_requestLock);
    _records.RemoveRequest(static_cast<int32_t>(requestId), resetVms);
}

void PlacementManager::ExecuteRecommendations(const PlacementResult& result) {
    if (_deps.executeRecommendations) _deps.executeRecommendations(result);
}

bool PlacementManager::MarkSimpleEngineInUse() {
    return _simpleEngineInUse.exchange(true);
}

bool PlacementManager::LeaveSimpleEngine() {
    return _simpleEngineInUse.exchange(false);
}

void PlacementManager::ClearAllExecutionHistories() {
    std::lock_guard<std::mutex> lock(_requestLock);
    _records.ClearAllExecutionHistories();
}

}  // namespace Brix::Placement
