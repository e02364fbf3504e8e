// The wire side of placement: kept apart from the agent's own records,
// whose names the generated types share.
#include "brix/qel/placement/PlacementUpdates.h"

#include "bindings/brix/brix.h"
#include "bindings/zund/zund.fault.h"
#include "brix/qel/common/AgentPeers.h"
#include "brix/qel/service/QelServiceImpl.h"
#include "ostik/typeSystem/FrameworkFaults.h"

using Quillet::Ref;

namespace Brix::Placement {

// A dynamic_cast also matches derived classes, so a specific fault has to be tested before its
// base. A null fault matches none of the tests and ends as InsufficientResources.
PlacementFault ToPlacementFault(const Ostik::MethodFault* fault) {
    if (dynamic_cast<const Zund::Fault::InvalidPowerState*>(fault))
        return PlacementFault::InvalidPowerState;
    // Must stay ahead of the InvalidState test, which would match this fault too and lose the fact
    // that no host is active.
    if (dynamic_cast<const Zund::Fault::NoActiveHostInCluster*>(fault))
        return PlacementFault::NoActiveHostInCluster;
    if (dynamic_cast<const Zund::Fault::InvalidState*>(fault)) return PlacementFault::InvalidState;
    if (dynamic_cast<const Zund::Fault::CannotAccessVmConfig*>(fault))
        return PlacementFault::CannotAccessVmConfig;
    if (dynamic_cast<const Zund::Fault::CannotAccessVmComponent*>(fault))
        return PlacementFault::CannotAccessVmComponent;
    if (dynamic_cast<const Zund::Fault::NotFound*>(fault)) return PlacementFault::NotFound;
    if (dynamic_cast<const Ostik::Fault::ManagedObjectNotFound*>(fault))
        return PlacementFault::ManagedObjectNotFound;
    return PlacementFault::InsufficientResources;
}

// Copies the update into plain vectors that no longer depend on the wire object. Without a
// recommendation hasRecommendation stays false; an array that is not set leaves its vector empty.
PlacementResult ToResult(const Brix::PlacementUpdate& update) {
    PlacementResult result;
    // Undoes the cast in PublishPlacementRequest: an id of 4294967295 travels as -1 and comes back
    // as 4294967295, so answers still match their request.
    result.requestId = static_cast<uint32_t>(update.requestId);
    result.requestStatus = update.requestStatus;
    if (const Brix::SimpleHostRecommendation* r = update.recommendation.GetPtr()) {
        result.hasRecommendation = true;
        if (r->hostIndex) result.hostIndex = r->hostIndex->elements;
        if (r->vms) result.vms = r->vms->elements;
        if (r->types) result.types = r->types->elements;
        if (r->recommendedHosts) result.recommendedHosts = r->recommendedHosts->elements;
    }
    if (update.notPlacedVms) {
        for (size_t i = 0; i < update.notPlacedVms->GetLength(); ++i) {
            const Brix::NotPlacedVmInfo* info = update.notPlacedVms->Get(i);
            // Null elements are dropped, so a position in the result can differ from the one in
            // the update.
            if (!info) continue;
            NotPlacedVm record;
            record.vm = info->vm;
            record.vmStatus = info->vmStatus;
            record.placementType = info->placementType;
            // The event fault stands in where the engine gave no fault of its own; with neither,
            // the null pointer maps to InsufficientResources.
            record.fault = ToPlacementFault(info->fault ? info->fault.GetPtr()
                                                        : info->eventFault.GetPtr());
            // Set only if the update has one, so that EventFault() can fall back to the fault
            // above.
            if (info->eventFault)
                record.eventFault = ToPlacementFault(info->eventFault.GetPtr());
            // A host that is not set becomes an empty string, which readers of the record take as
            // no host.
            record.host = info->host.GetValueOr("");
            result.notPlacedVms.push_back(std::move(record));
        }
    }
    return result;
}

// Builds the whole request before handing it over, so the service gets all entries and hosts in
// one call. The result is the service's own, or false when the agent has no service yet.
bool PublishPlacementRequest(Brix::AgentPeers& agent, const RemotePlacementRequest& request) {
    QelServiceImpl* service = agent.Service();
    if (!service) return false;
    Ref<Brix::PlacementRequest> out(new Brix::PlacementRequest());
    out->requestId = static_cast<int32_t>(request.requestId);
    out->entries = Ostik::DataArray<Brix::PlacementRequestEntry>::CreateEmpty();
    for (const RemoteRequestEntry& entry : request.entries) {
        Ref<Brix::PlacementRequestEntry> made(new Brix::PlacementRequestEntry());
        made->type = entry.type;
        made->vmCfgPath = entry.vmCfgPath;
        // An empty exclusion list is left unset on the wire, while visibleHosts below is sent even
        // when it is empty.
        if (!entry.excludeHosts.empty())
            made->excludeHosts = new Ostik::Array<std::string>(entry.excludeHosts);
        out->entries->Append(made.GetPtr());
    }
    out->visibleHosts = new Ostik::Array<std::string>(request.visibleHosts);
    return service->PublishPlacementRequest(out);
}

}  // namespace Brix::Placement
