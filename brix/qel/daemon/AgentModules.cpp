#include "brix/qel/daemon/AgentModules.h"

#include "brix/qel/cluster/datastores/ClusterFileIO.h"
#include "brix/qel/common/AgentContext.h"
#include "brix/qel/daemon/QelMain.h"
#include "brix/qel/execution/ExecutionManager.h"
#include "brix/qel/inventory/InventoryModule.h"
#include "brix/qel/monitor/PingableAddressMonitor.h"
#include "brix/qel/placement/PlacementModule.h"
#include "brix/qel/policies/PolicyManager.h"

QelAgentRows QelAgent_Rows(Quillet::Ref<Brix::AgentContext> context) {
    QelAgentRows agent;
    agent.context = context;
    agent.placement = new Brix::PlacementLinks;
    // One context for the agent, handed to each module that takes one, and
    // one set of links to its placement module.
    auto add = [&agent](std::vector<QelModuleRow> rows) {
        for (QelModuleRow& row : rows) agent.rows.push_back(std::move(row));
    };
    add(Brix::Inventory::AgentModuleRows(context, agent.placement));
    add(Brix::Placement::PlacementModuleRows(context, agent.placement));
    add(Brix::Execution::ExecutionModuleRows(context));
    add(Brix::Policies::PolicyModuleRows(context, agent.placement));
    add(Brix::Monitor::MonitorModuleRows(context));
    return agent;
}

void QelAgent_AddModuleRows() {
    // The file I/O first, so that the agent's context holds it.
    Brix::Cluster::ClusterFileIO::Init();
    QelAgentRows agent = QelAgent_Rows(Brix::MakeProcessAgentContext());
    QelModules_SetAgent(agent.context, agent.placement);
    QelModules_AddRows(std::move(agent.rows));
}
