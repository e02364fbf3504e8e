#pragma once
// What the local policies read of the inventory: this host's VMs and
// datastores, the lumd connection and the quick statistics. Each agent's
// own reads the inventory manager of its context's peers; a test installs
// one for the whole process and restores the default afterwards.
//
// Also the storage helpers that both local policies share: the local VMs
// that use a set of datastores, and the event that says a datastore's
// failure has cleared.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "brix/qel/common/AgentContext.h"
#include "brix/qel/inventory/Datastore.h"
#include "brix/qel/inventory/Vm.h"
#include "quillet/system/Optional.h"
#include "quillet/system/Ref.h"

namespace Brix::Inventory {
class StatsProvider;
}

namespace Brix::Policies {

namespace VmOperations {
class VmOpEnvironment;
}

class LocalPolicyInventory {
  public:
    virtual ~LocalPolicyInventory() = default;

    virtual std::string GetLocalHostId() = 0;
    // Copies of the VMs registered on the host.
    virtual void GetVmsOnHost(const std::string& hostId,
                              std::vector<Quillet::Ref<Inventory::Vm>>& out) = 0;
    // Any VM of the inventory.
    virtual bool GetVm(const std::string& vmId, Quillet::Ref<Inventory::Vm>& out) = 0;
    // Only a VM registered on this host.
    virtual bool LookupVm(const std::string& vmId, Quillet::Ref<Inventory::Vm>& out) = 0;
    virtual bool IsVmOnHost(const std::string& hostId, const std::string& vmId) = 0;
    // False, out unknown, for a VM not registered here.
    virtual bool GetLocalPowerState(const std::string& vmId,
                                    Quillet::Optional<Inventory::VmPowerState>& out) = 0;
    // The VM has an entry in the cluster's compatibility list.
    virtual bool IsDesiredProtected(const std::string& vmId) = 0;
    // This host's datastores.
    virtual void GetDatastores(std::vector<Quillet::Ref<Inventory::Datastore>>& out) = 0;
    virtual bool GetDatastore(const std::string& path,
                              Quillet::Ref<Inventory::Datastore>& out) = 0;
    // lumd is connected.
    virtual bool IsConnected() = 0;
    // The host supports remote distributed-storage datastores.
    virtual bool IsZezSupportedHost() = 0;
    // Null before the inventory exists.
    virtual Inventory::StatsProvider* GetStatsProvider() = 0;
};

// The agent's own: the inventory of context's peers, read at each call;
// every answer is empty while it has none.
std::unique_ptr<LocalPolicyInventory> MakeAgentPolicyInventory(AgentContext& context);

// The one a test installed, else agent's own.
LocalPolicyInventory& GetLocalPolicyInventory(LocalPolicyInventory& agent);
// Installs inventory (null: the agents' own again); returns the previous one.
LocalPolicyInventory* SetLocalPolicyInventory(LocalPolicyInventory* inventory);

// The records of the local VMs, not powered off, that use any of
// datastores, keyed by VM id.
void FindVmsOnDatastores(LocalPolicyInventory& inventory, const std::set<std::string>& datastores,
                         std::map<std::string, Quillet::Ref<Inventory::Vm>>& vms);

// "com.tolvex.qvp.HA.VmcpStorageFailureCleared" for the datastore (its
// identifier and path), naming the local VMs that use it; through env.
void PostStorageFailureClearedEvent(LocalPolicyInventory& inventory,
                                    VmOperations::VmOpEnvironment& env,
                                    const std::string& datastoreId, const std::string& path);

}  // namespace Brix::Policies
