#pragma once
// What the request preparation, the restart tiers and the simple engine ask:
// answered from the inventory, the placement manager's settings and its
// records. Settings are read under the manager's configuration lock, records
// under its request lock; neither is held when the inventory is asked.

#include <functional>
#include <string>

#include "brix/qel/placement/GroupPlacement.h"
#include "brix/qel/placement/RequestPreparation.h"
#include "brix/qel/placement/RestartTiers.h"

namespace Brix::Inventory {
class InventoryManager;
}

namespace Brix::Placement {

class PlacementManager;

class PlacementDataSource : public PreparationSource, public TierSource, public PlacementSource {
  public:
    PlacementDataSource(PlacementManager& manager, Inventory::InventoryManager& inventory)
        : _manager(manager), _inventory(inventory) {}

    // PreparationSource
    std::vector<Quillet::Ref<Inventory::Host>> GetInventoryHosts() override;
    Quillet::Ref<Inventory::Vm> GetVm(const std::string& path) override;
    void GetCompatibleHosts(const std::set<std::string>& ids, bool restart,
                            CompatibleHostLists& out) override;
    bool IsMosselVm(const std::string& path) override;
    bool LookupAgentVm(const std::string& path) override;
    bool IsDraloEnabled() override;
    bool IsZezSupportedHost() override;
    bool IsOnDraloDatastore(const std::string& path) override;
    bool IsOnLocalDraloDatastore(const std::string& path) override;
    // The agent has no datastore-system connection of its own yet: throws,
    // which skips the check.
    std::vector<VmFileAccessResult> CheckVmFileAccessibility(
        const std::vector<std::string>& files) override;
    void PostNotPlacedEvents(const std::map<std::string, PlacementFault>& events) override;
    std::string GetLocalHostId() override;

    // TierSource
    void GetVmPriorities(const std::set<std::string>& ids,
                         std::unordered_map<std::string, bool>& enabled,
                         std::unordered_map<std::string, int32_t>& priority) override;
    int32_t GetFtSecondaryPriority(const std::string&) override { return 6; }
    bool IsVmReady(const std::string& id) override;
    uint32_t GetReadinessTimeout(const std::string& id) override;
    uint32_t GetPostReadyDelay(const std::string& id) override;
    std::vector<std::string> GetVmDependencies(const std::string& id) override;
    bool IsOrchestrationEnabled() override;

    // PlacementSource
    std::vector<Quillet::Ref<Inventory::Host>> GetHosts() override { return GetInventoryHosts(); }
    HostSet GetFailoverHosts() override;
    HostSetMap GetFailedHosts(const std::vector<std::string>& keys) override;
    HostSet GetFaultDomainHosts(const std::string& key) override;
    HostSet GetMosselHosts() override;
    std::string GetMyHostId() override;
    bool MultiFdSupport() override;
    bool ClearExecutionHistory(const std::string& key) override;
    std::optional<HostSet> GetPmemDatastoreHosts(const std::string& datastoreId) override;

    // Restart priority for the action scheduler: 7 for a cluster agent VM, else
    // the VM's restart priority; disabled when that is 0.
    void GetVmPriority(const std::string& id, bool& enabled, int32_t& priority);

  private:
    PlacementManager& _manager;
    Inventory::InventoryManager& _inventory;
};

}  // namespace Brix::Placement
