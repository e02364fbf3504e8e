#pragma once
// The agent's module rows of this directory: the cluster manager's Init
// (its failure ends the run without a line of its own) and, after the rows
// before it, its Start, which has no result.
//
// Init reads the stored cluster objects first, so the election starts with
// the stored host list and host id; without them it waits in Uninitialized
// for a host list.

#include <vector>

#include "brix/qel/QelMain.h"

namespace Brix::Cluster {

std::vector<QelModuleRow> ClusterModuleRows();

}  // namespace Brix::Cluster
