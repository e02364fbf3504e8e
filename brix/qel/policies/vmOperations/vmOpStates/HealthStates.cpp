/*
 * Judges whether a monitored VM must be reset and follows that reset to its end. Heartbeat reports
 * feed a MonitorHeartbeatState, which records values, timers and the crash flag; its Evaluate then
 * stays, finishes, or returns a ResetState that holds a reference to it. While the reset runs,
 * reports pass through the ResetState into the held state, so the reset history and timers
 * survive. ResetCompleted writes the outcome back, and a later Evaluate lets the held state choose
 * what comes next. ImmediateResetState stands apart and keeps just its own progress and result.
 */
#include "brix/qel/policies/vmOperations/vmOpStates/HealthStates.h"


#include "brix/qel/policies/PolicyLoggers.h"
#include "brix/qel/policies/vmOperations/VmOpEnvironment.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Panic.h"

namespace Brix::Policies::VmOperations {

using Quillet::Service::Level::Info;
using Quillet::Service::Level::Verbose;


// ---- MonitorHealthState: the health operations' defaults ----

void MonitorHealthState::Accept(VisitorBase& visitor) {
    if (!VisitAs<MonitorHealthState>(*this, visitor)) InitialState::Accept(visitor);
}
// These overrides replace the transitions inherited from InitialState. Without them a stray Place
// or Monitor would return a placement or watch state, and the reset history kept by the health
// state would be lost with it.
StateRef MonitorHealthState::Place(const std::string&, PlacementType) { QEL_NOT_REACHED(); }
StateRef MonitorHealthState::Cancel(const std::string&, PlacementType) { QEL_NOT_REACHED(); }
StateRef MonitorHealthState::Monitor(const std::string&, int64_t) { QEL_NOT_REACHED(); }
StateRef MonitorHealthState::Evaluate(const std::string&) { QEL_NOT_REACHED(); }
StateRef MonitorHealthState::MonitorHeartbeat(const std::string&, HeartbeatType, HeartbeatValue,
                                              bool, VmMonitoringConfigProvider*) {
    QEL_NOT_REACHED();
}
StateRef MonitorHealthState::MonitorComponent(const std::string&, ComponentType, ComponentState,
                                              VmcpConfigProvider*) {
    QEL_NOT_REACHED();
}
std::string MonitorHealthState::Describe() { return "VmOperationState(MonitorHealth)"; }
// ResetState calls the counting methods through this base, so a subclass must override those that
// its reset reasons lead to. MonitorHeartbeatState overrides IncrementResetCount but not
// ClearResetCount, which is reached for VmcpResetApdCleared alone.
void MonitorHealthState::IncrementResetCount() { QEL_NOT_REACHED(); }
void MonitorHealthState::ClearResetCount() { QEL_NOT_REACHED(); }
void MonitorHealthState::IncrementTerminateCount() { QEL_NOT_REACHED(); }
void MonitorHealthState::ClearComponentStates() { QEL_NOT_REACHED(); }

// ---- MonitorHeartbeatState ----

void MonitorHeartbeatState::Accept(VisitorBase& visitor) {
    if (!VisitAs<MonitorHeartbeatState>(*this, visitor)) MonitorHealthState::Accept(visitor);
}

StateRef MonitorHeartbeatState::MonitorHeartbeat(const std::string& vmId, HeartbeatType type,
                                                 HeartbeatValue value, bool guestKernelCrashed,
                                                 VmMonitoringConfigProvider* provider) {
    QUILLET_LOG(GetPolicyLogger(), Verbose,
                "Vmid %1, heartbeat type %2, heartbeat value %3, guestKernelCrashed value %4",
                vmId, static_cast<int32_t>(type), static_cast<int32_t>(value),
                BoolText(guestKernelCrashed));
    _configProvider = provider;
    // The flag follows the latest report, whatever its type: a report without a crash takes back
    // an earlier one that Evaluate has not yet acted on.
    _guestKernelCrashed = guestKernelCrashed;
    _heartbeats[type] = value;
    // The crash channel is never timed: a crash acts through the flag.
    if (value == Red && type != GuestOsCrash) {
        // try_emplace leaves a running timer alone, so the failure is measured from the first Red.
        // With Red at 0 s and again at 20 s, the timer still starts at 0 s; plain assignment would
        // push the expiry back with each report. Any other value erases the timer, and the next
        // Red starts afresh.
        _failureTimers.try_emplace(type, Env().NowUs());
    } else {
        _failureTimers.erase(type);
    }
    return this;
}

bool MonitorHeartbeatState::ReadSettings(Settings& out) {
    // A state built from a report without a provider has nothing to judge by
    // and waits for a report that brings one.
    if (!_configProvider) return false;
    std::shared_ptr<Settings> settings;
    // The settings are fetched anew at each call rather than kept, so a changed configuration
    // counts from the next Evaluate on. A pointer left null means there are no settings for this
    // VM, and the caller then changes nothing.
    _configProvider->GetVmMonitoringSettings(GetVmId(), settings);
    if (!settings) return false;
    out = *settings;
    return true;
}

bool MonitorHeartbeatState::CanStillReset() {
    Settings settings;
    if (!ReadSettings(settings)) return false;
    // With a window the answer is yes even when the budget is spent, because old resets can age
    // out later. Without one the count decides: maxFailures 3 after 2 resets gives true, after 3
    // gives false. Nothing is expired here; Evaluate does that.
    return settings.maxFailureWindow >= 0 ||
           static_cast<uint32_t>(settings.maxFailures) > GetResetCount();
}

// Appending at the back keeps the deque sorted by time, since the clock is monotonic. The expiry
// loop in Evaluate relies on that order when it stops at the first reset still inside the window.
void MonitorHeartbeatState::IncrementResetCount() { _resetTimes.push_back(Env().NowUs()); }

void MonitorHeartbeatState::RestartFailureTimers() {
    int64_t now = Env().NowUs();
    // Only the start times move. The set of timed heartbeats stays as it is, so a heartbeat that
    // is still Red remains under watch.
    for (auto& timer : _failureTimers) timer.second = now;
}

// Decides in a fixed order: no settings, everything inactive, expiry of old resets, spent budget,
// running timers, and last whether any history is worth keeping. Expiry has to precede the budget
// check, or a reset outside the window would still block a new one.
StateRef MonitorHeartbeatState::Evaluate(const std::string& vmId) {
    Settings settings;
    if (!ReadSettings(settings)) return this;
    auto finish = [this, &vmId] {
        QUILLET_LOG(GetPolicyLogger(), Verbose, "Return to InitialState for %1", vmId);
        return MakeFinishedState(Env(), vmId);
    };

    // Finishing here drops the reset history too, as the returned InitialState carries none. A
    // crash flag prevents it, so a crash is still acted on when the heartbeats are inactive.
    bool allInactive = true;
    for (const auto& heartbeat : _heartbeats) allInactive &= heartbeat.second == Inactive;
    if (!_guestKernelCrashed && allInactive) return finish();

    uint32_t maxFailures = static_cast<uint32_t>(settings.maxFailures);
    if (settings.maxFailureWindow != -1) {
        // Drops resets from the oldest on. With a window of 3600 s and resets aged 4000 s and 100
        // s, the first goes and the count falls from 2 to 1; an age of exactly 3600 s still
        // counts.
        while (!_resetTimes.empty() &&
               Env().AgeSec(_resetTimes.front()) > settings.maxFailureWindow) {
            _resetTimes.pop_front();
            QUILLET_LOG(GetPolicyLogger(), Verbose,
                        "For VM %1, expiring failure that falls outside failure window %2. "
                        "Current reset count becomes: %3 and Max allowed reset count: %4",
                        vmId, settings.maxFailureWindow, GetResetCount(), maxFailures);
        }
    }
    // The window's budget is spent: timers go on, resets wait to age out.
    if (maxFailures <= GetResetCount()) return this;

    if (!_failureTimers.empty() || _guestKernelCrashed) {
        StateRef reset = CheckTimers(vmId, settings);
        return reset ? reset : StateRef(this);
    }
    // No heartbeat is failing now. The state stays while resets remain counted, so that a VM which
    // fails again soon meets the budget it has already used; once the last one has aged out, the
    // state finishes.
    if (GetResetCount() == 0) return finish();
    return this;
}

StateRef MonitorHeartbeatState::CheckTimers(const std::string& vmId, const Settings& settings) {
    uint32_t maxFailures = static_cast<uint32_t>(settings.maxFailures);
    // The map runs in enum order, so Application is looked at before Guest and names the reason
    // when both have expired. A timer must exceed the interval: at 30 s, an age of 30 waits and 31
    // fires.
    for (const auto& [type, start] : _failureTimers) {
        if (Env().AgeSec(start) <= settings.failureInterval) continue;
        QUILLET_LOG(GetPolicyLogger(), Verbose,
                    "VM %1 is going to reset state because failure timer expired. Reset no: %2 "
                    "out of Max allowed reset count: %3",
                    vmId, GetResetCount() + 1, maxFailures);
        if (type == Application)
            return new ResetState(Env(), vmId, VmHealth::AppHeartbeatFailure, this);
        // When the guest kernel crashed, an expired Guest timer is left to the crash branch below,
        // so the reset carries the crash as its reason. ResetCompleted treats that reason
        // differently.
        if (type == Guest && !_guestKernelCrashed)
            return new ResetState(Env(), vmId, VmHealth::DozavurHeartbeatFailure, this);
    }
    if (_guestKernelCrashed) {
        QUILLET_LOG(GetPolicyLogger(), Verbose,
                    "VM %1 is going to reset state because of GOS crash.Reset no: %2 out of Max "
                    "allowed reset count: %3",
                    vmId, GetResetCount() + 1, maxFailures);
        return new ResetState(Env(), vmId, VmHealth::GuestOsCrashFailure, this);
    }
    return nullptr;
}

std::string MonitorHeartbeatState::Describe() {
    std::string text = "VmOperationState(MonitorHeartbeat, " + GetVmId() +
                       ", reap=" + BoolText(IsReap()) +
                       ", _configProvider=" + PointerText(_configProvider.GetPtr());
    for (const auto& [type, value] : _heartbeats) {
        text += ", hbType=" + std::to_string(type) + ", hbValue=" + std::to_string(value);
        auto timer = _failureTimers.find(type);
        if (timer != _failureTimers.end()) text += ", time=" + std::to_string(timer->second);
    }
    text += std::string("_guestKernelCrashed=") + BoolText(_guestKernelCrashed);
    for (int64_t reset : _resetTimes) text += ", reset@" + std::to_string(reset);
    return text + ")";
}

// ---- ResetState ----

ResetState::ResetState(VmOpEnvironment& env, const std::string& vmId,
                       VmHealth::FailureType reason, MonitorHealthState* healthState)
    : InitialState(env, vmId), _healthState(healthState), _reason(reason) {}

void ResetState::Accept(VisitorBase& visitor) {
    if (!VisitAs<ResetState>(*this, visitor)) InitialState::Accept(visitor);
}

StateRef ResetState::Evaluate(const std::string& vmId) {
    // Before the reset begins, the held state judges again, so a VM that recovered meanwhile is
    // not reset. After Finished the same call hands the VM back: the result may be the health
    // state, a new ResetState or a finished state. In the steps between, this state must stay to
    // receive the outcome.
    if (_progress == ResetProgressType::New || _progress == ResetProgressType::Finished)
        return _healthState->Evaluate(vmId);
    return this;
}

StateRef ResetState::MonitorHeartbeat(const std::string& vmId, HeartbeatType type,
                                      HeartbeatValue value, bool guestKernelCrashed,
                                      VmMonitoringConfigProvider* provider) {
    // Progress moves before the report is passed on, so the next Evaluate already reaches the
    // health state. The returned state is ignored because this ResetState has to keep its place
    // while the reset is under way.
    if (_progress == ResetProgressType::ResetDone && value != Red)
        _progress = ResetProgressType::Finished;
    _healthState->MonitorHeartbeat(vmId, type, value, guestKernelCrashed, provider);
    return this;
}

StateRef ResetState::MonitorComponent(const std::string& vmId, ComponentType type,
                                      ComponentState state, VmcpConfigProvider* provider) {
    _healthState->MonitorComponent(vmId, type, state, provider);
    return this;
}

void ResetState::ResetCompleted(bool success, const std::string& faultTypeName) {
    _result = success;
    // This reason ends at once, with no wait for a heartbeat. For a failure, a count of 0 becomes
    // 1 with any fault; a count of 2 stays 2 on an expected fault and becomes 3 on another.
    if (_reason == VmHealth::VmcpResetApdCleared) {
        _progress = ResetProgressType::Finished;
        if (success) {
            _healthState->ClearResetCount();
        } else {
            // The two expected faults do not add to a count above 0, but a
            // failed reset always leaves at least one retry counted.
            if (faultTypeName != "zund.fault.TaskInProgress" &&
                faultTypeName != "zund.fault.InvalidPowerState") {
                _healthState->IncrementResetCount();
            }
            if (_healthState->GetResetCount() == 0) _healthState->IncrementResetCount();
        }
    } else {
        if (success) {
            _progress = ResetProgressType::ResetDone;
            // Only a reset that succeeded uses up budget. A failed one goes straight to Finished,
            // so the next Evaluate can ask for another.
            _healthState->IncrementResetCount();
        } else {
            _progress = ResetProgressType::Finished;
        }
        QUILLET_LOG(GetPolicyLogger(), Info, "Reset no %1 %2 for VM %3",
                    _healthState->GetResetCount(), success ? "succeeded" : "failed", GetVmId());
    }
    // A further heartbeat reset needs another full failure interval.
    if (_reason != VmHealth::GuestOsCrashFailure) _healthState->RestartFailureTimers();
}

std::string ResetState::Describe() {
    return "VmOperationState(Reset, " + GetVmId() + ", reap=" + BoolText(IsReap()) +
           ", healthState=" + _healthState->Describe() +
           ", progress=" + std::to_string(static_cast<int32_t>(_progress)) +
           ", result=" + (_result ? "1" : "0") + ")";
}

// ---- ImmediateResetState ----

void ImmediateResetState::Accept(VisitorBase& visitor) {
    if (!VisitAs<ImmediateResetState>(*this, visitor)) InitialState::Accept(visitor);
}
StateRef ImmediateResetState::Place(const std::string&, PlacementType) { QEL_NOT_REACHED(); }
StateRef ImmediateResetState::Monitor(const std::string&, int64_t) { QEL_NOT_REACHED(); }

StateRef ImmediateResetState::Cancel(const std::string& vmId, PlacementType) {
    // Done is set on the receiver as well, so whoever still holds this state no longer sees a
    // reset waiting to be issued.
    _progress = ImmediateResetProgressType::Done;
    return MakeFinishedState(Env(), vmId);
}

StateRef ImmediateResetState::Evaluate(const std::string& vmId) {
    // New and Resetting stay as they are. Done with a good result ends the state; Done without one
    // goes back to New, which makes the reset due again.
    if (_progress != ImmediateResetProgressType::Done) return this;
    if (_result) return MakeFinishedState(Env(), vmId);
    _progress = ImmediateResetProgressType::New;
    return this;
}

StateRef ImmediateResetState::MonitorHeartbeat(const std::string&, HeartbeatType, HeartbeatValue,
                                               bool, VmMonitoringConfigProvider*) {
    // Reports are ignored on purpose: the inherited version would mark this state for removal or
    // replace it with a MonitorHeartbeatState, and the requested reset would be lost.
    return this;
}

void ImmediateResetState::ResetCompleted(bool success) {
    _result = success;
    // A success does not remove the state here; the next Evaluate sees Done and returns the
    // finished state.
    _progress = success ? ImmediateResetProgressType::Done : ImmediateResetProgressType::New;
}

std::string ImmediateResetState::Describe() {
    return "VmOperationState(Immediate Reset, " + GetVmId() + ", reap=" + BoolText(IsReap()) +
           ", progress=" + std::to_string(static_cast<int32_t>(_progress)) +
           ", result=" + (_result ? "1" : "0") + ")";
}

}  // namespace Brix::Policies::VmOperations
