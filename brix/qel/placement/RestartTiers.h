#pragma once
// Restart priority tiers: the other VMs of a request are offered highest
// priority first, and with orchestration a lower tier waits while a VM of a
// higher tier, or a VM it depends on, is not ready yet.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "brix/qel/placement/PlacementTypes.h"

namespace Brix::Placement {

// What the tiers read from the placement data source.
class TierSource {
  public:
    virtual ~TierSource() = default;
    virtual void GetVmPriorities(const std::set<std::string>& ids,
                                 std::unordered_map<std::string, bool>& enabled,
                                 std::unordered_map<std::string, int32_t>& priority) = 0;
    virtual int32_t GetFtSecondaryPriority(const std::string& id) = 0;
    virtual bool IsVmReady(const std::string& id) = 0;
    virtual uint32_t GetReadinessTimeout(const std::string& id) = 0;  // seconds
    virtual uint32_t GetPostReadyDelay(const std::string& id) = 0;    // seconds
    virtual std::vector<std::string> GetVmDependencies(const std::string& id) = 0;
    virtual bool IsOrchestrationEnabled() = 0;
};

// Kept by the placement service from request to request.
class RestartTiers {
  public:
    using Clock = std::function<int64_t()>;  // monotonic microseconds

    RestartTiers(TierSource& source, Clock clock) : _source(source), _clock(std::move(clock)) {}

    // Reorders `vms` by priority, highest first, and takes out the VMs that
    // are refused or held back, reporting each in `notPlaced`.
    void GroupVmsByPriority(const TypeTable& types, const std::set<std::string>& canceled,
                            VmList& vms, NotPlacedList& notPlaced);

    bool HasReadinessRecord(const std::string& id) const { return _readiness.count(id) != 0; }

  private:
    struct ReadinessInfo {
        int32_t tier = 0;
        bool isReady = false;
        uint32_t postDelay = 0;
        uint32_t timeout = 0;
        int64_t startTime = 0;
        int64_t postDelayStartTime = 0;
    };
    using TierMap = std::map<int32_t, VmList>;

    void ProcessTiers(TierMap& tiers, NotPlacedList& notPlaced);
    void UpdateReadiness(const TierMap& tiers);
    void AddReadinessRecord(int32_t tier, const std::string& id, int64_t now);
    void CountNotReady(int32_t tier);
    bool DependenciesReady(const std::string& id);
    bool IsTierReady(int32_t tier) const { return _notReadyCount[tier - 1] == 0; }

    TierSource& _source;
    Clock _clock;
    std::map<std::string, ReadinessInfo> _readiness;
    uint32_t _notReadyCount[5] = {};
};

}  // namespace Brix::Placement
