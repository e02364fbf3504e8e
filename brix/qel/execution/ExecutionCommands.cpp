/*
 * Turns a failover or start-secondary command into the actions that carry it out, made by the
 * factories in _source. Each command keeps what it made and hands out the same references on later
 * calls, so asking again makes no second action.
 */
#include <exception>

#include "brix/qel/execution/ExecutionMessages.h"
#include "quillet/system/Logger.h"

namespace Brix::Execution {

namespace Level = Quillet::Service::Level;

std::vector<std::string> VmFailoverCommand::GetVmIds() const {
    std::vector<std::string> out;
    for (const Vm& vm : _vms) out.push_back(vm.vmId);
    return out;
}

void VmFailoverCommand::GetActions(std::vector<Quillet::Ref<CommandAction>>& out) {
    if (!_created) {
        _created = true;
        double cpu = 0.0, mem = 0.0;
        bool sharesKnown = true;
        try {
            // An unset sharePerRsc leaves both rates at 0 and still counts as known; only a throw
            // faults the actions.
            if (_source.sharePerRsc) _source.sharePerRsc(cpu, mem);
        } catch (const std::exception& e) {
            QUILLET_LOG(ExecutionLogger(), Level::Error,
                        "Cannot get sharePerRsc [%1], will abort all actions", e.what());
            cpu = mem = 0.0;
            sharesKnown = false;
        }
        for (size_t i = 0; i < _vms.size(); ++i) {
            const std::string opId = GetCommandId() + "-" + std::to_string(i);
            Quillet::Ref<CommandAction> action = _source.failover(
                _vms[i].vmId, opId, _pmemSwitch && _vms[i].pmemFailover, cpu, mem);
            // Every VM is still reported, each with its own abort.
            if (!sharesKnown) action->SetFault(kSharesUnavailable);
            _actions.push_back(action);
        }
    }
    // Replaces whatever out held, while the start-secondary command appends to it.
    out = _actions;
}

void VmStartSecondaryCommand::GetActions(std::vector<Quillet::Ref<CommandAction>>& out) {
    if (!_action) {
        // A refused port leaves _action null and out untouched, so a later call checks and warns
        // again.
        if (_port < 1) {
            QUILLET_LOG(ExecutionLogger(), Level::Warning,
                        "Invalid port %1 in deserialized message, ignoring action", _port);
            return;
        }
        _action = _source.startSecondary(_primaryVmId, GetCommandId(), _secondaryHostId, _port);
    }
    out.push_back(_action);
}

}  // namespace Brix::Execution
