#include "brix/qel/policies/vmOperations/VmPendingWorkVisitor.h"

#include <algorithm>
#include <utility>

#include "brix/qel/policies/PlacementForPolicies.h"
#include "brix/qel/policies/Policy.h"
#include "brix/qel/policies/PolicyLoggers.h"
#include "brix/qel/policies/vmOperations/VmOpEnvironment.h"
#include "brix/qel/policies/vmOperations/VmOperationsManager.h"
#include "quillet/system/Logger.h"

namespace Brix::Policies::VmOperations {

using Quillet::Ref;
using Quillet::Service::Level::Info;
using Quillet::Service::Level::Verbose;
using Quillet::Service::Level::Warning;

namespace {
// The watches that end this long after the first one are of the same
// failure: the pass waits for the last of them.
constexpr int64_t kWatchesTogetherUs = 100'000;
// A timer's rounding: the pass comes this much after that last end.
constexpr int64_t kWatchEndSlackUs = 1'000;
// How soon a placement held for a slave's VM report is looked at again.
constexpr int64_t kHeldPlacementRecheckUs = 1'000'000;
}  // namespace

void VmPendingWorkVisitor::Visit(PlaceState& state) {
    for (const auto& [type, request] : state.GetRequests()) {
        if (request == PlaceState::CANCEL)
            toCancel.emplace(state.GetVmId(), type);
        else
            toPlace[state.GetVmId()] = type;
    }
    state.SetReap();
}

void VmPendingWorkVisitor::Visit(MonitorState& state) {
    recheckNeeded = true;
    // A watch that has ended and was kept (its extension capped) waits for
    // the ordinary rescan.
    const int64_t expiry = state.DueUs();
    if (expiry <= state.Env().NowUs()) return;
    if (firstExpiryUs == 0 || expiry < firstExpiryUs) firstExpiryUs = expiry;
    expiriesUs.push_back(expiry);
}

int64_t VmPendingWorkVisitor::TogetherExpiryUs() const {
    int64_t last = firstExpiryUs;
    for (int64_t expiry : expiriesUs)
        if (expiry <= firstExpiryUs + kWatchesTogetherUs) last = std::max(last, expiry);
    return last;
}

void VmPendingWorkVisitor::Visit(ResetState& state) {
    using Progress = ResetState::ResetProgressType;
    const VmHealth::FailureType reason = state.GetReason();
    const bool checkFirst =
        reason == VmHealth::DozavurHeartbeatFailure || reason == VmHealth::GuestOsCrashFailure;
    if (state.GetProgress() == Progress::New && checkFirst) {
        state.BeginIoStatsCheck();
        toCheckIoStats[state.GetVmId()] = reason;
    } else if (state.GetProgress() == Progress::New ||
               state.GetProgress() == Progress::ResetNeeded) {
        state.BeginReset();
        toReset[state.GetVmId()] = reason;
    }
}

void VmPendingWorkVisitor::Visit(MonitorHeartbeatState& state) {
    if (state.HasFailureTimers() && state.CanStillReset()) {
        QUILLET_LOG(GetPolicyLogger(), Verbose, "Red heartbeat detected. Need to recheck");
        recheckNeeded = true;
    } else {
        QUILLET_LOG(GetPolicyLogger(), Verbose, "No need to recheck MonitorHeartbeatState");
    }
}

void VmPendingWorkVisitor::Visit(MonitorComponentState& state) {
    if (state.HasFailureTimers()) recheckNeeded = true;
}

void VmPendingWorkVisitor::Visit(ImmediateResetState& state) {
    if (state.GetProgress() != ImmediateResetState::ImmediateResetProgressType::New) return;
    immediateResets.push_back(state.GetVmId());
    state.MarkIssued();
    recheckNeeded = true;
}

void VmPendingWorkVisitor::Visit(TerminateState& state) {
    using Progress = TerminateState::TerminateProgressType;
    if (state.GetProgress() == Progress::New) {
        state.BeginReservation();
        toReserve[state.GetVmId()] = Ref<State>(&state);
    } else if (state.GetProgress() == Progress::ReadyToTerminate) {
        state.BeginTerminate();
        toTerminate[state.GetVmId()] = Ref<State>(&state);
    }
}

void RunPendingWorkPass(VmOperationsManager& manager) {
    VmPendingWorkVisitor visitor;
    {
        KvxMutex::Locker hold(manager.GetLock());
        manager.GetTable().EvaluateTable();
        manager.GetTable().Visit(visitor);
        manager.GetTable().Reap();
    }

    VmOperationsAgent& agent = manager.Agent();
    // Moved, not copied: after a datastore's protected list it names
    // thousands of VMs.
    std::multimap<std::string, PlacementType> toRemove = std::move(visitor.toCancel);
    std::map<std::string, int32_t> placeNow;
    const VmLookup lookup = [&agent](const std::string& id, Ref<Inventory::Vm>& out) {
        return agent.LookupVm(id, out);
    };
    for (const auto& entry : visitor.toPlace) {
        const std::string& vmId = entry.first;
        std::vector<std::string> vms;
        PlacementType type = VmFailover;
        if (!GetFtPlacementRequests(vmId, vms, type, lookup)) {
            QUILLET_LOG(GetPolicyLogger(), Verbose,
                        "No placement information returned for VM %1, skipping processing", vmId);
            continue;
        }
        const PlacementType other = type == VmFailover ? FtRestartSecondary : VmFailover;
        for (const std::string& id : vms) {
            placeNow[id] = type;
            toRemove.emplace(id, other);
        }
    }

    // A VM that no host has reported may run on a live slave whose VMs have
    // not arrived yet: restarting it could start a second copy. It keeps its
    // request until the slave has reported, or a power-on cancels it; what
    // the placement manager holds of it (a retry of a failed start among
    // it) is withdrawn meanwhile, or that would start it all the same. A
    // start still out for it stays: its host may be the one that runs it.
    std::multimap<std::string, PlacementType> toWithdraw;
    bool held = false;
    for (auto it = placeNow.begin(); it != placeNow.end();) {
        if (!agent.IsVmHostUnknown(it->first)) {
            ++it;
            continue;
        }
        QUILLET_LOG(GetPolicyLogger(), Verbose,
                    "VM %1 is on no known host while hosts not known dead have not "
                    "reported their VMs; placement waits",
                    it->first);
        toWithdraw.emplace(it->first, static_cast<PlacementType>(it->second));
        manager.Place(it->first, static_cast<PlacementType>(it->second));
        held = true;
        it = placeNow.erase(it);
    }

    PlacementForPolicies* placement = manager.Placement();
    if (!placement && (!toRemove.empty() || !toWithdraw.empty() || !placeNow.empty()))
        QUILLET_LOG(GetPolicyLogger(), Warning,
                    "No placement manager: dropping %1 placements and %2 removals",
                    placeNow.size(), toRemove.size() + toWithdraw.size());
    if (placement && !toRemove.empty()) placement->RemoveVms(toRemove);
    if (placement && !toWithdraw.empty()) placement->WithdrawRetries(toWithdraw);
    if (!placeNow.empty()) {
        std::map<std::string, int32_t> filtered;
        agent.FilterVmsToPlace(placeNow, filtered);
        if (!filtered.empty() && placement) {
            QUILLET_LOG(GetPolicyLogger(), Info,
                        "Sending a list of %1 VMs to the placement manager for placement",
                        filtered.size());
            std::map<std::string, PlacementType> vms;
            for (const auto& [id, type] : filtered) vms[id] = static_cast<PlacementType>(type);
            placement->AddVmsToPlace(vms);
        }
    }

    manager.CheckIoStats(visitor.toCheckIoStats);
    manager.PerformResets(visitor.toReset);
    manager.PerformVmReservationRequest(visitor.toReserve);
    manager.PerformTerminations(visitor.toTerminate);
    manager.PerformImmediateResets(visitor.immediateResets);

    if (visitor.recheckNeeded || held) {
        // A watch that ends before the next rescan gets its pass when it
        // ends: the VM is placed when its monitor period is up, not up to a
        // rescan interval later. The pass comes when the last of the watches
        // that end with the first one has ended, so that the VMs of one
        // failure, watched from about the same moment, go to placement in
        // one request (a second request would wait its own placement
        // time-out).
        int64_t delayUs = manager.GetRescanInterval() * kUsPerSec;
        if (visitor.firstExpiryUs != 0) {
            const int64_t left = std::max<int64_t>(
                0, visitor.TogetherExpiryUs() - manager.Environment().NowUs()) + kWatchEndSlackUs;
            delayUs = std::min(delayUs, left);
        }
        if (held) delayUs = std::min(delayUs, kHeldPlacementRecheckUs);
        manager.ScheduleRescanUs(delayUs);
    }
}

}  // namespace Brix::Policies::VmOperations
