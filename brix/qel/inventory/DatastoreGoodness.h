#pragma once
// Follows the datastore changes of this host that reach the inventory's
// listeners and reports how many of its datastores are mounted and
// accessible, the input of the cluster election's host goodness: a host
// with none is not a candidate for master.

#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "brix/public/DsStateChange.h"
#include "brix/qel/events/Notifications.h"

namespace Brix::Inventory {

class LocalDatastoreCounter
    : public Brix::Notifications::NotificationHandler<Brix::Notifications::DsStateChange>,
      public Quillet::ObjectImpl {
  public:
    using Report = std::function<void(uint32_t count)>;
    explicit LocalDatastoreCounter(Report report) : _report(std::move(report)) {}

    // Reports after every notification that adds, removes or changes the
    // accessibility of one of this host's datastores; runs on the
    // inventory's update thread.
    void Handle(
        const Brix::Notifications::Notification<Brix::Notifications::DsStateChange>* notification)
        override;
    // The lumd connection came back: the datastores it reports next are
    // all there is.
    void Clear();

  private:
    std::mutex _lock;
    std::set<std::string> _accessible;  // paths
    Report _report;
};

}  // namespace Brix::Inventory
