#pragma once
// The VM component protection family. A MonitorComponentState keeps a
// failure timer for the VM's storage and decides at each evaluation whether
// to terminate the VM (so that the master restarts it elsewhere), to reset
// it after an APD cleared, or to leave it alone. Repeated terminates back
// off exponentially (terminateRetryIntervalSec x 2^(count-1)); terminates and
// resets each have a maximum, announced by an event when reached. A
// TerminateState carries one terminate through an optional capacity
// reservation; the results of its reservation and terminate arrive later
// and count only while it is still the VM's current state.

#include <map>
#include <string>

#include "brix/qel/policies/vmOperations/vmOpStates/HealthStates.h"

namespace Brix::Policies::VmOperations {

class MonitorComponentState : public MonitorHealthState {
  public:
    using MonitorHealthState::MonitorHealthState;

    void Accept(VisitorBase& visitor) override;
    StateRef Evaluate(const std::string& vmId) override;
    StateRef MonitorComponent(const std::string& vmId, ComponentType type, ComponentState state,
                              VmcpConfigProvider* provider) override;
    std::string Describe() override;

    uint32_t GetResetCount() override { return _resetRetryCount; }
    void IncrementResetCount() override { ++_resetRetryCount; }
    void ClearResetCount() override { _resetRetryCount = 0; }
    void RestartFailureTimers() override;
    void IncrementTerminateCount() override { ++_terminateCount; }
    void ClearComponentStates() override;

    bool HasFailureTimers() const { return !_failureTimers.empty(); }
    bool IsApdTimedOut() const;
    bool IsApdRestartAggressive(const std::string& vmId);

    ComponentState GetStorageState() const;
    uint32_t GetTerminateCount() const { return _terminateCount; }
    bool GetNoResourceForReservation() const { return _noResourceForReservation; }
    void SetNoResourceForReservation() { _noResourceForReservation = true; }
    VmcpConfigProvider* GetConfigProvider() const { return _configProvider.GetPtr(); }

  private:
    StateRef CheckFailure(const std::string& vmId);
    // Seconds to wait after the storage failure began before the next
    // terminate; 32-bit, as configured.
    uint32_t TerminateBackOff() const;
    bool StorageTimerPassed(uint32_t delaySec) const;

    std::map<ComponentType, int64_t> _failureTimers;
    std::map<ComponentType, ComponentState> _componentStates;
    Quillet::Ref<VmcpConfigProvider> _configProvider;
    uint32_t _terminateCount = 0;
    uint32_t _resetRetryCount = 0;
    bool _noResourceForReservation = false;
    bool _terminateDisabledReported = false;
};

class TerminateState : public InitialState {
  public:
    enum class TerminateProgressType : int32_t {
        New = 0,  // a capacity reservation must be obtained first
        Reserving = 1,
        ReadyToTerminate = 2,
        Terminating = 3,
        Done = 4,
    };

    TerminateState(VmOpEnvironment& env, const std::string& vmId, bool checkCapacity,
                   MonitorComponentState* compState);

    void Accept(VisitorBase& visitor) override;
    StateRef Place(const std::string&, PlacementType) override;
    StateRef Cancel(const std::string&, PlacementType) override;
    StateRef Monitor(const std::string&, int64_t) override;
    StateRef Evaluate(const std::string& vmId) override;
    StateRef MonitorHeartbeat(const std::string&, HeartbeatType, HeartbeatValue, bool,
                              VmMonitoringConfigProvider*) override;
    StateRef MonitorComponent(const std::string& vmId, ComponentType type, ComponentState state,
                              VmcpConfigProvider* provider) override;
    std::string Describe() override;

    void BeginReservation() { _progress = TerminateProgressType::Reserving; }
    void BeginTerminate() { _progress = TerminateProgressType::Terminating; }
    // current: the VM's state in the table when the answer arrived.
    void ReservationGranted(State* current);
    void ReservationFailed(State* current, bool invalidRequest);
    // faultTypeName: the registered type name of a failed terminate's fault,
    // or empty.
    void TerminateCompleted(bool success, State* current, const std::string& faultTypeName);

    TerminateProgressType GetProgress() const { return _progress; }
    bool GetResult() const { return _result; }
    MonitorComponentState* GetCompState() const { return _compState.GetPtr(); }

  private:
    Quillet::Ref<MonitorComponentState> _compState;
    TerminateProgressType _progress;
    bool _result = false;
};

}  // namespace Brix::Policies::VmOperations
