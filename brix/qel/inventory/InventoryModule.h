#pragma once
// The agent's module rows of the inventory and the cluster manager, in their
// start order: the inventory's Init ("inventory", silent), the cluster
// manager's Init, the inventory's Start ("host connection": a failure logs
// "[QelModulesStart] Failed to connect to host" and is reported), the
// cluster manager's run. The table puts the other modules' Init rows
// between the two Inits and the host connection.

#include <functional>
#include <vector>

#include "brix/qel/common/AgentContext.h"
#include "brix/qel/common/PlacementForService.h"
#include "brix/qel/common/QelModuleRow.h"
#include "brix/qel/inventory/QuickDictionary.h"

namespace Brix::Cluster {
class ClusterManagerImpl;
}

namespace Brix::Inventory {

class InventoryManagerImpl;

// What the cluster manager takes from the inventory before it runs: the
// lumd connection's state (each HostAgentCnxChange) for the election, and
// the host firewall for the election's ports.
void JoinClusterToInventory(Brix::Cluster::ClusterManagerImpl& cluster,
                            InventoryManagerImpl& inventory);
// The protection results of the master's datastores (lock states, the VMs
// of a locked list, protected and unprotected VMs) become VM and datastore
// changes; the inventory gives the VMs' protection attributes back.
void JoinProtection(Brix::Cluster::ClusterManagerImpl& cluster, InventoryManagerImpl& inventory);

// Accepted VM metadata becomes a change of the inventory's compatibility
// matrix (complete when the metadata is), read with the whole dictionary.
using CompatMatrixSink = std::function<void(const VmMetadataUtils::CompatMatrixChange&,
                                            VmMetadataUtils::QuickDictionary*, bool complete)>;
void FollowVmMetadata(Brix::Cluster::ClusterManagerImpl& cluster, CompatMatrixSink sink);

// The cluster manager's role reports go to the inventory's update queue and
// the inventory's events to the agent's event manager; with the joins above.
// Nothing unless peers hold both the cluster manager and the inventory.
void FollowClusterState(Brix::AgentPeers& peers);

// The modules take the agent's context (std::invalid_argument without one);
// the cluster manager also the agent's links to its placement module (null:
// none).
std::vector<QelModuleRow> AgentModuleRows(
    Quillet::Ref<Brix::AgentContext> context,
    Quillet::Ref<Brix::PlacementLinks> placement = nullptr);

}  // namespace Brix::Inventory
