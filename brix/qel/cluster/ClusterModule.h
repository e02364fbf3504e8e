#pragma once
// The agent's module rows of this directory: the cluster manager's Init
// (its failure ends the run without a line of its own) and, after the host
// connection, its Start, which has no result and begins the election.
//
// Init reads the stored cluster objects first, so the election starts with
// the stored host list and host id; without them it waits in Uninitialized
// for a host list. The rows hold the manager of an agent that is not the
// process's (ClusterManager::Init): they live as long as that agent.

#include <vector>

#include "brix/qel/common/AgentContext.h"
#include "brix/qel/common/PlacementForService.h"
#include "brix/qel/common/QelModuleRow.h"

namespace Brix::Cluster {

// The manager takes the agent's context (std::invalid_argument without one)
// and its links to the placement module (null: none).
std::vector<QelModuleRow> ClusterModuleRows(
    Quillet::Ref<Brix::AgentContext> context,
    Quillet::Ref<Brix::PlacementLinks> placement = nullptr);

}  // namespace Brix::Cluster
