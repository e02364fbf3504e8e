#pragma once
// The agent's module row "placement", started before the execution row.

#include <vector>

#include "brix/qel/common/AgentContext.h"
#include "brix/qel/common/PlacementForService.h"
#include "brix/qel/common/QelModuleRow.h"

namespace Brix::Placement {

// The module's clocks are the agent context's (null: the process's); it
// installs itself in placement, the agent's links to it (null: none).
std::vector<QelModuleRow> PlacementModuleRows(
    Quillet::Ref<Brix::AgentContext> context = nullptr,
    Quillet::Ref<Brix::PlacementLinks> placement = nullptr);

}  // namespace Brix::Placement
