#pragma once
// One consistent picture of the cluster as this host sees it: its cluster
// state, the master, and on a master the state of every listed slave. Built
// under the manager's "clusterLock" and published on its membership queue,
// so listeners receive snapshots in the order they were taken.

#include <map>
#include <string>

#include "brix/qel/events/Notifications.h"
#include "brix/qel/cluster/ClusterManager.h"
#include "quillet/system/Object.h"

namespace Brix::Notifications {

struct CompleteClusterState {
    virtual ~CompleteClusterState() = default;
    std::map<std::string, Brix::Cluster::SlaveState> slaveStates;
    Brix::Cluster::ClusterState clusterState = Brix::Cluster::ClusterState::Startup;
    std::string masterId;
    bool hasLiveSlave = false;
};

class CompleteClusterStateChange : public Quillet::ObjectImpl {
  public:
    explicit CompleteClusterStateChange(CompleteClusterState state)
        : state(std::move(state)) {}
    const CompleteClusterState state;
};

}  // namespace Brix::Notifications
