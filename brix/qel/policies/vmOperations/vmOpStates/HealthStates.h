#pragma once
// The VM and application monitoring family. A MonitorHeartbeatState keeps a
// failure timer per Red heartbeat and hands the VM to a ResetState when a
// timer outlives the failure interval or the guest kernel crashed, within a
// budget of maxFailures resets per failure window (-1: the budget never
// comes back while the VM stays monitored). After the reset the health
// state takes the VM back. ResetState also serves the component protection
// family for the reset after an APD cleared. An ImmediateResetState is a
// reset without timers or budget, issued again until it succeeds or is
// cancelled.

#include <deque>
#include <map>
#include <string>

#include "brix/qel/policies/vmOperations/ConfigProviders.h"
#include "brix/qel/policies/vmOperations/vmOpStates/State.h"

namespace Brix::Policies::VmOperations {

class MonitorHealthState : public InitialState {
  public:
    using InitialState::InitialState;

    void Accept(VisitorBase& visitor) override;
    StateRef Place(const std::string&, PlacementType) override;
    StateRef Cancel(const std::string&, PlacementType) override;
    StateRef Monitor(const std::string&, int64_t) override;
    StateRef Evaluate(const std::string&) override;
    StateRef MonitorHeartbeat(const std::string&, HeartbeatType, HeartbeatValue, bool,
                              VmMonitoringConfigProvider*) override;
    StateRef MonitorComponent(const std::string&, ComponentType, ComponentState,
                              VmcpConfigProvider*) override;
    std::string Describe() override;

    virtual uint32_t GetResetCount() = 0;
    virtual void IncrementResetCount();
    virtual void ClearResetCount();
    virtual void RestartFailureTimers() = 0;
    virtual void IncrementTerminateCount();
    virtual void ClearComponentStates();
};

class MonitorHeartbeatState : public MonitorHealthState {
  public:
    using MonitorHealthState::MonitorHealthState;

    void Accept(VisitorBase& visitor) override;
    StateRef Evaluate(const std::string& vmId) override;
    StateRef MonitorHeartbeat(const std::string& vmId, HeartbeatType type, HeartbeatValue value,
                              bool guestKernelCrashed,
                              VmMonitoringConfigProvider* provider) override;
    std::string Describe() override;

    uint32_t GetResetCount() override { return static_cast<uint32_t>(_resetTimes.size()); }
    void IncrementResetCount() override;
    void RestartFailureTimers() override;

    bool HasFailureTimers() const { return !_failureTimers.empty(); }
    bool CanStillReset();

  private:
    using Settings = VmMonitoringConfigProvider::VmMonitoringSettings;
    bool ReadSettings(Settings& out);
    StateRef CheckTimers(const std::string& vmId, const Settings& settings);

    std::deque<int64_t> _resetTimes;  // oldest first
    std::map<HeartbeatType, int64_t> _failureTimers;
    std::map<HeartbeatType, HeartbeatValue> _heartbeats;
    bool _guestKernelCrashed = false;
    Quillet::Ref<VmMonitoringConfigProvider> _configProvider;
};

class ResetState : public InitialState {
  public:
    enum class ResetProgressType : int32_t {
        New = 0,
        CheckingIoStats = 1,
        ResetNeeded = 2,
        Resetting = 3,
        ResetDone = 4,  // waiting for a heartbeat that is not Red
        Finished = 5,
    };

    ResetState(VmOpEnvironment& env, const std::string& vmId, VmHealth::FailureType reason,
               MonitorHealthState* healthState);

    void Accept(VisitorBase& visitor) override;
    StateRef Evaluate(const std::string& vmId) override;
    StateRef MonitorHeartbeat(const std::string& vmId, HeartbeatType type, HeartbeatValue value,
                              bool guestKernelCrashed,
                              VmMonitoringConfigProvider* provider) override;
    StateRef MonitorComponent(const std::string& vmId, ComponentType type, ComponentState state,
                              VmcpConfigProvider* provider) override;
    std::string Describe() override;

    void BeginIoStatsCheck() { _progress = ResetProgressType::CheckingIoStats; }
    void SetResetNeeded() { _progress = ResetProgressType::ResetNeeded; }
    void BeginReset() { _progress = ResetProgressType::Resetting; }
    // faultTypeName: the registered type name of a failed reset's fault, or
    // empty.
    void ResetCompleted(bool success, const std::string& faultTypeName);

    VmHealth::FailureType GetReason() const { return _reason; }
    ResetProgressType GetProgress() const { return _progress; }
    bool GetResult() const { return _result; }
    MonitorHealthState* GetHealthState() const { return _healthState.GetPtr(); }

  private:
    Quillet::Ref<MonitorHealthState> _healthState;
    VmHealth::FailureType _reason;
    ResetProgressType _progress = ResetProgressType::New;
    bool _result = false;
};

class ImmediateResetState : public InitialState {
  public:
    enum class ImmediateResetProgressType : int32_t { New = 0, Resetting = 1, Done = 2 };

    using InitialState::InitialState;

    void Accept(VisitorBase& visitor) override;
    StateRef Place(const std::string&, PlacementType) override;
    StateRef Cancel(const std::string& vmId, PlacementType type) override;
    StateRef Monitor(const std::string&, int64_t) override;
    StateRef Evaluate(const std::string& vmId) override;
    StateRef MonitorHeartbeat(const std::string&, HeartbeatType, HeartbeatValue, bool,
                              VmMonitoringConfigProvider*) override;
    std::string Describe() override;

    void MarkIssued() { _progress = ImmediateResetProgressType::Resetting; }
    // Done on success; New on failure, so the next pass issues it again.
    void ResetCompleted(bool success);

    ImmediateResetProgressType GetProgress() const { return _progress; }

  private:
    ImmediateResetProgressType _progress = ImmediateResetProgressType::New;
    bool _result = false;
};

}  // namespace Brix::Policies::VmOperations
