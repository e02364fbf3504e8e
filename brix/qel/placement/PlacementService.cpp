/*
 * A request follows one path: SubmitRequest stores it in _pending, the scheduled RequestLoop makes
 * it current, and HandleRequest prepares it for the engine that GetCurrentEngine picks. The engine
 * answers through the callback set in RegisterPlacementEngine, which passes the result to the sink
 * and then clears _currentRequestId. That id is the gate of the loop: while it differs from kNone,
 * no further request is taken. None of the locks here is held while an engine processes a request
 * or the sink is called.
 */
#include "brix/qel/placement/PlacementService.h"

#include <exception>
#include <unordered_set>

#include "brix/qel/placement/PlacementLoggers.h"
#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;

namespace Brix::Placement {

namespace {
Quillet::Service::Logger* Log() {
    return GetPlacementLogger();
}
}  // namespace

// By the time the other members are built, deps has been moved from, so they must read _deps,
// which is declared first. The lambda looks up the engine at each call because none is registered
// yet and the choice can change between requests.
PlacementService::PlacementService(Deps deps)
    : _deps(std::move(deps)),
      _tiers(_deps.tiers, _deps.monotonicClock),
      _preparation(_deps.source, _deps.reservations, _tiers,
                   [this](PlacementRequestInfo& request) {
                       PlacementEngine* engine = GetCurrentEngine();
                       return engine && engine->ProcessRequest(request);
                   }) {
    // Construction counts as a heartbeat, which gives a remote engine remoteTimeoutUs to send its
    // first one.
    _lastHeartbeatTime = _deps.wallClock();
}

// The id is the index in _engines, and entries are not removed, so an id stays valid. Only plain
// pointers are kept: an engine must live as long as the service can call it, and the service as
// long as the engine can send updates.
uint32_t PlacementService::RegisterPlacementEngine(PlacementEngine& engine, bool isSimple,
                                                   bool isRemote) {
    KvxMutex::Locker lock(_engineLock.GetPtr());
    const auto id = static_cast<uint32_t>(_engines.size());
    _engines.push_back(&engine);
    if (isSimple) _simpleEngineId = id;
    if (isRemote) _remoteEngineId = id;
    engine.SetEngineId(id);
    engine.SetUpdateCallback([this](uint32_t engineId, const PlacementResult& update) {
        ProcessPlacementUpdate(engineId, update);
    });
    return id;
}

bool PlacementService::SubmitRequest(PlacementRequest request) {
    KvxMutex::Locker lock(_requestLock.GetPtr());
    _pending = std::move(request);
    // A loop already scheduled takes the request: it is accepted either way,
    // and a false answer would make the manager reset VMs still being placed.
    ScheduleRequestLoop();
    return true;
}

bool PlacementService::AppendToPendingRequest(
    const std::vector<PlacementRequestEntry>& entries) {
    KvxMutex::Locker lock(_requestLock.GetPtr());
    if (!_pending) return false;
    // Seeded with the waiting paths and extended on each insert, so repeats within entries are
    // dropped too: with a and b waiting, entries b, c, c add c once.
    std::unordered_set<std::string> paths;
    for (const auto& entry : _pending->entries) paths.insert(entry.vmCfgPath);
    for (const auto& entry : entries) {
        if (paths.insert(entry.vmCfgPath).second) _pending->entries.push_back(entry);
    }
    ScheduleRequestLoop();
    return true;
}

// Returns a copy, which is empty once the loop has taken the request, even while that request is
// still being placed.
std::optional<PlacementRequest> PlacementService::GetPendingRequest() {
    KvxMutex::Locker lock(_requestLock.GetPtr());
    return _pending;
}

bool PlacementService::ScheduleRequestLoop() {
    if (_loopScheduled) {
        QUILLET_LOG(Log(), Level::Verbose,
                    "Placement Service is processing in another thread");
        return false;
    }
    _loopScheduled = true;
    // Runs with _requestLock held, and RequestLoop takes that lock itself, so schedule has to
    // queue the work rather than run it inline.
    _deps.schedule([this] { RequestLoop(); });
    return true;
}

void PlacementService::RequestLoop() {
    for (;;) {
        PlacementRequest request;
        {
            KvxMutex::Locker lock(_requestLock.GetPtr());
            // The test and the clearing of _loopScheduled share one hold of the lock, so a submit
            // cannot slip in between and rely on a loop that is about to end.
            if (!_pending || _currentRequestId != kNone) {
                _loopScheduled = false;
                return;
            }
            request = std::move(*_pending);
            // A moved-from optional still holds a value; only the reset marks the slot as free.
            _pending.reset();
            _currentRequestId = request.requestId;
        }
        try {
            HandleRequest(request);
        } catch (const std::exception& e) {
            // The request ends here without an update; the loop goes on.
            QUILLET_LOG(Log(), Level::Verbose, "Exception is caught, %1", e.what());
            _currentRequestId = kNone;
        }
    }
}

// When PrepareRequest returns false, the request is finished here as a completed one that carries
// just the VMs not placed. It goes out under the simple engine's id so that it takes the same path
// as an engine's update.
void PlacementService::HandleRequest(const PlacementRequest& request) {
    NotPlacedList notPlaced;
    if (_preparation.PrepareRequest(request, notPlaced)) return;
    PlacementResult update;
    update.requestId = request.requestId;
    update.requestStatus = "RequestCompleted";
    update.notPlacedVms = std::move(notPlaced);
    uint32_t simpleId;
    {
        KvxMutex::Locker lock(_engineLock.GetPtr());
        simpleId = _simpleEngineId;
    }
    ProcessPlacementUpdate(simpleId, update);
}

// The id kNone fails the range check, so a role without an engine gives null.
PlacementEngine* PlacementService::FindEngine(uint32_t id) {
    KvxMutex::Locker lock(_engineLock.GetPtr());
    return id < _engines.size() ? _engines[id] : nullptr;
}

PlacementEngine* PlacementService::GetCurrentEngine() {
    PlacementEngine* simple = FindEngine(_simpleEngineId);
    PlacementEngine* remote = FindEngine(_remoteEngineId);
    KvxMutex::Locker lock(_heartbeatLock.GetPtr());
    // The limit itself still counts as alive: by default a heartbeat 95000000 microseconds old
    // keeps the remote engine, and one microsecond more selects the simple one.
    if (!remote || _deps.wallClock() - _lastHeartbeatTime > _deps.remoteTimeoutUs) {
        if (remote) QUILLET_LOG(Log(), Level::Verbose, "Marking Qvp as unavailable");
        return simple;
    }
    return remote;
}

uint32_t PlacementService::GetCurrentEngineId() {
    // Called before the lock is taken, since it acquires _engineLock itself through FindEngine.
    PlacementEngine* current = GetCurrentEngine();
    KvxMutex::Locker lock(_engineLock.GetPtr());
    for (uint32_t id = 0; id < _engines.size(); ++id) {
        if (_engines[id] == current) return id;
    }
    return kNone;
}

void PlacementService::SetHeartBeat() {
    KvxMutex::Locker lock(_heartbeatLock.GetPtr());
    _lastHeartbeatTime = _deps.wallClock();
}

void PlacementService::ProcessPlacementUpdate(uint32_t engineId,
                                              const PlacementResult& update) {
    PlacementUpdateCb(engineId, update);
    // Cleared after the sink has seen the update, and also when the update was rejected, so that
    // the gate opens in both cases.
    _currentRequestId = kNone;
}

bool PlacementService::PlacementUpdateCb(uint32_t engineId,
                                         const PlacementResult& update) {
    if (!FindEngine(engineId)) {
        QUILLET_LOG(Log(), Level::Info, "Placement engine %1 is no longer registered",
                    engineId);
        return false;
    }
    const bool completed = update.requestStatus == "RequestCompleted";
    if (completed) {
        if (update.hasRecommendation) {
            // The recommendation without the VMs not placed, which are
            // handled below: a large failover's list need not travel twice.
            PlacementResult recommendation;
            recommendation.requestId = update.requestId;
            recommendation.requestStatus = update.requestStatus;
            recommendation.hasRecommendation = update.hasRecommendation;
            recommendation.hostIndex = update.hostIndex;
            recommendation.vms = update.vms;
            recommendation.types = update.types;
            recommendation.recommendedHosts = update.recommendedHosts;
            // Reservations leave the recommendation here; a command without
            // VMs is not worth sending.
            if (_deps.sink.ApplyRecommendation(recommendation) &&
                !recommendation.vms.empty()) {
                // Execution gets its own work item, so the thread that delivers the update does
                // not wait for it.
                _deps.schedule([this, recommendation = std::move(recommendation)] {
                    _deps.sink.ExecuteRecommendations(recommendation);
                });
            }
        } else {
            QUILLET_LOG(Log(), Level::Verbose, "No recommendation is generated");
        }
        _deps.sink.HandleNotPlacedVms(update.notPlacedVms);
    } else {
        QUILLET_LOG(Log(), Level::Info, "Removing failed Request %1", update.requestId);
    }
    // A failed request asks for its VMs to be reset; a completed one does not, even if some were
    // not placed.
    _deps.sink.RemoveRequest(update.requestId, !completed);
    return true;
}

void PlacementService::FailOverToSpe(PlacementRequestInfo& request) {
    if (_deps.sink.IsMaster()) {
        QUILLET_LOG(Log(), Level::Verbose, "Failing placement request %1 over to SPE",
                    request.requestId);
        // Goes to the simple engine directly, because GetCurrentEngine would still name the remote
        // one while its heartbeats are recent.
        if (PlacementEngine* simple = FindEngine(_simpleEngineId))
            simple->ProcessRequest(request);
    } else {
        QUILLET_LOG(
            Log(), Level::Info,
            "Am no longer the qel master (host %1). Not processing request id %2 anymore "
            "and not failing it over to SPE",
            _deps.sink.GetMyHostId(), request.requestId);
    }
    // Also when the request is dropped: a request left current would hold
    // every later one back.
    _currentRequestId = kNone;
}

}  // namespace Brix::Placement
