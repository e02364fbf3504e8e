/*
 * Sends a placement request to the management server's engine and turns the answer back into a
 * result for the placement service. ProcessRequest translates hosts and VMs into the remote form,
 * publishes it and then keeps the request in _pending. From there HandlePlacementUpdate and
 * FallBack compete: whichever first finds its request id in _pending takes the request out under
 * _lock, and the other then finds nothing to do. The callbacks that finish a request run after the
 * lock is released.
 */
#include "brix/qel/placement/RemotePlacementEngine.h"

#include "brix/qel/placement/PlacementLoggers.h"
#include "quillet/system/Logger.h"

namespace Level = Quillet::Service::Level;

namespace Brix::Placement {

namespace {
Quillet::Service::Logger* Log() {
    return GetPlacementLogger();
}

// The request's VM of that name: agent VMs, then Mossel VMs, then the others.
const Inventory::Vm* FindVm(const PlacementRequestInfo& request, const std::string& name) {
    // The pointer returned points into the request, so it is good only while that request lives.
    for (const VmList* list : {&request.agentVms, &request.mosselVms, &request.vms}) {
        for (const auto& vm : *list) {
            if (vm->id == name) return &*vm;
        }
    }
    return nullptr;
}
}  // namespace

// Only the local host's inventory name is swapped for its cluster id; other names go out
// unchanged, as does the local one when no myHostId is set.
std::string RemotePlacementEngine::HostId(const std::string& host) const {
    return host == _deps.localHostName && _deps.myHostId ? _deps.myHostId() : host;
}

// Returns true on both paths, since a request that can't be published is handed to the simple
// engine instead.
bool RemotePlacementEngine::ProcessRequest(PlacementRequestInfo& request) {
    // The marker is cleared by the test itself, so the histories are wiped once on the way back
    // from the simple engine and not on each request.
    if (_deps.leaveSimpleEngine && _deps.leaveSimpleEngine() &&
        _deps.clearAllExecutionHistories) {
        _deps.clearAllExecutionHistories();
    }
    RemotePlacementRequest out;
    out.requestId = request.requestId;
    for (const auto& host : request.visibleHosts)
        out.visibleHosts.push_back(HostId(host));
    auto addEntry = [&](const Inventory::Vm& vm, const CompatibleHostMap& compat, bool mossel) {
        const std::string key = GetVmPlacementKey(vm, request.placementTypes);
        if (mossel) {
            QUILLET_LOG(Log(), Level::Verbose,
                        "[mossel-ha] Adding MOSSEL VM to placement request entry %1",
                        key);
        }
        RemoteRequestEntry entry;
        auto type = request.placementTypes.find(key);
        if (type != request.placementTypes.end()) entry.type = type->second;
        entry.vmCfgPath = vm.id;
        auto found = compat.find(vm.id);
        // The remote form lists the hosts a VM must not use, so the compatible set is inverted:
        // with A, B and C visible and A and C compatible, only B is excluded. A VM without an
        // entry in the map has every visible host excluded.
        for (const auto& host : request.visibleHosts) {
            if (found != compat.end() && found->second.count(host)) continue;
            QUILLET_LOG(Log(), Level::Verbose, "Adding host %1 to exclusion list", host);
            entry.excludeHosts.push_back(HostId(host));
        }
        out.entries.push_back(std::move(entry));
    };
    for (const auto& vm : request.agentVms) addEntry(*vm, request.compatibleHosts, false);
    for (const auto& vm : request.mosselVms)
        addEntry(*vm, request.mosselCompatibleHosts, true);
    for (const auto& vm : request.vms) addEntry(*vm, request.compatibleHosts, false);

    if (!SendPlacementRequest(out)) {
        QUILLET_LOG(Log(), Level::Verbose,
                    "Failed to send placement request; failing over to SPE");
        {
            // An earlier request may still be pending; dropping it makes its late answer or timer
            // a no-op.
            KvxMutex::Locker lock(_lock.GetPtr());
            _pending.reset();
        }
        _deps.failOverToSpe(request);
        return true;
    }
    QUILLET_LOG(Log(), Level::Verbose, "Placement request sent to QEL Service");
    KvxMutex::Locker lock(_lock.GetPtr());
    // The caller's request is moved from here on. It replaces any earlier one, whose timer will no
    // longer match by id.
    _pending = std::move(request);
    return true;
}

bool RemotePlacementEngine::SendPlacementRequest(const RemotePlacementRequest& request) {
    if (!_deps.publish(request)) return false;
    const uint32_t id = request.requestId;
    // The timer carries just the id, so FallBack can tell whether that request is still waiting.
    // It also captures this, so the engine must outlive the timer.
    _deps.scheduleTimer(_deps.placementTimeoutUs, [this, id] { FallBack(id); });
    QUILLET_LOG(Log(), Level::Verbose,
                "Placement request sent to Qvp, starting failover thread");
    return true;
}

void RemotePlacementEngine::FallBack(uint32_t requestId) {
    std::optional<PlacementRequestInfo> taken;
    {
        KvxMutex::Locker lock(_lock.GetPtr());
        if (!_pending || _pending->requestId != requestId) return;
        taken = std::move(_pending);
        // Moving out of an optional leaves it engaged; without the reset a late answer would still
        // match the old id.
        _pending.reset();
    }
    QUILLET_LOG(Log(), Level::Verbose, "Request has failure; failing over to SPE");
    _deps.failOverToSpe(*taken);
}

void RemotePlacementEngine::HandlePlacementUpdate(const PlacementResult& update) {
    std::optional<PlacementRequestInfo> taken;
    {
        KvxMutex::Locker lock(_lock.GetPtr());
        if (!_pending || _pending->requestId != update.requestId) return;
        taken = std::move(_pending);
        _pending.reset();
    }
    PlacementResult out;
    out.requestId = update.requestId;
    out.requestStatus = update.requestStatus;
    out.hasRecommendation = update.hasRecommendation;
    if (update.hasRecommendation) {
        out.hostIndex = update.hostIndex;
        for (size_t i = 0; i < update.vms.size(); ++i) {
            const Inventory::Vm* vm = FindVm(*taken, update.vms[i]);
            // The three lists run in parallel by index, so a VM without its type or host is left
            // out: three VMs with two hosts yield at most two recommendations.
            if (!vm || i >= update.types.size() || i >= update.recommendedHosts.size()) {
                QUILLET_LOG(
                    Log(), Level::Verbose,
                    "VM present in recommendations list but not in ProcessRequestInfo. "
                    "Not proceeding with placement for VM %1",
                    update.vms[i]);
                continue;
            }
            // The server knows a VM by the id sent as vmCfgPath; the result names it by its
            // placement key.
            out.vms.push_back(GetVmPlacementKey(*vm, taken->placementTypes));
            out.types.push_back(update.types[i]);
            out.recommendedHosts.push_back(update.recommendedHosts[i]);
        }
    }
    for (const auto& record : update.notPlacedVms) {
        const Inventory::Vm* vm = FindVm(*taken, record.vm);
        if (!vm) {
            QUILLET_LOG(
                Log(), Level::Verbose,
                "VM present in Not Placed VMs list but not in ProcessRequestInfo. Not "
                "proceeding with placement for VM %1",
                record.vm);
            continue;
        }
        NotPlacedVm copy = record;
        copy.vm = GetVmPlacementKey(*vm, taken->placementTypes);
        out.notPlacedVms.push_back(std::move(copy));
    }
    // VMs turned down during preparation were never sent out, so they join the result here.
    for (auto& record : taken->notPlacedVms) out.notPlacedVms.push_back(std::move(record));
    QUILLET_LOG(Log(), Level::Verbose,
                "Invoke the placement service to process the placement update");
    NotifyUpdate(out);
}

}  // namespace Brix::Placement
