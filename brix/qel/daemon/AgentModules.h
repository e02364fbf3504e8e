#pragma once
// The program's part of the module start table: the rows of the modules
// built over the agent library (inventory, cluster manager, placement,
// execution, policies, monitors). The program adds them before it runs;
// tests read the table they make, and make an agent's rows of a context of
// their own.

#include "brix/qel/common/AgentContext.h"
#include "brix/qel/daemon/QelMain.h"
#include "quillet/system/Ref.h"

// The agent's rows over context, with links of its own to its placement
// module.
QelAgentRows QelAgent_Rows(Quillet::Ref<Brix::AgentContext> context);

// The process's agent: the real file I/O, the process's context and its
// rows, added to the process's table.
void QelAgent_AddModuleRows();
