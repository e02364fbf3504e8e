#pragma once
// The program's part of the module start table: the rows of the modules
// built over the agent library (inventory, cluster manager, placement,
// execution, policies, monitors). The program adds them before it runs;
// tests read the table they make.

void QelAgent_AddModuleRows();
