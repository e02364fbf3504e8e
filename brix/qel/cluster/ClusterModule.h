#pragma once
// The agent's module rows of this directory: the cluster manager's Init
// (its failure ends the run without a line of its own) and, after the rows
// before it, its Start, which has no result.
//
// Persistence and the inventory are not part of this build: the manager
// starts with an empty host list and no host id, so the transport listens
// and the election loop runs, waiting in Uninitialized for a host list.

#include <vector>

#include "brix/qel/QelMain.h"

namespace Brix::Cluster {

std::vector<QelModuleRow> ClusterModuleRows();

}  // namespace Brix::Cluster
