#pragma once
// The master's book of VMs to be started elsewhere: keeps a record per VM,
// reevaluates on a timer and on events which are due, hands them to the
// placement service as requests, and takes the engines' answers back.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "brix/qel/placement/PlacementService.h"
#include "brix/qel/placement/RecordRepository.h"
#include "brix/qel/placement/RetryRules.h"

namespace Brix::Placement {

class PlacementManager : public PlacementSink, public EngineSwitch {
  public:
    struct Deps {
        std::function<void(int64_t delayUs, std::function<void()>)> scheduleTimer;
        std::function<void(const PlacementResult&)> executeRecommendations;
        RecordRepository::Clock monotonicClock;
        std::string myHostId;       // this host's id in the cluster
        std::string localHostName;  // the inventory's name for this host
        uint32_t reevaluationIntervalSeconds = 60;
        uint32_t executionTimeoutSeconds = 480;
        uint32_t recordRemovalDelaySeconds = 65;
    };

    explicit PlacementManager(Deps deps);
    void SetPlacementService(PlacementService& service) { _service = &service; }
    EntrySettings& GetEntrySettings() { return _entrySettings; }
    RetrySettings& GetRetrySettings() { return _retrySettings; }

    // 3 master, 1 startup/election, anything else slave.
    void SetClusterState(uint32_t state);
    void AddVmsToPlace(const std::map<std::string, uint32_t>& vms);
    void ReevaluateAllVms(bool fromTimer);
    void ReevaluateOnHostChanges(bool capacityMayHaveIncreased,
                                 bool draloAccessibilityChanged,
                                 const std::set<std::string>& failedHosts);
    void HandleFailedPlacement(uint32_t type, const std::string& host,
                               const std::map<std::string, std::string>& faults,
                               const RetryVmSets& sets);

    // The host that carries the VM's running attempt out.
    bool UpdatePendingExecution(const std::string& id, const std::string& host);

    // PlacementSink
    bool ApplyRecommendation(PlacementResult& result) override;
    void HandleNotPlacedVms(const NotPlacedList& notPlaced) override;
    void RemoveRequest(uint32_t requestId, bool resetVms) override;
    void ExecuteRecommendations(const PlacementResult& result) override;
    bool IsMaster() override;
    std::string GetMyHostId() override { return _deps.myHostId; }

    // EngineSwitch
    bool MarkSimpleEngineInUse() override;
    void ClearAllExecutionHistories() override;
    // Clears the simple engine's marker; true when it was set.
    bool LeaveSimpleEngine();

    // For callers that read the records under the manager's lock.
    template <typename F>
    auto WithRecords(F&& f) {
        std::lock_guard<std::mutex> lock(_requestLock);
        return f(_records);
    }

  private:
    void ScheduleReevaluation();

    Deps _deps;
    PlacementService* _service = nullptr;
    std::mutex _requestLock;
    RecordRepository _records;
    EntrySettings _entrySettings;
    RetrySettings _retrySettings;
    std::atomic<uint32_t> _clusterState{1};
    std::atomic<bool> _simpleEngineInUse{false};
    bool _failedExecutionSinceLastEvaluation = false;
};

}  // namespace Brix::Placement
