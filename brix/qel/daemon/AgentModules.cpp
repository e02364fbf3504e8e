#include "brix/qel/daemon/AgentModules.h"

#include "brix/qel/cluster/datastores/ClusterFileIO.h"
#include "brix/qel/common/AgentContext.h"
#include "brix/qel/daemon/QelMain.h"
#include "brix/qel/execution/ExecutionManager.h"
#include "brix/qel/inventory/InventoryModule.h"
#include "brix/qel/monitor/PingableAddressMonitor.h"
#include "brix/qel/placement/PlacementModule.h"
#include "brix/qel/policies/PolicyManager.h"

void QelAgent_AddModuleRows() {
    // The file I/O first, so that the agent's context holds it; then one
    // context for the agent, handed to each module that takes one, and one
    // set of links to its placement module.
    Brix::Cluster::ClusterFileIO::Init();
    const Quillet::Ref<Brix::AgentContext> context = Brix::MakeProcessAgentContext();
    const Quillet::Ref<Brix::PlacementLinks> placement(new Brix::PlacementLinks);
    QelModules_SetAgent(context, placement);
    QelModules_AddRows(Brix::Inventory::AgentModuleRows(context, placement));
    QelModules_AddRows(Brix::Placement::PlacementModuleRows(context, placement));
    QelModules_AddRows(Brix::Execution::ExecutionModuleRows(context));
    QelModules_AddRows(Brix::Policies::PolicyModuleRows(context, placement));
    QelModules_AddRows(Brix::Monitor::MonitorModuleRows(context));
}
