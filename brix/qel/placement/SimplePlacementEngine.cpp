/*
 * Places the VMs of one request group by group and reports the outcome as a single update. The
 * groups run in a fixed order and add to one not-placed list and one recommendation list; a group
 * that fails with a standard exception adds no recommendations but does not stop the next. The
 * combined recommendations are then turned into parallel arrays and handed to NotifyUpdate.
 */
#include "brix/qel/placement/SimplePlacementEngine.h"

#include <exception>
#include <map>

#include "brix/qel/placement/PlacementLoggers.h"
#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;

namespace Brix::Placement {

namespace {
Quillet::Service::Logger* Log() {
    return GetPlacementLogger();
}

using GroupFn = bool (*)(const GroupInput&);

// A group whose placement fails reports its VMs instead of vanishing from
// the update: the placement manager then retries them.
void PlaceOneGroup(GroupFn place, PlacementSource& source, VmList& vms,
                   const CompatibleHostMap& compatible, const TypeTable& types, NotPlacedList& notPlaced,
                   RecommendationList& combined) {
    // Kept apart from the combined list, so that a pass that throws halfway leaves no partial
    // recommendations there.
    RecommendationList group;
    // Copied before placing: the handler below needs the whole group, whatever the pass does to
    // the list it is given.
    const VmList all = vms;
    const size_t reported = notPlaced.size();
    try {
        if (place({source, vms, compatible, types, notPlaced, group})) {
            combined.insert(combined.end(), group.begin(), group.end());
        }
    } catch (const std::exception& e) {
        QUILLET_LOG(Log(), Level::Error, "SPE placement of %1 Vms failed: %2", all.size(),
                    e.what());
        // Drops what the failed pass had reported, since its VMs are reported anew below. With 2
        // records before the pass and 1 from it, the list goes back to 2; otherwise a VM could
        // appear twice.
        notPlaced.resize(reported);
        for (const auto& vm : all) {
            const std::string key = GetVmPlacementKey(*vm, types);
            if (types.count(key)) {
                AddNotPlacedVm(key, types, PlacementFault::InvalidState, notPlaced);
            }
        }
    }
}
}  // namespace

bool SimplePlacementEngine::ProcessRequest(PlacementRequestInfo& request) {
    // The request is not read again once placed: its list becomes the result's.
    NotPlacedList notPlaced = std::move(request.notPlacedVms);
    const TypeTable& types = request.placementTypes;
    // The call returns the earlier state of the mark, so the histories are cleared just when this
    // request is the one that sets it, and before any group is placed.
    if (!_switch.MarkSimpleEngineInUse()) _switch.ClearAllExecutionHistories();

    RecommendationList combined;
    QUILLET_LOG(Log(), Level::Verbose, "[mossel-ha] Invoking SPE for %1 Korv Agent Vms ",
                request.agentVms.size());
    PlaceOneGroup(&PlaceGroup, _source, request.agentVms, request.compatibleHosts, types,
                  notPlaced, combined);
    QUILLET_LOG(Log(), Level::Verbose, "[mossel-ha] Invoking SPE for %1 MOSSEL Vms ",
                request.mosselVms.size());
    PlaceOneGroup(&PlaceMosselGroup, _source, request.mosselVms, request.mosselCompatibleHosts,
                  types, notPlaced, combined);
    QUILLET_LOG(Log(), Level::Verbose, "[mossel-ha] Invoking SPE for %1 Vms ", request.vms.size());
    PlaceOneGroup(&PlaceGroup, _source, request.vms, request.compatibleHosts, types, notPlaced,
                  combined);

    PlacementResult result;
    result.requestId = request.requestId;
    result.requestStatus = "RequestCompleted";
    result.hasRecommendation = !combined.empty();
    std::map<std::string, int32_t> positions;
    for (const auto& [key, host] : combined) {
        // The size is the position a new host would get; a host already listed keeps its own.
        // Hosts c, a, c give hostIndex {c, a} and recommendedHosts 0, 1, 0.
        auto [at, added] = positions.emplace(host, static_cast<int32_t>(result.hostIndex.size()));
        if (added) result.hostIndex.push_back(host);
        result.vms.push_back(key);
        auto type = types.find(key);
        // An unknown key still adds an empty type, because vms, types and recommendedHosts are
        // matched by position.
        result.types.push_back(type == types.end() ? std::string() : type->second);
        result.recommendedHosts.push_back(at->second);
    }
    result.notPlacedVms = std::move(notPlaced);
    QUILLET_LOG(Log(), Level::Verbose,
                "Invoke the placement service to process the placement update from SPE");
    NotifyUpdate(result);
    return true;
}

}  // namespace Brix::Placement
