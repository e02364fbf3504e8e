#include "brix/qel/inventory/DatastoreGoodness.h"

namespace Brix::Inventory {

using Brix::Notifications::DsStateChange;

void LocalDatastoreCounter::Handle(
    const Brix::Notifications::Notification<DsStateChange>* notification) {
    bool report = false;
    uint32_t count = 0;
    {
        std::lock_guard<std::mutex> hold(_lock);
        // A full list names every datastore this host still has.
        const size_t before = _accessible.size();
        if (notification->fullList) _accessible.clear();
        report = before != 0 && notification->fullList;
        for (const Quillet::Ref<DsStateChange>& change : notification->changes) {
            if (!change || !change->hostId.empty()) continue;  // another host's
            switch (change->changeType) {
                case DsStateChange::RemovedFromCluster:
                case DsStateChange::Removed:
                case DsStateChange::Disabled:
                    _accessible.erase(change->path);
                    report = true;
                    continue;
                case DsStateChange::Added:
                    report = true;
                    break;
                default:
                    break;
            }
            if (!change->accessible.IsSet()) continue;
            const bool before = _accessible.count(change->path) != 0;
            if (change->accessible.GetValue())
                _accessible.insert(change->path);
            else
                _accessible.erase(change->path);
            report = report || before != change->accessible.GetValue();
        }
        count = static_cast<uint32_t>(_accessible.size());
    }
    if (report && _report) _report(count);
}

void LocalDatastoreCounter::Clear() {
    std::lock_guard<std::mutex> hold(_lock);
    _accessible.clear();
}

}  // namespace Brix::Inventory
