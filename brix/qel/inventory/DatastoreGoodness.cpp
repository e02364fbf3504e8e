/*
 * Keeps the paths of this host's accessible datastores in one locked set, brings it up to date
 * from each notification and passes its size to the report callback when something relevant
 * happened.
 */
#include "brix/qel/inventory/DatastoreGoodness.h"

#include "brix/qel/cluster/ClusterLoggers.h"
#include "quillet/system/Logger.h"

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
        // A full list over a set that was not empty reports even if it names nothing: with three
        // paths known and no changes the count goes out as 0.
        report = before != 0 && notification->fullList;
        for (const Quillet::Ref<DsStateChange>& change : notification->changes) {
            if (!change || !change->hostId.empty()) continue;  // another host's
            bool added = false;
            switch (change->changeType) {
                case DsStateChange::RemovedFromCluster:
                case DsStateChange::Removed:
                case DsStateChange::Disabled:
                    _accessible.erase(change->path);
                    report = true;
                    continue;
                case DsStateChange::Added:
                    // A new datastore is reported even when its accessibility is unset or already
                    // known.
                    report = true;
                    added = true;
                    break;
                default:
                    break;
            }
            // A record without this field says nothing on accessibility, so the path keeps its
            // state.
            if (!change->accessible.IsSet()) continue;
            const bool before = _accessible.count(change->path) != 0;
            if (change->accessible.GetValue())
                _accessible.insert(change->path);
            else
                _accessible.erase(change->path);
            if (before != change->accessible.GetValue()) {
                report = true;
            } else if (!added) {
                QUILLET_LOG(Brix::Cluster::Log(), Quillet::Service::Level::Verbose,
                            "Local accessibility of DS %1 has not changed. Hence, not updating "
                            "host goodness. Count of locally accessible datastores = %2.",
                            change->path, _accessible.size());
            }
        }
        count = static_cast<uint32_t>(_accessible.size());
    }
    // Called after the lock is released, so the callback may call Clear without locking itself
    // out. The count was taken under the lock and belongs to this notification.
    if (report && _report) _report(count);
}

void LocalDatastoreCounter::Clear() {
    std::lock_guard<std::mutex> hold(_lock);
    _accessible.clear();
}

}  // namespace Brix::Inventory
