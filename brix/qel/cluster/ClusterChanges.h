#pragma once
// The notifications the cluster manager publishes about its stored objects:
// a new cluster configuration with its parsed HA options, a new membership
// and the key-value store it started with. Each is filled before publishing
// and not changed afterwards. And the word that the VM-host compatibility
// list may have changed, which carries nothing.

#include <string>

#include "brix/public/ClusterConfigChange.h"
#include "brix/qel/cluster/ClusterHostList.h"
#include "brix/qel/cluster/HovaOptions.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Brix {
class KvStore;
}  // namespace Brix

namespace Brix::Notifications {

// The host entries of the host list now in force.
class ClusterMembershipChange : public Quillet::ObjectImpl {
  public:
    explicit ClusterMembershipChange(Brix::Cluster::HostListRef hosts) : hosts(std::move(hosts)) {}
    const Brix::Cluster::HostListRef hosts;
};

class KvStoreChange : public Quillet::ObjectImpl {
  public:
    explicit KvStoreChange(Quillet::Ref<Brix::KvStore> store);
    ~KvStoreChange() override;
    const Quillet::Ref<Brix::KvStore> store;
};

}  // namespace Brix::Notifications

namespace Brix::Cluster {

// Tells the listeners of the VM-host compatibility list that it may have
// changed: a datastore became reachable.
void PublishCompatListChange();

}  // namespace Brix::Cluster
