#pragma once
// Slave: the failovers its master withdrew (type 14), each named by its VM
// and the operation id of the action that answers for it here, so that the
// action powers nothing on. It does no I/O and calls nothing out while its
// lock is held; one lock guards it all.

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace Brix::Execution {

class SlaveWithdrawals {
public:
    // Whether an action is still scheduled here, and so unanswered.
    using Scheduled = std::function<bool(const std::string& vmId, const std::string& opId)>;

    // The master withdrew the VM whose action is opId; a later withdrawal of
    // the VM names its later action.
    void Withdrawn(const std::string& vmId, const std::string& opId);
    bool IsWithdrawn(const std::string& vmId, const std::string& opId) const;
    // The action ended: its answer goes to the master, the entry goes here.
    void Answered(const std::string& vmId, const std::string& opId);
    // Forgets the entries whose action is not scheduled (one dropped before
    // it started never answers); scheduled is asked without the lock.
    void ForgetGone(const Scheduled& scheduled);
    size_t Size() const;

private:
    mutable std::mutex _lock;
    // VM id -> the withdrawn action's operation id. Invariant: a withdrawn
    // action is an unanswered one; an entry goes as its action answers or
    // is found gone, so none outlives it.
    std::unordered_map<std::string, std::string> _byVm;
};

}  // namespace Brix::Execution
