/*
 * Drives the per-VM state objects: an entry point wraps one state call in a lambda, RunOnVm picks
 * the live entry or a fresh state to run it on, and Run swaps the entry for whatever the call
 * returns. The outcome is decided by object identity, so a state that changes its own fields and
 * returns itself reports Unchanged. The whole-table passes go straight to Run with each stored
 * entry. A refused transition leaves the stored state as it was.
 */
#include "brix/qel/policies/vmOperations/VmOpTable.h"


#include "brix/qel/policies/PolicyLoggers.h"
#include "brix/qel/policies/vmOperations/vmOpStates/HealthStates.h"
#include "quillet/system/Logger.h"

namespace Brix::Policies::VmOperations {

using Quillet::Service::Level::Error;
using Quillet::Service::Level::Verbose;

namespace {

class PrintingVisitor final : public Visitor<State> {
  public:
    PrintingVisitor(Quillet::Writer& writer, int indentation)
        : _writer(writer), _indentation(indentation) {}
    void Visit(State& state) override {
        WriteDumpLine(_writer, _indentation, "State", state.Describe());
    }

  private:
    Quillet::Writer& _writer;
    int _indentation;
};

}  // namespace

StateRef* VmOpTable::LiveEntry(const std::string& vmId) {
    auto found = _table.find(vmId);
    if (found == _table.end()) return nullptr;
    // A state marked for removal counts as absent here. Dropping it at once, without waiting for
    // Reap, lets RunOnVm insert a new one under the same key.
    if (found->second->IsReap()) {
        _table.erase(found);
        return nullptr;
    }
    // The pointer survives a rehash, because unordered_map keeps its elements in place, but not an
    // erase of this entry.
    return &found->second;
}

TransitionOutcome VmOpTable::Run(StateRef& entry, const Operation& operation) {
    // The second reference keeps the old state alive while its own method runs and through the
    // identity check below.
    StateRef current = entry;
    StateRef next;
    try {
        next = operation(*current);
    } catch (const State::BadStateTransitionEx& e) {
        QUILLET_LOG(GetPolicyLogger(), Error, "State transition error: %1", e.what());
        // The assignment to entry is not reached, so the VM keeps the state that refused.
        return TransitionOutcome::Failed;
    }
    if (next == current) return TransitionOutcome::Unchanged;
    entry = next;
    return TransitionOutcome::Transitioned;
}

TransitionOutcome VmOpTable::RunOnVm(const std::string& vmId, const Operation& operation,
                                     StateRef fresh) {
    if (StateRef* entry = LiveEntry(vmId)) return Run(*entry, operation);
    if (!fresh) fresh = new InitialState(_env, vmId);
    StateRef next;
    try {
        next = operation(*fresh);
    } catch (const State::BadStateTransitionEx& e) {
        QUILLET_LOG(GetPolicyLogger(), Error, "State transition error: %1", e.what());
        return TransitionOutcome::Failed;
    }
    // The outcome is Entered even when the operation returned fresh itself, since the VM had no
    // live entry before.
    _table[vmId] = next;
    return TransitionOutcome::Entered;
}

TransitionOutcome VmOpTable::Place(const std::string& vmId, PlacementType type) {
    return RunOnVm(vmId, [&](State& s) { return s.Place(vmId, type); });
}

TransitionOutcome VmOpTable::Cancel(const std::string& vmId, PlacementType type) {
    return RunOnVm(vmId, [&](State& s) { return s.Cancel(vmId, type); });
}

TransitionOutcome VmOpTable::Monitor(const std::string& vmId, int64_t seconds) {
    return RunOnVm(vmId, [&](State& s) { return s.Monitor(vmId, seconds); });
}

TransitionOutcome VmOpTable::MonitorHeartbeat(const std::string& vmId, HeartbeatType type,
                                              HeartbeatValue value, bool guestKernelCrashed) {
    // Null until a provider has been set; the state operation receives the raw pointer, and the
    // table's own reference stays in place during the call.
    VmMonitoringConfigProvider* provider = _vmMonitoringConfigProvider.GetPtr();
    return RunOnVm(vmId, [&](State& s) {
        return s.MonitorHeartbeat(vmId, type, value, guestKernelCrashed, provider);
    });
}

TransitionOutcome VmOpTable::MonitorComponent(const std::string& vmId, ComponentType type,
                                              ComponentState state) {
    // Find also returns a state marked for removal, so the state logged here may be one that
    // RunOnVm drops a moment later.
    if (State* current = Find(vmId)) {
        QUILLET_LOG(GetPolicyLogger(), Verbose, "VM %1 has state: %2", vmId,
                    current->Describe());
    }
    VmcpConfigProvider* provider = _vmcpConfigProvider.GetPtr();
    return RunOnVm(vmId,
                   [&](State& s) { return s.MonitorComponent(vmId, type, state, provider); });
}

TransitionOutcome VmOpTable::ImmediateReset(const std::string& vmId) {
    StateRef fresh = new ImmediateResetState(_env, vmId);
    auto evaluate = [&](State& s) { return s.Evaluate(vmId); };
    StateRef* entry = LiveEntry(vmId);
    // Without a live entry RunOnVm evaluates fresh and stores the result as Entered. With one, the
    // old state is not consulted: fresh is evaluated directly and its result takes the entry over.
    if (!entry) return RunOnVm(vmId, evaluate, fresh);
    StateRef next = fresh->Evaluate(vmId);
    *entry = next;
    return TransitionOutcome::Transitioned;
}

TransitionOutcome VmOpTable::CancelImmediateReset(const std::string& vmId) {
    StateRef* entry = LiveEntry(vmId);
    // A live state of another kind is refused and left alone. A VM without a live entry passes
    // this check; Cancel then runs on a new ImmediateResetState and its answer is stored as
    // Entered.
    if (entry && !dynamic_cast<ImmediateResetState*>(entry->GetPtr())) {
        QUILLET_LOG(GetPolicyLogger(), Verbose, "No immediate reset state to cancel");
        return TransitionOutcome::Failed;
    }
    return RunOnVm(vmId, [&](State& s) { return s.Cancel(vmId, VmFailover); },
                   new ImmediateResetState(_env, vmId));
}

void VmOpTable::EvaluateTable() {
    // Each entry's own key goes with its operation.
    for (auto& [vmId, entry] : _table) {
        const std::string& id = vmId;
        // Run replaces the mapped value and neither inserts nor erases, so the iteration stays
        // valid.
        Run(entry, [&id](State& s) { return s.Evaluate(id); });
    }
}

void VmOpTable::MonitorHeartbeat(HeartbeatType type, HeartbeatValue value,
                                 bool guestKernelCrashed, std::vector<uint32_t>& counts) {
    // Run has no Entered result, so counts[0] stays 0 in this pass. Three entries of which one is
    // replaced, one is kept and one refuses give 0, 1, 1, 1.
    counts.assign(4, 0);
    VmMonitoringConfigProvider* provider = _vmMonitoringConfigProvider.GetPtr();
    for (auto& [vmId, entry] : _table) {
        const std::string& id = vmId;
        TransitionOutcome outcome = Run(entry, [&](State& s) {
            return s.MonitorHeartbeat(id, type, value, guestKernelCrashed, provider);
        });
        ++counts[static_cast<size_t>(outcome)];
    }
}

void VmOpTable::MonitorComponent(ComponentType type, ComponentState state,
                                 std::vector<uint32_t>& counts) {
    counts.assign(4, 0);
    VmcpConfigProvider* provider = _vmcpConfigProvider.GetPtr();
    for (auto& [vmId, entry] : _table) {
        const std::string& id = vmId;
        TransitionOutcome outcome =
            Run(entry, [&](State& s) { return s.MonitorComponent(id, type, state, provider); });
        // The enum values 0 to 3 double as indexes, so another TransitionOutcome value needs a
        // longer vector here and in the heartbeat pass.
        ++counts[static_cast<size_t>(outcome)];
    }
}

void VmOpTable::Reap() {
    std::erase_if(_table, [](const auto& entry) { return entry.second->IsReap(); });
}

void VmOpTable::Visit(VisitorBase& visitor) {
    for (auto& entry : _table) entry.second->Accept(visitor);
}

// The result is a borrowed pointer, good until the entry is next replaced or erased.
State* VmOpTable::Find(const std::string& vmId) const {
    auto found = _table.find(vmId);
    return found == _table.end() ? nullptr : found->second.GetPtr();
}

void VmOpTable::Dump(Quillet::Writer& writer, int indentation) {
    WriteDumpLine(writer, indentation, "VmOpTable", "(object)");
    WriteDumpLine(writer, indentation + 4, "_vmMonitoringConfigProvider",
              PointerText(_vmMonitoringConfigProvider.GetPtr(), true));
    WriteDumpLine(writer, indentation + 4, "_vmcpConfigProvider",
              PointerText(_vmcpConfigProvider.GetPtr(), true));
    WriteDumpLine(writer, indentation + 4, "_table", "(hash table)");
    PrintingVisitor printer(writer, indentation + 8);
    Visit(printer);
}

}  // namespace Brix::Policies::VmOperations
