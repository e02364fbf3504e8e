#include "brix/qel/inventory/InventoryModule.h"

#include "brix/qel/cluster/ClusterModule.h"
#include "brix/qel/inventory/InventoryManager.h"
#include "quillet/system/Logger.h"

namespace Brix::Inventory {

std::vector<QelModuleRow> AgentModuleRows() {
    using OnFailure = QelModuleRow::OnFailure;
    std::vector<QelModuleRow> cluster = Brix::Cluster::ClusterModuleRows();  // Init, run
    QelModuleRow inventory{"inventory", [] { return InventoryManager::Init(); },
                           OnFailure::Silent};
    QelModuleRow connection{"host connection",
                            [] {
                                if (InventoryManager::GetInstance()->Start()) return true;
                                QUILLET_LOG(Quillet::Service::GetDefaultLogger(),
                                            Quillet::Service::Level::Error,
                                            "[QelModulesStart] Failed to connect to host");
                                return false;
                            },
                            OnFailure::Reported};
    return {inventory, cluster.at(0), connection, cluster.at(1)};
}

}  // namespace Brix::Inventory
