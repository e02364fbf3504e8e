/*
 * Supplies the defaults an execution action inherits, no retry and the plain fault setters, and
 * wraps an action in a long-running operation.
 */
#include "brix/qel/execution/CommandAction.h"

namespace Brix::Execution {

CommandAction::CommandAction(int32_t placementType, const std::string& vmId,
                             const std::string& opId)
    : _vmId(vmId), _opId(opId), _vmPath(vmId), _placementType(placementType) {}

bool CommandAction::ShouldRetry(const RetryPolicy*, uint32_t&) { return false; }

void CommandAction::SetFault(uint32_t reason) { SetFaultType(kInvalidStateFault, reason); }

void CommandAction::ClearFault() { SetFaultType({}, kNotAborted); }

// The base is built before _action, so the op id is read before the reference is moved out.
CommandActionLRO::CommandActionLRO(Quillet::Ref<CommandAction> action)
    : KvxLRO(KvxLRO::LongRunning, {"internal", "kvx"}, "CommandActionLRO", action->GetOpId(),
             false, KvxLRO::kNoTask, ""),
      _action(std::move(action)) {}

void CommandActionLRO::Run() { _action->Execute(); }

}  // namespace Brix::Execution
