#pragma once
// The agent's own placement engine: places a prepared request's Korv agent
// VMs, Mossel VMs and other VMs, each group with its own host load table,
// and hands one completed update to its callback.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "brix/qel/placement/GroupPlacement.h"

namespace Brix::Placement {

// The prepared request as the engine reads it.
struct PreparedRequest {
    uint32_t requestId = 0;
    VmList agentVms;
    VmList mosselVms;
    VmList vms;
    HostSetMap compatibleHosts;
    HostSetMap mosselCompatibleHosts;
    TypeTable placementTypes;
    NotPlacedList notPlacedVms;  // found unplaceable before the engine
};

// One placement update: every recommended host once in `hostIndex`, and for
// element i of `vms` its type and the position of its host.
struct PlacementResult {
    uint32_t requestId = 0;
    std::string requestStatus;
    bool hasRecommendation = false;
    std::vector<std::string> hostIndex;
    std::vector<std::string> vms;
    std::vector<std::string> types;
    std::vector<int32_t> recommendedHosts;
    NotPlacedList notPlacedVms;
};

// The placement records' marker of which engine placed last.
class EngineSwitch {
  public:
    virtual ~EngineSwitch() = default;
    // Sets the marker and returns whether it was already set.
    virtual bool MarkSimpleEngineInUse() = 0;
    virtual void ClearAllExecutionHistories() = 0;
};

class SimplePlacementEngine {
  public:
    using UpdateCallback = std::function<void(uint32_t engineId, const PlacementResult&)>;

    SimplePlacementEngine(PlacementSource& source, EngineSwitch& engineSwitch)
        : _source(source), _switch(engineSwitch) {}

    void SetUpdateCallback(UpdateCallback callback) { _callback = std::move(callback); }
    void SetEngineId(uint32_t id) { _engineId = id; }
    uint32_t GetEngineId() const { return _engineId; }

    // Places the request and hands the update on; true in every case.
    bool ProcessRequest(PreparedRequest& request);

  private:
    PlacementSource& _source;
    EngineSwitch& _switch;
    UpdateCallback _callback;
    uint32_t _engineId = UINT32_MAX;
};

}  // namespace Brix::Placement
