#include "brix/qel/QelEntry.h"
#include "brix/qel/execution/ExecutionManager.h"
#include "brix/qel/inventory/InventoryModule.h"
#include "brix/qel/policies/PolicyManager.h"

int main(int argc, char** argv) {
    QelModules_AddRows(Brix::Inventory::AgentModuleRows());
    QelModules_AddRows(Brix::Execution::ExecutionModuleRows());
    QelModules_AddRows(Brix::Policies::PolicyModuleRows());
    return QelEntry_Main(argc, argv);
}
