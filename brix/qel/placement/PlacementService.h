#pragma once
// Stands between the placement manager and the engines: keeps at most one
// request waiting, prepares and hands one request at a time to the current
// engine, and applies the engines' updates.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "brix/qel/placement/RequestPreparation.h"
#include "kvx/common/KvxMutex.h"

namespace Brix::Placement {

// What the service tells the placement manager and the execution manager.
class PlacementSink {
  public:
    virtual ~PlacementSink() = default;
    // True when the recommendation (reservations taken out) is to be executed.
    virtual bool ApplyRecommendation(PlacementResult& result) = 0;
    virtual void HandleNotPlacedVms(const NotPlacedList& notPlaced) = 0;
    virtual void RemoveRequest(uint32_t requestId, bool resetVms) = 0;
    virtual void ExecuteRecommendations(const PlacementResult& result) = 0;
    virtual bool IsMaster() = 0;
    virtual std::string GetMyHostId() = 0;
};

class PlacementService {
  public:
    using Schedule = std::function<void(std::function<void()>)>;  // a pool work item
    using Clock = std::function<int64_t()>;                       // microseconds
    static constexpr uint32_t kNone = UINT32_MAX;

    struct Deps {
        PreparationSource& source;
        ReservationSource& reservations;
        TierSource& tiers;
        PlacementSink& sink;
        Schedule schedule;
        Clock wallClock;
        Clock monotonicClock;
        int64_t remoteTimeoutUs = 95 * int64_t{1000000};  // qel.RpeQvpAvailabilityTimeout
    };

    explicit PlacementService(Deps deps);

    uint32_t RegisterPlacementEngine(PlacementEngine& engine, bool isSimple,
                                     bool isRemote);

    // Stores the request in place of a waiting one; true: it will be processed.
    bool SubmitRequest(PlacementRequest request);
    // Adds the entries of paths not yet in the waiting request; false without one.
    bool AppendToPendingRequest(const std::vector<PlacementRequestEntry>& entries);
    std::optional<PlacementRequest> GetPendingRequest();

    PlacementEngine* GetCurrentEngine();
    uint32_t GetCurrentEngineId();
    void SetHeartBeat();
    void ProcessPlacementUpdate(uint32_t engineId, const PlacementResult& update);
    // Places a request that the remote engine gave up, while still the master.
    void FailOverToSpe(PlacementRequestInfo& request);
    uint32_t GetCurrentRequestId() const { return _currentRequestId; }

  private:
    bool ScheduleRequestLoop();  // requestLock held
    void RequestLoop();
    void HandleRequest(const PlacementRequest& request);
    bool PlacementUpdateCb(uint32_t engineId, const PlacementResult& update);
    PlacementEngine* FindEngine(uint32_t id);

    Deps _deps;
    RestartTiers _tiers;
    RequestPreparation _preparation;

    Quillet::Ref<KvxMutex> _requestLock{new KvxMutex("PlacementServiceRequest", 0)};
    std::optional<PlacementRequest> _pending;
    bool _loopScheduled = false;
    std::atomic<uint32_t> _currentRequestId{kNone};

    Quillet::Ref<KvxMutex> _engineLock{new KvxMutex("PlacementServiceEngine", 0)};
    std::vector<PlacementEngine*> _engines;
    uint32_t _simpleEngineId = kNone;
    uint32_t _remoteEngineId = kNone;

    Quillet::Ref<KvxMutex> _heartbeatLock{new KvxMutex("PlacementServiceHeartBeat", 0)};
    int64_t _lastHeartbeatTime = 0;
};

}  // namespace Brix::Placement
