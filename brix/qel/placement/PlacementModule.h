#pragma once
// The agent's module row "placement", started before the execution row.

#include <vector>

#include "brix/qel/common/AgentContext.h"
#include "brix/qel/common/QelModuleRow.h"

namespace Brix::Placement {

// The module's clocks are the agent context's (null: the process's).
std::vector<QelModuleRow> PlacementModuleRows(Quillet::Ref<Brix::AgentContext> context = nullptr);

}  // namespace Brix::Placement
