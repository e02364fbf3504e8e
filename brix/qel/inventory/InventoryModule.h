#pragma once
// The agent's module rows of the inventory and the cluster manager, in their
// start order: the inventory's Init ("inventory", silent), the cluster
// manager's Init, the inventory's Start ("host connection": a failure logs
// "[QelModulesStart] Failed to connect to host" and is reported), the
// cluster manager's run.

#include <vector>

#include "brix/qel/QelMain.h"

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

std::vector<QelModuleRow> AgentModuleRows();

}  // namespace Brix::Inventory
