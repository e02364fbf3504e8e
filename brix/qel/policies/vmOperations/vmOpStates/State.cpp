/*
 * Implements the shared base of the VM states and the path from a first operation to a failover
 * placement. InitialState is the entry: it answers an operation with a new state suited to it, or
 * marks itself for removal when there is nothing to do. A MonitorState carries a ready PlaceState
 * in _next, collects cancels in it while the watch runs, and returns it when the watch ends. A
 * recently acquired datastore can put an ExtendedMonitorState in between. Callers must store the
 * returned state, since the receiver may be done.
 */
#include "brix/qel/policies/vmOperations/vmOpStates/State.h"

#include <algorithm>
#include <cstdio>

#include "brix/qel/common/BrixUtil.h"
#include "brix/qel/policies/PolicyLoggers.h"
#include "brix/qel/policies/vmOperations/VmOpEnvironment.h"
#include "brix/qel/policies/vmOperations/vmOpStates/ComponentStates.h"
#include "brix/qel/policies/vmOperations/vmOpStates/HealthStates.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Panic.h"

namespace Brix::Policies::VmOperations {

using Quillet::Service::Level::Verbose;

const char* PlacementTypeName(PlacementType type) {
    switch (type) {
        case VmFailover: return "VmFailover";
        case FtRestartSecondary: return "FtRestartSecondary";
        case VmReservation: return "VmReservation";
        case FtReserveSecondary: return "FtReserveSecondary";
        case FtReserveFailover: return "FtReserveFailover";
    }
    // Reached for a value outside the enumerators listed above.
    return "Unknown";
}

// ---- State: accepts nothing but visits ----

void State::Accept(VisitorBase& visitor) { VisitAs<State>(*this, visitor); }
StateRef State::Place(const std::string&, PlacementType) { QEL_NOT_REACHED(); }
StateRef State::Cancel(const std::string&, PlacementType) { QEL_NOT_REACHED(); }
StateRef State::Monitor(const std::string&, int64_t) { QEL_NOT_REACHED(); }
StateRef State::Evaluate(const std::string&) { QEL_NOT_REACHED(); }
StateRef State::MonitorHeartbeat(const std::string&, HeartbeatType, HeartbeatValue, bool,
                                 VmMonitoringConfigProvider*) {
    QEL_NOT_REACHED();
}
StateRef State::MonitorComponent(const std::string&, ComponentType, ComponentState,
                                 VmcpConfigProvider*) {
    QEL_NOT_REACHED();
}

// ---- InitialState ----

void InitialState::Accept(VisitorBase& visitor) {
    if (!VisitAs<InitialState>(*this, visitor)) State::Accept(visitor);
}

StateRef InitialState::Place(const std::string& vmId, PlacementType type) {
    return new PlaceState(Env(), vmId, type, PlaceState::PLACE);
}

StateRef InitialState::Cancel(const std::string& vmId, PlacementType type) {
    // A cancel for a VM with no pending request still builds a PlaceState, so that the withdrawal
    // is recorded and can be read from GetRequests.
    return new PlaceState(Env(), vmId, type, PlaceState::CANCEL);
}

StateRef InitialState::Monitor(const std::string& vmId, int64_t seconds) {
    return new MonitorState(Env(), vmId, seconds);
}

StateRef InitialState::Evaluate(const std::string&) {
    // Nothing was requested, so the state asks to be removed. The mark does not spread: a later
    // Place or Monitor returns a new object whose own mark is unset.
    SetReap();
    return this;
}

StateRef InitialState::MonitorHeartbeat(const std::string& vmId, HeartbeatType type,
                                        HeartbeatValue value, bool guestKernelCrashed,
                                        VmMonitoringConfigProvider* provider) {
    // Monitoring starts with a failure. A Green or Inactive report without a crash needs no state,
    // so this one is given up. The new state receives the same report, which starts its first
    // timer or sets its crash flag.
    if (value == Red || guestKernelCrashed) {
        StateRef fresh = new MonitorHeartbeatState(Env(), vmId);
        return fresh->MonitorHeartbeat(vmId, type, value, guestKernelCrashed, provider);
    }
    SetReap();
    return this;
}

StateRef InitialState::MonitorComponent(const std::string& vmId, ComponentType type,
                                        ComponentState state, VmcpConfigProvider* provider) {
    // The comparison relies on the numeric order of ComponentState: ApdTimedOut (4), ApdCleared
    // (5) and PermanentDeviceLoss (6) start monitoring, while ApdStarted (3) and lower values do
    // not. A new enumerator must be numbered with this in mind.
    if (static_cast<int32_t>(state) > static_cast<int32_t>(ApdStarted)) {
        StateRef fresh = new MonitorComponentState(Env(), vmId);
        return fresh->MonitorComponent(vmId, type, state, provider);
    }
    SetReap();
    return this;
}

std::string InitialState::Describe() { return "VmOperationState(Initial)"; }

std::string PointerText(const void* p, bool nullText) {
    if (!p && nullText) return "NULL";
    char text[32];
    // The exact text of %p depends on the platform's C library; snprintf cuts off anything that
    // would not fit and still terminates the string.
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

StateRef MakeFinishedState(VmOpEnvironment& env, const std::string& vmId) {
    StateRef finished = new InitialState(env, vmId);
    finished->SetReap();
    return finished;
}

// ---- PlaceState ----

PlaceState::PlaceState(VmOpEnvironment& env, const std::string& vmId, PlacementType type,
                       Request request)
    : InitialState(env, vmId) {
    _requests[type] = request;
}

void PlaceState::Accept(VisitorBase& visitor) {
    if (!VisitAs<PlaceState>(*this, visitor)) InitialState::Accept(visitor);
}

StateRef PlaceState::Place(const std::string&, PlacementType type) {
    // The order matters when the type is already present: the loop cancels it too, and the next
    // line sets it back. From {VmFailover: PLACE}, Place(VmReservation) gives {VmFailover: CANCEL,
    // VmReservation: PLACE}. Cancelled entries stay in the map, so the withdrawal remains visible.
    for (auto& request : _requests) request.second = CANCEL;
    _requests[type] = PLACE;
    return this;
}

StateRef PlaceState::Cancel(const std::string&, PlacementType type) {
    _requests[type] = CANCEL;
    return this;
}

// Overrides the inherited version, which would mark the pending requests for removal on the next
// pass.
StateRef PlaceState::Evaluate(const std::string&) { return this; }

StateRef PlaceState::MonitorHeartbeat(const std::string&, HeartbeatType, HeartbeatValue, bool,
                                      VmMonitoringConfigProvider*) {
    QEL_NOT_REACHED();
}

StateRef PlaceState::MonitorComponent(const std::string&, ComponentType, ComponentState,
                                      VmcpConfigProvider*) {
    QEL_NOT_REACHED();
}

std::string PlaceState::Describe() {
    std::string text = "VmOperationState(Placement, [ ";
    for (const auto& [type, request] : _requests) {
        text += "(";
        text += PlacementTypeName(type);
        text += ",";
        text += request == CANCEL ? "CANCEL" : "PLACE";
        text += ") ";
    }
    text += "] " + GetVmId() + ", reap=" + BoolText(IsReap()) + ")";
    return text;
}

// ---- MonitorState ----

MonitorState::MonitorState(VmOpEnvironment& env, const std::string& vmId, int64_t seconds)
    : InitialState(env, vmId) {
    // One clock reading serves all three times. Started at 100 s with a maximum of 120 s, a 30 s
    // watch expires at 130 s with its cap at 220 s. A 300 s watch expires at 400 s, and the cap
    // rises to 400 s with it, so it cannot be lengthened further.
    int64_t now = Env().NowUs();
    int64_t maxPeriod = Env().GetMaxMonitorPeriodSec();
    _creationTime = now;
    _expirationTime = now + seconds * kUsPerSec;
    _expirationCap = std::max(now + maxPeriod * kUsPerSec, _expirationTime);
    _next = new PlaceState(Env(), vmId, VmFailover, PlaceState::PLACE);
}

void MonitorState::Accept(VisitorBase& visitor) {
    if (!VisitAs<MonitorState>(*this, visitor)) InitialState::Accept(visitor);
}

StateRef MonitorState::Place(const std::string& vmId, PlacementType type) {
    // A placement ends the watch early, because the returned _next replaces this state. For a type
    // other than VmFailover, it also turns the failover prepared in _next into a CANCEL.
    return _next->Place(vmId, type);
}

StateRef MonitorState::Cancel(const std::string& vmId, PlacementType type) {
    // A PlaceState answers Cancel with itself, so _next stays a PlaceState.
    _next->Cancel(vmId, type);
    // The watch exists for the failover, so cancelling that ends it, and _next goes out with the
    // cancel recorded. Cancels of other types wait in _next until the watch is over.
    if (type == VmFailover) return _next;
    return this;
}

StateRef MonitorState::Monitor(const std::string& vmId, int64_t seconds) {
    // Requests can lengthen the watch but not shorten it. At 120 s, with expiration 130 s and cap
    // 220 s, 30 s more moves it to 150 s, 200 s more stops at 220 s, and 5 s more changes nothing.
    int64_t candidate = std::min(Env().NowUs() + seconds * kUsPerSec, _expirationCap);
    if (candidate > _expirationTime) {
        QUILLET_LOG(GetPolicyLogger(), Verbose,
                    "Lengthening the request to monitor vm %1 by %2 seconds", vmId,
                    (candidate - _expirationTime) / kUsPerSec);
        _expirationTime = candidate;
    }
    return this;
}

int64_t MonitorState::DueUs() const {
    // The cap does not limit this addition: an expiration of 130 s with 10 s not run gives 140 s,
    // even if the cap is 130 s.
    return _expirationTime + Env().NotRunUsSince(_creationTime);
}

// A watch whose due time equals the current time counts as expired.
bool MonitorState::IsExpired() const { return !(DueUs() > Env().NowUs()); }

StateRef MonitorState::Evaluate(const std::string& vmId) {
    if (!IsExpired()) return this;
    VmOpEnvironment& env = Env();
    if (env.AreAllHostsLiveSlaves()) return _next;
    if (env.IsDatastoreRecentlyAcquired(GetDatastorePath(vmId))) {
        int64_t period = 0;
        if (!env.GetDatastoreAcquiredMonitorPeriodSec(period)) return _next;
        // The watch already granted is taken off the period, not counting time the agent did not
        // run. With a period of 300 s and a watch from 100 s to 130 s, 270 s remain; a watch of
        // 300 s or longer goes straight to placement.
        int64_t remaining = period - (_expirationTime - _creationTime) / kUsPerSec;
        if (remaining > 0) {
            QUILLET_LOG(GetPolicyLogger(), Verbose,
                        "Extending the request to monitor vm %1 by %2 seconds", vmId, remaining);
            // The new state counts its creation time and cap from now, so the cap of the first
            // watch does not limit the extension.
            return new ExtendedMonitorState(Env(), vmId, remaining);
        }
    }
    return _next;
}

StateRef MonitorState::MonitorHeartbeat(const std::string&, HeartbeatType, HeartbeatValue, bool,
                                        VmMonitoringConfigProvider*) {
    QEL_NOT_REACHED();
}

StateRef MonitorState::MonitorComponent(const std::string&, ComponentType, ComponentState,
                                        VmcpConfigProvider*) {
    QEL_NOT_REACHED();
}

std::string MonitorState::Describe() {
    return "VmOperationState(Monitor, vmid=" + GetVmId() +
           ", _creationTime=" + std::to_string(_creationTime) +
           ", _expirationTime=" + std::to_string(_expirationTime) +
           ", _expirationCap=" + std::to_string(_expirationCap) +
           ", reapable=" + BoolText(IsReap()) + ")";
}

// ---- ExtendedMonitorState ----

void ExtendedMonitorState::Accept(VisitorBase& visitor) {
    if (!VisitAs<ExtendedMonitorState>(*this, visitor)) MonitorState::Accept(visitor);
}

StateRef ExtendedMonitorState::Evaluate(const std::string& vmId) {
    if (!IsExpired()) return this;
    VmOpEnvironment& env = Env();
    if (env.IsDatastoreRecentlyAcquired(GetDatastorePath(vmId)) &&
        env.HasPartitionedOrIsolatedSlaves()) {
        // Monitor returns this state, so the VM stays under watch for another check interval. At
        // the cap it no longer moves the expiration, yet the state still stays, and the condition
        // is tested again at the next Evaluate. Once either part turns false, _next takes over.
        return Monitor(vmId, env.GetDatastoreHeartbeatCheckIntervalSec());
    }
    return _next;
}

}  // namespace Brix::Policies::VmOperations
