#pragma once
// The notifications the cluster manager publishes about its stored objects:
// a new cluster configuration with its parsed HA options, a new membership
// and the key-value store it started with. Each is filled before publishing
// and not changed afterwards. And the words that the VM-host compatibility
// list may have changed, and that this host has just left the cluster,
// which carry nothing.

#include <cstdint>
#include <set>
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
class Bus;
}

namespace Brix::Notifications {

// The host entries of the host list now in force.
class ClusterMembershipChange : public Quillet::ObjectImpl {
  public:
    explicit ClusterMembershipChange(Brix::Cluster::HostListRef hosts) : hosts(std::move(hosts)) {}
    const Brix::Cluster::HostListRef hosts;
};

// This host has taken a host list that leaves it out, where the one before
// held it. Published on the thread that took the list, before the election
// reads it, so that a listener still reaches the master this host had.
class LeftClusterChange : public Quillet::ObjectImpl {};

class KvStoreChange : public Quillet::ObjectImpl {
  public:
    explicit KvStoreChange(Quillet::Ref<Brix::KvStore> store);
    ~KvStoreChange() override;
    const Quillet::Ref<Brix::KvStore> store;
};

}  // namespace Brix::Notifications

namespace Brix::Cluster {

// What the master learnt from the power-on list a partitioned slave wrote on
// a heartbeat datastore: whether the slave holds itself isolated, the list's
// version and the VMs (configuration paths) it has powered on.
struct PartitionedHostStateChange {
    std::string hostId;
    bool isolated = false;
    uint64_t version = 0;
    std::set<std::string> vms;
};

// Tells the listeners of the VM-host compatibility list that it may have
// changed: a datastore became reachable.
void PublishCompatListChange(Notifications::Bus& bus);

}  // namespace Brix::Cluster
