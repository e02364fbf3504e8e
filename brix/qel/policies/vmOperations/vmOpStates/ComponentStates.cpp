/*
 * Decides how a VM reacts to storage failures and follows a terminate through to its result.
 * Reports enter through MonitorComponent, which records the component's state and starts or
 * removes its timer; a later Evaluate turns these records into the next state. CheckFailure builds
 * a TerminateState or ResetState that points back to the monitoring state, where the counts,
 * timers and flags live, so they survive from one attempt to the next. A TerminateState hands
 * evaluation back to it while new and once done. Reservation and terminate results must come with
 * the VM's current state, and are dropped when that is another object.
 */
#include "brix/qel/policies/vmOperations/vmOpStates/ComponentStates.h"


#include "brix/qel/common/BrixUtil.h"
#include "brix/qel/policies/PolicyLoggers.h"
#include "brix/qel/policies/vmOperations/VmOpEnvironment.h"
#include "bindings/zund/zund.cluster.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Panic.h"

namespace Brix::Policies::VmOperations {

using Quillet::Service::Level::Info;
using Quillet::Service::Level::Verbose;

namespace {
// Shared by two reports that differ in their reason: terminateNotEnabled from CheckFailure and
// notEnoughResources from ReservationFailed.
constexpr const char* kNotTerminateEvent =
    "com.tolvex.qvp.HA.VmcpNotTerminateVmWithInaccessibleDatastore";


// The second field tells a number (true) from text (false); the slot for the other kind stays
// empty or zero.
EventArg IntArg(const char* key, uint32_t value) {
    return EventArg{key, true, static_cast<int32_t>(value), {}};
}
EventArg TextArg(const char* key, const char* value) { return EventArg{key, false, 0, value}; }

// An unset setting matches nothing, and the comparison is exact, including case.
bool SettingIs(const Quillet::Optional<std::string>& setting, const char* value) {
    return setting.IsSet() && *setting == value;
}
}  // namespace

// ---- MonitorComponentState ----

void MonitorComponentState::Accept(VisitorBase& visitor) {
    // If VisitAs returns false, the base class gets its turn, so a visitor can also handle this
    // state as its more general type.
    if (!VisitAs<MonitorComponentState>(*this, visitor)) MonitorHealthState::Accept(visitor);
}

// A component that was never reported reads as NotMonitored. The lookup uses find, so asking does
// not create an entry.
ComponentState MonitorComponentState::GetStorageState() const {
    auto found = _componentStates.find(Storage);
    return found == _componentStates.end() ? NotMonitored : found->second;
}

bool MonitorComponentState::IsApdTimedOut() const { return GetStorageState() == ApdTimedOut; }

// Answers false when there is no provider, no settings for the VM or no value set.
bool MonitorComponentState::IsApdRestartAggressive(const std::string& vmId) {
    if (!_configProvider) return false;
    Quillet::Ref<VmcpConfigProvider::Settings> settings;
    _configProvider->GetVmcpSettings(vmId, settings);
    return settings && SettingIs(settings->vmStorageProtectionForAPD, "restartAggressive");
}

// Moves the start of the existing timers to now and adds none, so the next delay is measured from
// the latest attempt rather than from the original failure.
void MonitorComponentState::RestartFailureTimers() {
    int64_t now = Env().NowUs();
    for (auto& timer : _failureTimers) timer.second = now;
}

// Keeps the entries and timers but marks each component NotMonitored. The next Evaluate tests for
// that before it looks at timers, and so ends the monitoring.
void MonitorComponentState::ClearComponentStates() {
    for (auto& component : _componentStates) component.second = NotMonitored;
}

StateRef MonitorComponentState::MonitorComponent(const std::string& vmId, ComponentType type,
                                                 ComponentState state,
                                                 VmcpConfigProvider* provider) {
    _configProvider = provider;
    auto found = _componentStates.find(type);
    ComponentState current = found == _componentStates.end() ? NotMonitored : found->second;
    ComponentState next = state;
    // Access that returns after an APD timeout is stored as ApdCleared, not Accessible, so that
    // CheckFailure can still react with a reset. Further Accessible reports keep ApdCleared until
    // it has been handled.
    if (state == Accessible && (current == ApdTimedOut || current == ApdCleared))
        next = ApdCleared;
    // A permanent loss outranks a timeout: returning here leaves the stored state and its running
    // timer as they are.
    if (current == PermanentDeviceLoss && next == ApdTimedOut) {
        QUILLET_LOG(GetPolicyLogger(), Info,
                    "Ignore APD_TIMEOUT since the VM %1 is already evaluated with PDL", vmId);
        return this;
    }
    _componentStates[type] = next;
    // Relies on the order of the ComponentState values: those below ApdTimedOut count as no
    // failure. A new value must be placed on the correct side.
    if (next < ApdTimedOut) {
        QUILLET_LOG(GetPolicyLogger(), Verbose,
                    "No failure for compType %1. Remove timer for vmid %2",
                    static_cast<int32_t>(type), vmId);
        _failureTimers.erase(type);
    } else if (_failureTimers.try_emplace(type, Env().NowUs()).second) {
        // Reached just when try_emplace added a timer. A repeated failure report keeps the first
        // start time, so it cannot postpone the reaction.
        QUILLET_LOG(GetPolicyLogger(), Verbose,
                    "Failure for compType %1. Add new timer for vmid %2",
                    static_cast<int32_t>(type), vmId);
    }
    return this;
}

// The order of the checks matters: nothing left to monitor ends the state, a missing provider
// leaves it waiting, then come the terminate limit, running timers and finally reset retries. The
// provider check must stay ahead of the rest, which use the provider unchecked.
StateRef MonitorComponentState::Evaluate(const std::string& vmId) {
    auto finish = [this, &vmId] {
        QUILLET_LOG(GetPolicyLogger(), Verbose, "Return to InitialState");
        return MakeFinishedState(Env(), vmId);
    };
    bool nothingMonitored = true;
    // With no entries at all the flag stays true, so a state without any report finishes too.
    for (const auto& component : _componentStates)
        nothingMonitored &= component.second == NotMonitored;
    if (nothingMonitored) return finish();
    // The VMCP policy hands its manager a provider before it reports; a
    // state without one has no settings to act on.
    if (!_configProvider) return this;

    VmOpEnvironment& env = Env();
    // With a maximum of 3, the evaluation after the third counted attempt gives up. Clearing the
    // components makes the following evaluation finish, so the event is not posted again unless a
    // new report arrives first.
    if (_terminateCount >= _configProvider->GetMaxTerminates()) {
        QUILLET_LOG(GetPolicyLogger(), Verbose,
                    "Terminating VM has reached maximum count (%1). Stop component monitoring "
                    "for %2",
                    _terminateCount, vmId);
        ClearComponentStates();
        env.PostEvent(vmId, "com.tolvex.qvp.HA.VmcpTerminateVmAborted", "error",
                      {IntArg("retryTimes", _terminateCount)});
        return this;
    }
    if (!_failureTimers.empty()) {
        // A null result means that there is nothing to do yet, and this state stays current.
        StateRef next = CheckFailure(vmId);
        return next ? next : StateRef(this);
    }
    if (_resetRetryCount == 0) return finish();
    if (_resetRetryCount < _configProvider->GetMaxResets()) {
        QUILLET_LOG(GetPolicyLogger(), Verbose, "Retrying reset for VM %1. Retry attempt# %2",
                    vmId, _resetRetryCount + 1);
        // The retry is fed back as an ApdCleared report instead of building a ResetState here. The
        // call returns this state, so a reset has to wait for a later evaluation.
        return MonitorComponent(vmId, Storage, ApdCleared, _configProvider.GetPtr());
    }
    QUILLET_LOG(GetPolicyLogger(), Verbose,
                "Retrying VM reset has reached maximum count (%1). Stopped retrying VM resets "
                "for %2",
                _resetRetryCount, vmId);
    env.PostEvent(vmId, "com.tolvex.qvp.HA.VmHovaResetAbortedEvent", "error",
                  {IntArg("retryTimes", _resetRetryCount)});
    // With the count back at 0 and no timers, the next evaluation finishes, which keeps the abort
    // event from repeating.
    _resetRetryCount = 0;
    return this;
}

// Doubles the interval for each attempt after the first: with 60 s, counts 1, 2 and 3 give 60, 120
// and 240 s. Callers use it once the count is above 0.
uint32_t MonitorComponentState::TerminateBackOff() const {
    uint32_t delay = _configProvider->GetTerminateRetryIntervalSec();
    for (uint32_t i = 1; i < _terminateCount; ++i) delay *= 2;
    return delay;
}

// The age must exceed the delay, so even a delay of 0 needs an age of at least 1 s. Without a
// storage timer the answer is false.
bool MonitorComponentState::StorageTimerPassed(uint32_t delaySec) const {
    auto timer = _failureTimers.find(Storage);
    if (timer == _failureTimers.end()) return false;
    return Env().AgeSec(timer->second) > static_cast<int64_t>(delaySec);
}

// Returns the state to move to, or null to stay. Evaluate must have made sure that there is a
// provider.
StateRef MonitorComponentState::CheckFailure(const std::string& vmId) {
    ComponentState storage = GetStorageState();
    if (storage == PermanentDeviceLoss) {
        // The first terminate after a permanent loss goes out without delay; later ones wait for
        // the back-off. This branch comes before the settings are read, so it works without them.
        if (_terminateCount > 0 && !StorageTimerPassed(TerminateBackOff())) return nullptr;
        QUILLET_LOG(GetPolicyLogger(), Verbose, "Go to terminate state due to PDL");
        return new TerminateState(Env(), vmId, false, this);
    }

    Quillet::Ref<VmcpConfigProvider::Settings> settings;
    _configProvider->GetVmcpSettings(vmId, settings);
    if (!settings) return nullptr;

    if (storage == ApdCleared) {
        // The state and timer are settled before the setting is checked, so one clearing leads to
        // at most one reset, and a disabled reset does not leave it pending.
        _componentStates[Storage] = Accessible;
        _failureTimers.erase(Storage);
        if (SettingIs(settings->vmReactionOnAPDCleared, "reset")) {
            QUILLET_LOG(GetPolicyLogger(), Verbose,
                        "Go to reset state for VM %1 because APD recovered before VMCP reacts",
                        vmId);
            return new ResetState(Env(), vmId, VmHealth::VmcpResetApdCleared, this);
        }
        QUILLET_LOG(GetPolicyLogger(), Verbose,
                    "Don't go to reset state for VM %1 because APD reset is disabled", vmId);
        return nullptr;
    }

    // Later lines override earlier ones. With a configured 180 s and a retry interval of 60 s, the
    // first attempt waits 180 s and the one after two counted attempts 120 s. After a reservation
    // that found no resources, the reservation interval replaces either value.
    uint32_t delay = static_cast<uint32_t>(settings->vmTerminateDelayForAPDSec.GetValueOr(0));
    if (_terminateCount > 0) delay = TerminateBackOff();
    if (_noResourceForReservation) delay = _configProvider->GetReservationRequestRetryIntervalSec();
    if (!StorageTimerPassed(delay)) return nullptr;

    if (_configProvider->IsApdTerminationEnabled(vmId, settings.GetPtr())) {
        // The terminate first has to reserve capacity, unless restarts are set to skip resource
        // checks or a host with Zez support keeps the VM on a remote Dralo datastore.
        bool checkCapacity = true;
        if (_configProvider->GetRestartVmsWithoutResourceChecks()) {
            checkCapacity = false;
        } else if (Env().IsZezSupportedHost() &&
                   _configProvider->IsRemoteDraloDatastore(GetDatastorePath(vmId))) {
            checkCapacity = false;
        }
        StateRef terminate = new TerminateState(Env(), vmId, checkCapacity, this);
        // Each new attempt starts with both flags cleared. The reservation interval applies again
        // only if this attempt also runs out of resources, and either warning can then be posted
        // anew.
        _noResourceForReservation = false;
        _terminateDisabledReported = false;
        QUILLET_LOG(GetPolicyLogger(), Verbose,
                    "Go to terminate state for VM %1 due to APD timeout (CheckCapacity:%2)", vmId,
                    BoolText(checkCapacity));
        return terminate;
    }
    if (!_terminateDisabledReported) {
        // The timer keeps running, so later evaluations come here again. The flag limits the log
        // line and event to one until a terminate is created.
        _terminateDisabledReported = true;
        QUILLET_LOG(GetPolicyLogger(), Verbose,
                    "Don't go to terminate state for VM %1 because APD terminate is disabled",
                    vmId);
        Env().PostEvent(vmId, kNotTerminateEvent, "warning",
                                       {TextArg("reason", "terminateNotEnabled")});
    }
    return nullptr;
}

// States are printed as their numeric values, and a start time appears just for components with a
// running timer.
std::string MonitorComponentState::Describe() {
    std::string text = "VmOperationState(MonitorComponent, " + GetVmId() +
                       ", reap=" + BoolText(IsReap()) +
                       ", _configProvider=" + PointerText(_configProvider.GetPtr());
    for (const auto& [type, state] : _componentStates) {
        text += ", compType=" + std::to_string(type) + ", compState=" + std::to_string(state);
        auto timer = _failureTimers.find(type);
        if (timer != _failureTimers.end()) text += ", time=" + std::to_string(timer->second);
    }
    return text + ")";
}

// ---- TerminateState ----

TerminateState::TerminateState(VmOpEnvironment& env, const std::string& vmId,
                               bool checkCapacity, MonitorComponentState* compState)
    : InitialState(env, vmId),
      _compState(compState),
      _progress(checkCapacity ? TerminateProgressType::New
                              : TerminateProgressType::ReadyToTerminate) {}

void TerminateState::Accept(VisitorBase& visitor) {
    if (!VisitAs<TerminateState>(*this, visitor)) InitialState::Accept(visitor);
}
// This and the next three operations are treated as unreachable during a terminate, so callers
// must not route them here. Without these overrides the InitialState versions would run instead.
StateRef TerminateState::Place(const std::string&, PlacementType) { QEL_NOT_REACHED(); }
StateRef TerminateState::Cancel(const std::string&, PlacementType) { QEL_NOT_REACHED(); }
StateRef TerminateState::Monitor(const std::string&, int64_t) { QEL_NOT_REACHED(); }
StateRef TerminateState::MonitorHeartbeat(const std::string&, HeartbeatType, HeartbeatValue, bool,
                                          VmMonitoringConfigProvider*) {
    QEL_NOT_REACHED();
}

// Before the reservation starts, the decision is made afresh from the latest records, which may
// yield a different state. Once done, control goes back the same way. In between, the terminate
// stays current so that its result can still be matched.
StateRef TerminateState::Evaluate(const std::string& vmId) {
    if (_progress == TerminateProgressType::New || _progress == TerminateProgressType::Done)
        return _compState->Evaluate(vmId);
    return this;
}

StateRef TerminateState::MonitorComponent(const std::string& vmId, ComponentType type,
                                          ComponentState state, VmcpConfigProvider* provider) {
    // Reports reach the monitoring state even during a terminate, so it has current records when
    // it takes over. A permanent loss during the reservation also abandons this terminate, and the
    // next evaluation can then start one that needs no capacity.
    _compState->MonitorComponent(vmId, type, state, provider);
    // The storage changed while the reservation was out: the terminate is
    // abandoned.
    if (_progress == TerminateProgressType::Reserving && !_compState->IsApdTimedOut())
        return _compState;
    return this;
}

void TerminateState::ReservationGranted(State* current) {
    // An answer for a terminate that has since been replaced must not change its progress, so the
    // states are compared by identity.
    if (current == this) _progress = TerminateProgressType::ReadyToTerminate;
}

void TerminateState::ReservationFailed(State* current, bool invalidRequest) {
    if (current != this) return;
    _result = false;
    _progress = TerminateProgressType::Done;
    // An invalid request counts as an attempt, which lengthens the back-off and moves towards the
    // maximum. A lack of resources does not count, so such retries can go on at the reservation
    // interval.
    if (invalidRequest) {
        _compState->IncrementTerminateCount();
        QUILLET_LOG(GetPolicyLogger(), Verbose,
                    "Terminate not issued for VM %1 with invalid reservation request. Retrying "
                    "terminate (attempt# %2)",
                    GetVmId(), _compState->GetTerminateCount());
    } else {
        if (!_compState->GetNoResourceForReservation()) {
            Env().PostEvent(GetVmId(), kNotTerminateEvent, "warning",
                                           {TextArg("reason", "notEnoughResources")});
        }
        _compState->SetNoResourceForReservation();
        QUILLET_LOG(GetPolicyLogger(), Verbose,
                    "Terminate not issued for VM %1 with no available resource for "
                    "reservation. Retrying terminate without increasing terminate count",
                    GetVmId());
    }
    // Needed on both paths: with the old start time the delay would already have passed, and the
    // next evaluation would retry at once.
    _compState->RestartFailureTimers();
}

void TerminateState::TerminateCompleted(bool success, State* current,
                                        const std::string& faultTypeName) {
    if (current != this) return;
    // Tested before the count is raised below, so the event marks the first counted attempt,
    // whether it succeeded or failed.
    if (_compState->GetTerminateCount() == 0)
        Env().AddEvent(GetVmId(), "com.tolvex.qvp.HA.VmcpTerminatingVm",
                                      "warning");
    _result = success;
    _progress = TerminateProgressType::Done;
    // A success counts as well. If the storage failure remains, the next terminate therefore waits
    // for the back-off instead of following immediately.
    _compState->IncrementTerminateCount();
    if (!success) {
        // The VM is gone or already off: nothing left to protect.
        if (faultTypeName == "pravl.fault.ManagedObjectNotFound" ||
            faultTypeName == "zund.fault.InvalidPowerState") {
            // Leaves progress at Done, so the next evaluation passes to the monitoring state,
            // finds nothing monitored and finishes. Restarting the timers would serve no purpose,
            // hence the early return.
            _compState->ClearComponentStates();
            QUILLET_LOG(GetPolicyLogger(), Info,
                        "Terminate for VM %1 failed with %2. Stop component monitoring",
                        GetVmId(), faultTypeName);
            return;
        }
        QUILLET_LOG(GetPolicyLogger(), Verbose,
                    "Terminate failed for VM %1. Retrying terminate (attempt# %2)", GetVmId(),
                    _compState->GetTerminateCount());
    }
    _compState->RestartFailureTimers();
}

// Includes the full description of the monitoring state, since the timers that govern a retry are
// kept there.
std::string TerminateState::Describe() {
    return "VmOperationState(Terminate, " + GetVmId() + ", reap=" + BoolText(IsReap()) +
           ", compState=" + _compState->Describe() +
           ", progress=" + std::to_string(static_cast<int32_t>(_progress)) +
           ", result=" + (_result ? "1" : "0") + ")";
}

}  // namespace Brix::Policies::VmOperations
