#pragma once
// A group placement of the simple engine: preferred hosts first, then passes
// over the failover hosts, the fault-domain hosts and every compatible host;
// Mossel VMs keep apart and get a last pass onto the hosts with Mossel VMs.

#include <optional>
#include <string>
#include <vector>

#include "brix/qel/inventory/Host.h"
#include "brix/qel/placement/PlacementTypes.h"

namespace Brix::Placement {

// What a group placement reads from the inventory, the placement data source,
// the cluster options and the placement records. Host identifiers are the
// inventory's, except GetMyHostId, the local host's id in the cluster.
class PlacementSource {
  public:
    virtual ~PlacementSource() = default;
    virtual std::vector<Quillet::Ref<Inventory::Host>> GetHosts() = 0;
    virtual HostSet GetFailoverHosts() = 0;
    // Placement key -> hosts on which the VM failed with the same placement type.
    virtual HostSetMap GetFailedHosts(const std::vector<std::string>& keys) = 0;
    virtual HostSet GetFaultDomainHosts(const std::string& key) = 0;
    virtual HostSet GetMosselHosts() = 0;
    virtual std::string GetLocalHostId() = 0;
    virtual std::string GetMyHostId() = 0;
    virtual bool MultiFdSupport() = 0;  // "hova.enableMultiFdSupport"
    virtual bool ClearExecutionHistory(const std::string& key) = 0;
    // The hosts that reach `datastoreId` when the inventory knows it as PMem.
    virtual std::optional<HostSet> GetPmemDatastoreHosts(const std::string& datastoreId) = 0;
};

struct GroupInput {
    PlacementSource& source;
    VmList& vms;  // VMs placed on a preferred host are removed
    const CompatibleHostMap& compatible;  // VM id -> hosts
    const TypeTable& types;
    NotPlacedList& notPlaced;  // the request's working list
    RecommendationList& recommended;
};

// Both return false for an empty group, true when pass 1 or 2 places every
// VM, and otherwise whether any VM got a host.
bool PlaceGroup(const GroupInput& in);
bool PlaceMosselGroup(const GroupInput& in);

}  // namespace Brix::Placement
