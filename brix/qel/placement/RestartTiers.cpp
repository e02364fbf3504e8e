#include "brix/qel/placement/RestartTiers.h"

#include "brix/qel/placement/PlacementLoggers.h"
#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;

namespace Brix::Placement {

namespace {
Quillet::Service::Logger* Log() {
    return GetPlacementLogger();
}

// Seconds of the settings become microseconds in 64 bits: a u32 product
// wraps after 71 minutes.
int64_t Us(uint32_t seconds) {
    return static_cast<int64_t>(seconds) * 1000000;
}

void AddWaiting(const std::string& id, NotPlacedList& notPlaced) {
    NotPlacedVm record;
    record.vm = id;
    record.vmStatus = "WaitingForDependencies";
    record.placementType = "VmFailover";
    record.fault = PlacementFault::InvalidState;
    notPlaced.push_back(std::move(record));
}
}  // namespace

void RestartTiers::GroupVmsByPriority(const TypeTable& types, const std::set<std::string>& canceled,
                                      VmList& vms, NotPlacedList& notPlaced) {
    std::set<std::string> ids;
    for (const auto& vm : vms) ids.insert(vm->id);
    std::unordered_map<std::string, bool> enabled;
    std::unordered_map<std::string, int32_t> priorities;
    _source.GetVmPriorities(ids, enabled, priorities);

    TierMap tiers;
    std::map<std::string, std::pair<int32_t, Quillet::Ref<Inventory::Vm>>> setAside;
    for (const auto& vm : vms) {
        const std::string& key = vm->id;
        auto typeIt = types.find(key);
        const std::string type = typeIt == types.end() ? std::string() : typeIt->second;
        int32_t priority = priorities.count(key) ? priorities[key] : 0;
        if (type == "FtRestartSecondary" || type == "FtReserveSecondary" ||
            type == "FtReserveFailover") {
            priority = _source.GetFtSecondaryPriority(key);
        }
        auto on = enabled.find(key);
        if (on == enabled.end() || !on->second) {
            QUILLET_LOG(Log(), Level::Verbose, "Vm %1 is restart disabled", key);
            AddNotPlacedVm(key, types, PlacementFault::InvalidState, notPlaced);
            continue;
        }
        VmList& tier = tiers[priority];
        if (type == "VmReservation" || type == "FtReserveSecondary" ||
            type == "FtReserveFailover") {
            tier.push_back(vm);
        } else if (!canceled.count(key)) {
            tier.insert(tier.begin(), vm);
        } else {
            setAside.emplace(key, std::make_pair(priority, vm));
        }
    }
    for (auto& [key, entry] : setAside) {
        VmList& tier = tiers[entry.first];
        tier.insert(tier.begin(), entry.second);
    }
    if (_source.IsOrchestrationEnabled()) ProcessTiers(tiers, notPlaced);
    vms.clear();
    for (auto& [priority, tier] : tiers) {
        QUILLET_LOG(Log(), Level::Verbose, "%1 Vms have priority %2", tier.size(), priority);
        vms.insert(vms.begin(), tier.begin(), tier.end());
    }
}

void RestartTiers::ProcessTiers(TierMap& tiers, NotPlacedList& notPlaced) {
    UpdateReadiness(tiers);
    bool released = true;
    for (int32_t priority = 5; priority >= 1; --priority) {
        auto it = tiers.find(priority);
        if (it == tiers.end()) {
            if (released) {
                released = IsTierReady(priority);
                QUILLET_LOG(Log(), Level::Verbose, "Priority tier %1 is %2", priority,
                            released ? "ready" : "not ready");
            }
            continue;
        }
        VmList& tier = it->second;
        if (!released) {
            for (const auto& vm : tier) AddWaiting(vm->id, notPlaced);
            tier.clear();
            continue;
        }
        VmList kept;
        const int64_t now = _clock();
        for (const auto& vm : tier) {
            auto record = _readiness.find(vm->id);
            if (record != _readiness.end() && record->second.startTime == 0) {
                record->second.startTime = now;
            }
            if (DependenciesReady(vm->id)) {
                kept.push_back(vm);
            } else {
                AddWaiting(vm->id, notPlaced);
            }
        }
        tier.swap(kept);
        released = IsTierReady(priority);
        QUILLET_LOG(Log(), Level::Verbose, "Priority tier %1 is %2", priority,
                    released ? "ready" : "not ready");
    }
}

void RestartTiers::CountNotReady(int32_t tier) {
    if (tier >= 1 && tier <= 5) ++_notReadyCount[tier - 1];
}

void RestartTiers::UpdateReadiness(const TierMap& tiers) {
    for (auto& count : _notReadyCount) count = 0;
    const int64_t now = _clock();
    for (auto it = _readiness.begin(); it != _readiness.end();) {
        ReadinessInfo& info = it->second;
        const bool wasReady = info.isReady;
        info.isReady = _source.IsVmReady(it->first);
        if (info.isReady && !wasReady) info.postDelayStartTime = now;
        QUILLET_LOG(Log(), Level::Trivia,
                    "Readiness Info for vm %1 - Priority %2, StartTime %3, IsReady %4, PostDelay "
                    "%5, PostDelayStartTime %6, CurrentTime %7,",
                    it->first, info.tier, info.startTime / 1000000, info.isReady, info.postDelay,
                    info.postDelayStartTime / 1000000, now / 1000000);
        if (!info.isReady || Us(info.postDelay) + info.postDelayStartTime > now) {
            if (info.startTime == 0 || info.startTime + Us(info.timeout) > now) {
                CountNotReady(info.tier);
            }
            ++it;
        } else {
            it = _readiness.erase(it);
        }
    }
    for (const auto& [priority, tier] : tiers) {
        for (const auto& vm : tier) {
            if (!_readiness.count(vm->id)) AddReadinessRecord(priority, vm->id, now);
        }
    }
}

void RestartTiers::AddReadinessRecord(int32_t tier, const std::string& id, int64_t now) {
    ReadinessInfo info;
    info.tier = tier;
    info.isReady = _source.IsVmReady(id);
    info.postDelay = _source.GetPostReadyDelay(id);
    if (info.isReady && info.postDelay == 0) return;
    info.timeout = _source.GetReadinessTimeout(id);
    if (info.isReady) info.postDelayStartTime = now;
    _readiness[id] = info;
    CountNotReady(tier);
}

bool RestartTiers::DependenciesReady(const std::string& id) {
    for (const auto& dependency : _source.GetVmDependencies(id)) {
        if (_readiness.count(dependency)) return false;
    }
    return true;
}

}  // namespace Brix::Placement
