#include "brix/qel/cluster/ClusterModule.h"

#include "brix/qel/cluster/ClusterManager.h"

namespace Brix::Cluster {

std::vector<QelModuleRow> ClusterModuleRows(Quillet::Ref<Brix::AgentContext> context,
                                           Quillet::Ref<Brix::PlacementLinks> placement) {
    using OnFailure = QelModuleRow::OnFailure;
    if (!context) context = Brix::MakeProcessAgentContext();
    return {
        {"cluster manager",
         [context, placement] { return ClusterManager::Init(context, placement); },
         OnFailure::Silent,
         QelModulePosition::ClusterManager},
        {"cluster manager run",
         [context] {
             context->Peers().Cluster()->Start();
             return true;
         },
         OnFailure::NoResult, QelModulePosition::ClusterManagerRun},
    };
}

}  // namespace Brix::Cluster
