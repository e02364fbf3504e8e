#pragma once
// The engines' answers and the request published for the management server,
// as plain records: what crosses between the placement module and the wire
// types of the agent service.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Brix {
class AgentPeers;
class PlacementUpdate;
}
namespace Ostik {
class MethodFault;
}

namespace Brix::Placement {

enum class PlacementFault {
    InsufficientResources,
    InvalidState,
    InvalidPowerState,
    NoActiveHostInCluster,  // an InvalidState that only says no host is active
    ManagedObjectNotFound,
    CannotAccessVmConfig,
    CannotAccessVmComponent,
    NotFound,
};

struct NotPlacedVm {
    std::string vm;  // placement key
    std::string vmStatus;
    std::string placementType;
    PlacementFault fault = PlacementFault::InsufficientResources;
    // The fault that events report, where an engine gave another one.
    std::optional<PlacementFault> eventFault;
    std::string host;

    PlacementFault EventFault() const { return eventFault.value_or(fault); }
};
using NotPlacedList = std::vector<NotPlacedVm>;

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

struct RemoteRequestEntry {
    std::string type;
    std::string vmCfgPath;
    std::vector<std::string> excludeHosts;
};

// The request as the management server reads it.
struct RemotePlacementRequest {
    uint32_t requestId = 0;
    std::vector<RemoteRequestEntry> entries;
    std::vector<std::string> visibleHosts;
};

// A fault the placement rules know by its type; any other counts as
// insufficient resources.
PlacementFault ToPlacementFault(const Ostik::MethodFault* fault);
PlacementResult ToResult(const Brix::PlacementUpdate& update);
// Sets the vmPlacementRequest of the agent's service; false without one.
bool PublishPlacementRequest(Brix::AgentPeers& agent, const RemotePlacementRequest& request);

}  // namespace Brix::Placement
