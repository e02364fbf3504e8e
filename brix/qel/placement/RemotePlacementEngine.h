#pragma once
// The engine used while the management server is available: publishes the
// request for the server's own engine, waits for its answer, and gives the
// request to the simple engine when no answer comes in time.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "brix/qel/placement/SimplePlacementEngine.h"
#include "kvx/common/KvxMutex.h"

namespace Brix::Placement {

class RemotePlacementEngine : public PlacementEngineImpl {
  public:
    struct Deps {
        std::function<bool(const RemotePlacementRequest&)> publish;
        std::function<void(int64_t delayUs, std::function<void()>)> scheduleTimer;
        std::function<void(PlacementRequestInfo&)> failOverToSpe;
        // Clears the simple engine's marker; true when it was set.
        std::function<bool()> leaveSimpleEngine;
        std::function<void()> clearAllExecutionHistories;
        std::string localHostName;  // the inventory's name for this host
        std::function<std::string()> myHostId;  // this host's id in the cluster
        int64_t placementTimeoutUs = 15 * int64_t{1000000};  // qel.RpePlacementTimeout
    };

    explicit RemotePlacementEngine(Deps deps) : _deps(std::move(deps)) {}

    bool ProcessRequest(PlacementRequestInfo& request) override;

    // The management server's answer to the pending request.
    void HandlePlacementUpdate(const PlacementResult& update);
    // Gives the pending request with that id to the simple engine.
    void FallBack(uint32_t requestId);

  private:
    std::string HostId(const std::string& host) const;
    bool SendPlacementRequest(const RemotePlacementRequest& request);

    Deps _deps;
    Quillet::Ref<KvxMutex> _lock{new KvxMutex("RemotePlacementEngineRequest", 0)};
    std::optional<PlacementRequestInfo> _pending;
};

}  // namespace Brix::Placement
