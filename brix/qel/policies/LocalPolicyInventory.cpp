/*
 * Forwards the policies' inventory questions to the inventory manager, which is looked up through
 * the agent's peers on each call, so one that appears later is noticed without any registration. A
 * process-wide pointer can put another implementation in front of it. The two storage functions at
 * the end work on whichever inventory they are given: one scans the local VMs, and the other turns
 * that result into a single event.
 */
#include "brix/qel/policies/LocalPolicyInventory.h"

#include <atomic>

#include "brix/qel/inventory/InventoryManager.h"
#include "brix/qel/policies/PolicyLoggers.h"
#include "brix/qel/policies/vmOperations/VmOpEnvironment.h"
#include "quillet/system/Logger.h"

namespace Brix::Policies {

using Inventory::Datastore;
using Inventory::InventoryManager;
using Inventory::Vm;
using Quillet::Ref;
using Quillet::Service::Level::Error;
using Quillet::Service::Level::Verbose;

namespace {

// The running agent's inventory; every answer is empty before it exists.
class AgentInventory final : public LocalPolicyInventory {
  public:
    explicit AgentInventory(Ref<AgentPeers> peers) : _peers(std::move(peers)) {}

    std::string GetLocalHostId() override {
        InventoryManager* inventory = _peers->Inventory();
        return inventory ? inventory->GetLocalHostId() : std::string();
    }
    void GetVmsOnHost(const std::string& hostId, std::vector<Ref<Vm>>& out) override {
        if (InventoryManager* inventory = _peers->Inventory()) inventory->GetHostVms(hostId, out);
    }
    bool GetVm(const std::string& vmId, Ref<Vm>& out) override {
        InventoryManager* inventory = _peers->Inventory();
        return inventory && inventory->GetVmCopy(vmId, out);
    }
    bool LookupVm(const std::string& vmId, Ref<Vm>& out) override {
        InventoryManager* inventory = _peers->Inventory();
        return inventory && inventory->GetLocalVmCopy(vmId, out);
    }
    bool IsVmOnHost(const std::string& hostId, const std::string& vmId) override {
        Ref<Vm> vm;
        return GetVm(vmId, vm) && vm->IsRegisteredOn(hostId);
    }
    // With no inventory, out becomes a set value, unknown, and not an unset one. A caller that
    // ignores the return value, as LocalVmcpPolicy::StartVmcpMonitoring does, then leaves the VM
    // as it is, where an unset state would make it drop the VM.
    bool GetLocalPowerState(const std::string& vmId,
                            Quillet::Optional<Inventory::VmPowerState>& out) override {
        InventoryManager* inventory = _peers->Inventory();
        if (!inventory) {
            out = Inventory::unknown;
            return false;
        }
        return inventory->GetLocalPowerState(vmId, out);
    }
    bool IsDesiredProtected(const std::string& vmId) override {
        InventoryManager* inventory = _peers->Inventory();
        return inventory && inventory->IsVmInCompatDictionary(vmId);
    }
    void GetDatastores(std::vector<Ref<Datastore>>& out) override {
        if (InventoryManager* inventory = _peers->Inventory()) inventory->GetLocalDatastores(out);
    }
    bool GetDatastore(const std::string& path, Ref<Datastore>& out) override {
        InventoryManager* inventory = _peers->Inventory();
        return inventory && inventory->GetDatastoreCopy(path, out);
    }
    bool IsConnected() override {
        InventoryManager* inventory = _peers->Inventory();
        return inventory && inventory->IsHostAgentConnected();
    }
    bool IsZezSupportedHost() override {
        InventoryManager* inventory = _peers->Inventory();
        return inventory && inventory->IsZezSupportedHost();
    }
    Inventory::StatsProvider* GetStatsProvider() override {
        InventoryManager* inventory = _peers->Inventory();
        return inventory ? inventory->GetStatsProvider() : nullptr;
    }

  private:
    const Ref<AgentPeers> _peers;
};

// Holds no ownership: whoever installs an inventory must keep it alive until it has been replaced
// and nobody uses it any more.
std::atomic<LocalPolicyInventory*> installed{nullptr};

}  // namespace

std::unique_ptr<LocalPolicyInventory> MakeAgentPolicyInventory(AgentContext& context) {
    return std::make_unique<AgentInventory>(Ref<AgentPeers>(&context.Peers()));
}

LocalPolicyInventory& GetLocalPolicyInventory(LocalPolicyInventory& agent) {
    // Loaded once into a local, so the null test and the returned object agree even when another
    // thread exchanges the pointer in between.
    if (LocalPolicyInventory* inventory = installed.load()) return *inventory;
    return agent;
}

LocalPolicyInventory* SetLocalPolicyInventory(LocalPolicyInventory* inventory) {
    return installed.exchange(inventory);
}

// Adds to found without clearing it, and emplace keeps a record already stored under the same id.
// With datastores {ds1}, a running VM that uses ds1 and ds2 is added once; one that uses only ds2
// is left out.
void FindVmsOnDatastores(LocalPolicyInventory& inventory, const std::set<std::string>& datastores,
                         std::map<std::string, Ref<Vm>>& found) {
    if (datastores.empty()) return;
    const std::string localHost = inventory.GetLocalHostId();
    std::vector<Ref<Vm>> vms;
    inventory.GetVmsOnHost(localHost, vms);
    for (const Ref<Vm>& vm : vms) {
        // A VM whose power state is not set passes this test and is treated like a running one.
        if (vm->localPowerState.IsSet() && vm->localPowerState.GetValue() == Inventory::poweredOff)
            continue;
        if (!vm->datastoresInUse || vm->datastoresInUse->empty()) {
            QUILLET_LOG(GetPolicyLogger(), Error, "Empty datastoresInUse for VM %1", vm->id);
            continue;
        }
        for (const auto& [datastore, swapOnly] : *vm->datastoresInUse) {
            if (datastores.count(datastore->GetString()) == 0) continue;
            // The list holds copies, and the VM may have left this host since they were taken, so
            // the registration is asked again. One matching datastore settles the question, hence
            // the break in both cases.
            if (inventory.IsVmOnHost(localHost, vm->id)) found.emplace(vm->id, vm);
            break;
        }
    }
}

void PostStorageFailureClearedEvent(LocalPolicyInventory& inventory,
                                    VmOperations::VmOpEnvironment& env,
                                    const std::string& datastoreId, const std::string& path) {
    std::map<std::string, Ref<Vm>> vms;
    FindVmsOnDatastores(inventory, {datastoreId}, vms);
    std::string vmList;
    // The map gives the ids sorted and without repeats: vm-1 and vm-2 become "vm-1,vm-2". With no
    // VM found the list is empty and the event is still posted.
    for (const auto& [id, vm] : vms) vmList += (vmList.empty() ? "" : ",") + id;
    // Through the VM operations' environment, which posts it to the event
    // manager with the datastore it is about.
    VmOperations::EventArg list{"vmList", false, 0, vmList};
    VmOperations::EventArg datastore{"datastore", false, 0, path};
    env.PostEvent("", "com.tolvex.qvp.HA.VmcpStorageFailureCleared", "info", {list, datastore});
    QUILLET_LOG(GetPolicyLogger(), Verbose,
                "Datastore %1 access failure cleared, and it is accessible now. Due to this "
                "accessibility change, %2 VMs recovered from datastore access failure",
                path, vms.size());
}

}  // namespace Brix::Policies
