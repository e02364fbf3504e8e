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
struct PlacementRequestInfo {
    uint32_t requestId = 0;
    VmList agentVms;
    VmList mosselVms;
    VmList vms;
    CompatibleHostMap compatibleHosts;
    CompatibleHostMap mosselCompatibleHosts;
    TypeTable placementTypes;
    std::vector<std::string> visibleHosts;  // the eligible hosts, sorted
    NotPlacedList notPlacedVms;             // found unplaceable before the engine
};


// The placement records' marker of which engine placed last.
class EngineSwitch {
  public:
    virtual ~EngineSwitch() = default;
    // Sets the marker and returns whether it was already set.
    virtual bool MarkSimpleEngineInUse() = 0;
    virtual void ClearAllExecutionHistories() = 0;
};

// What the placement service asks of an engine.
class PlacementEngine {
  public:
    using UpdateCallback = std::function<void(uint32_t engineId, const PlacementResult&)>;

    virtual ~PlacementEngine() = default;
    virtual void SetUpdateCallback(UpdateCallback callback) = 0;
    virtual uint32_t GetEngineId() const = 0;
    virtual void SetEngineId(uint32_t id) = 0;
    // Hands an update to the callback, with this engine's id.
    virtual void NotifyUpdate(const PlacementResult& update) = 0;
    // False when the engine will send no update for the request. The engine
    // may take what the request holds: the caller does not read it again.
    virtual bool ProcessRequest(PlacementRequestInfo& request) = 0;
};

// The engines' common part: the callback and the id that the placement
// service gives an engine when it registers it.
class PlacementEngineImpl : public PlacementEngine {
  public:
    void SetUpdateCallback(UpdateCallback callback) override { _callback = std::move(callback); }
    uint32_t GetEngineId() const override { return _engineId; }
    void SetEngineId(uint32_t id) override { _engineId = id; }
    // Without a callback the update goes nowhere.
    void NotifyUpdate(const PlacementResult& update) override {
        if (_callback) _callback(_engineId, update);
    }

  private:
    UpdateCallback _callback;
    uint32_t _engineId = UINT32_MAX;
};

class SimplePlacementEngine : public PlacementEngineImpl {
  public:
    SimplePlacementEngine(PlacementSource& source, EngineSwitch& engineSwitch)
        : _source(source), _switch(engineSwitch) {}

    // Places the request and hands the update on; true in every case.
    bool ProcessRequest(PlacementRequestInfo& request) override;

  private:
    PlacementSource& _source;
    EngineSwitch& _switch;
};

}  // namespace Brix::Placement
