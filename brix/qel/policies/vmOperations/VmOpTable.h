#pragma once
// The current operation state of every VM that one VM operations manager
// acts on, keyed by the VM's configuration-file path, and the only way a
// state changes: each entry point runs one state operation and stores what
// it returns. A per-VM entry point that finds a state marked for removal
// starts the VM afresh; the evaluation pass and the all-entries operations
// run on every entry, marked or not, and Reap removes the marked ones.
// No lock: the owning manager's lock covers every call and every visit.

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "brix/qel/policies/vmOperations/ConfigProviders.h"
#include "brix/qel/policies/vmOperations/vmOpStates/State.h"
#include "quillet/system/Writer.h"

namespace Brix::Policies::VmOperations {

enum class TransitionOutcome : int32_t {
    Entered = 0,       // the entry had no state; it now holds the returned one
    Transitioned = 1,  // replaced by a different object
    Unchanged = 2,     // the operation returned the entry's own state
    Failed = 3,        // BadStateTransitionEx, or no immediate reset to cancel
};

class VmOpTable : public Quillet::ObjectImpl {
  public:
    // env: handed to the states the table starts; it outlives them.
    explicit VmOpTable(VmOpEnvironment& env) : _env(env) {}

    TransitionOutcome Place(const std::string& vmId, PlacementType type);
    TransitionOutcome Cancel(const std::string& vmId, PlacementType type);
    TransitionOutcome Monitor(const std::string& vmId, int64_t seconds);
    TransitionOutcome MonitorHeartbeat(const std::string& vmId, HeartbeatType type,
                                       HeartbeatValue value, bool guestKernelCrashed);
    TransitionOutcome MonitorComponent(const std::string& vmId, ComponentType type,
                                       ComponentState state);
    // Drops whatever the VM held for a fresh immediate reset.
    TransitionOutcome ImmediateReset(const std::string& vmId);
    TransitionOutcome CancelImmediateReset(const std::string& vmId);

    void EvaluateTable();
    // counts: four counters, indexed by TransitionOutcome.
    void MonitorHeartbeat(HeartbeatType type, HeartbeatValue value, bool guestKernelCrashed,
                          std::vector<uint32_t>& counts);
    void MonitorComponent(ComponentType type, ComponentState state,
                          std::vector<uint32_t>& counts);
    void Reap();
    void Dump(Quillet::Writer& writer, int indentation);

    // Runs visitor over every entry's state.
    void Visit(VisitorBase& visitor);
    // The VM's current state, or null.
    State* Find(const std::string& vmId) const;
    size_t Size() const { return _table.size(); }

    void SetVmMonitoringConfigProvider(VmMonitoringConfigProvider* provider) {
        _vmMonitoringConfigProvider = provider;
    }
    void SetVmcpConfigProvider(VmcpConfigProvider* provider) { _vmcpConfigProvider = provider; }

  private:
    using Operation = std::function<StateRef(State&)>;
    // The VM's live entry, or null; an entry marked for removal is dropped
    // first, so a finished VM starts afresh.
    StateRef* LiveEntry(const std::string& vmId);
    // Runs operation on the VM's state, or on fresh (a new InitialState when
    // null) for a VM without one. A new VM's entry is inserted only once
    // its first operation returned, so no entry is ever left without a
    // state.
    TransitionOutcome RunOnVm(const std::string& vmId, const Operation& operation,
                              StateRef fresh = nullptr);
    TransitionOutcome Run(StateRef& entry, const Operation& operation);

    VmOpEnvironment& _env;
    std::unordered_map<std::string, StateRef> _table;
    Quillet::Ref<VmMonitoringConfigProvider> _vmMonitoringConfigProvider;
    Quillet::Ref<VmcpConfigProvider> _vmcpConfigProvider;
};

}  // namespace Brix::Policies::VmOperations
