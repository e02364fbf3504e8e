/*
 * Keeps for each VM only the operation id withdrawn last, and acts on an entry only when both VM
 * and id match, so a late answer from an earlier action leaves a newer withdrawal in place.
 */
#include "brix/qel/execution/SlaveWithdrawals.h"

#include <vector>

namespace Brix::Execution {

void SlaveWithdrawals::Withdrawn(const std::string& vmId, const std::string& opId) {
    std::lock_guard<std::mutex> hold(_lock);
    _byVm[vmId] = opId;
}

bool SlaveWithdrawals::IsWithdrawn(const std::string& vmId, const std::string& opId) const {
    std::lock_guard<std::mutex> hold(_lock);
    auto entry = _byVm.find(vmId);
    return entry != _byVm.end() && entry->second == opId;
}

void SlaveWithdrawals::Answered(const std::string& vmId, const std::string& opId) {
    std::lock_guard<std::mutex> hold(_lock);
    auto entry = _byVm.find(vmId);
    if (entry != _byVm.end() && entry->second == opId) _byVm.erase(entry);
}

void SlaveWithdrawals::ForgetGone(const Scheduled& scheduled) {
    std::vector<std::pair<std::string, std::string>> entries;
    {
        std::lock_guard<std::mutex> hold(_lock);
        entries.assign(_byVm.begin(), _byVm.end());
    }
    // Works on a copy because Answered takes the lock itself; it compares the id again, so an
    // entry replaced since the copy stays.
    for (const auto& [vmId, opId] : entries)
        if (!scheduled(vmId, opId)) Answered(vmId, opId);
}

size_t SlaveWithdrawals::Size() const {
    std::lock_guard<std::mutex> hold(_lock);
    return _byVm.size();
}

}  // namespace Brix::Execution
