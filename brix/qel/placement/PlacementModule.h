#pragma once
// The agent's module row "placement", started before the execution row.

#include <vector>

#include "brix/qel/common/QelModuleRow.h"

namespace Brix::Placement {

std::vector<QelModuleRow> PlacementModuleRows();

}  // namespace Brix::Placement
