/*
 * Builds two start-up rows: the first creates the agent's cluster manager, the second starts it,
 * so they must run in that order.
 */
#include "brix/qel/cluster/ClusterModule.h"

#include <memory>
#include <stdexcept>

#include "brix/qel/cluster/ClusterManager.h"

namespace Brix::Cluster {

std::vector<QelModuleRow> ClusterModuleRows(Quillet::Ref<Brix::AgentContext> context,
                                           Quillet::Ref<Brix::PlacementLinks> placement) {
    using OnFailure = QelModuleRow::OnFailure;
    if (!context) throw std::invalid_argument("ClusterModuleRows: no agent context");
    // The rows hold an agent's manager that is not the process's instance.
    auto keep = std::make_shared<Quillet::Ref<Quillet::Object>>();
    return {
        {"cluster manager",
         [context, placement, keep] {
             // The slot is shared, so copies of this closure keep one and the same manager
             // reference alive.
             return ClusterManager::Init(context, placement, keep.get());
         },
         OnFailure::Silent,
         QelModulePosition::ClusterManager},
        {"cluster manager run",
         [context] {
             // Looked up when the row runs, not when it is built: the manager does not exist until
             // the first row has succeeded.
             context->Peers().Cluster()->Start();
             return true;
         },
         OnFailure::NoResult, QelModulePosition::ClusterManagerRun},
    };
}

}  // namespace Brix::Cluster
