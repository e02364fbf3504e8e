#include "brix/qel/inventory/InventoryModule.h"

#include "brix/qel/cluster/ClusterManagerImpl.h"
#include "brix/qel/cluster/ClusterModule.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
#include "quillet/system/Logger.h"

namespace Brix::Inventory {

namespace {

// The cluster manager's role reports go to the inventory's update queue.
void FollowClusterState() {
    auto* cluster =
        dynamic_cast<Brix::Cluster::ClusterManagerImpl*>(Brix::Cluster::ClusterManager::GetInstance());
    auto* inventory = dynamic_cast<InventoryManagerImpl*>(InventoryManager::GetInstance());
    if (!cluster || !inventory) return;
    Quillet::Ref<InventoryManagerImpl> held(inventory);
    cluster->SetClusterStateSink([held](Brix::Cluster::ClusterState state) {
        held->QueueClusterChange(static_cast<Brix::ClusterInfo::ClusterState>(state));
    });
    // The heartbeat datastores this host has mounted, with their types.
    cluster->SetDatastoreTypeLookup([held](const std::string& path, uint32_t& dsType) {
        Quillet::Ref<Datastore> datastore;
        if (!held->GetDatastoreCopy(path, datastore) || !datastore) return false;
        dsType = datastore->dsType;
        return true;
    });
}

}  // namespace

std::vector<QelModuleRow> AgentModuleRows() {
    using OnFailure = QelModuleRow::OnFailure;
    std::vector<QelModuleRow> cluster = Brix::Cluster::ClusterModuleRows();  // Init, run
    QelModuleRow inventory{"inventory", [] { return InventoryManager::Init(); },
                           OnFailure::Silent};
    QelModuleRow connection{"host connection",
                            [] {
                                FollowClusterState();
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
