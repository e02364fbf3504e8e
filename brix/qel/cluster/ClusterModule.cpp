#include "brix/qel/cluster/ClusterModule.h"

#include "brix/qel/cluster/ClusterManager.h"

namespace Brix::Cluster {

std::vector<QelModuleRow> ClusterModuleRows(Quillet::Ref<Brix::AgentContext> context) {
    using OnFailure = QelModuleRow::OnFailure;
    return {
        {"cluster manager", [context] { return ClusterManager::Init(context); },
         OnFailure::Silent,
         QelModulePosition::ClusterManager},
        {"cluster manager run",
         [] {
             ClusterManager::GetInstance()->Start();
             return true;
         },
         OnFailure::NoResult, QelModulePosition::ClusterManagerRun},
    };
}

}  // namespace Brix::Cluster
