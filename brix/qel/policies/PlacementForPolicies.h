#pragma once
// What the policies need of the placement manager, and no more: the
// pending-work pass hands it the VMs to restart and withdraws placements of
// the other restart kind. The placement module implements it and installs
// it in the agent's placement links (PlacementForService.h) when it starts,
// before the policy module starts.

#include <map>
#include <string>

#include "brix/public/InventoryChanges.h"

namespace Brix::Policies {

class PlacementForPolicies {
public:
    // Master only: creates or updates the VMs' records and reevaluates.
    virtual void AddVmsToPlace(const std::map<std::string, PlacementType>& vms) = 0;
    // Master only: drops each VM's record whose type is the listed one.
    virtual void RemoveVms(const std::multimap<std::string, PlacementType>& vms) = 0;
    // Master only: the same, but for a record whose attempt still runs on a
    // slave: a start is out for that VM there, and its end decides.
    virtual void WithdrawRetries(const std::multimap<std::string, PlacementType>& vms) = 0;

protected:
    ~PlacementForPolicies() = default;
};

}  // namespace Brix::Policies
