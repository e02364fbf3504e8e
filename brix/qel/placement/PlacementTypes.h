#pragma once
// The working lists of one placement request as the simple engine sees them:
// host sets, the placement type table, recommendations and not-placed records.

#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brix/qel/inventory/Vm.h"
#include "brix/qel/placement/PlacementUpdates.h"
#include "brix/qel/placement/SharedHostSet.h"
#include "quillet/system/Ref.h"

namespace Brix::Placement {

// Ordered, so that the host met first on equal loads is always the same one.
using HostSet = std::set<std::string>;
using HostSetMap = std::unordered_map<std::string, HostSet>;  // placement key -> hosts
using TypeTable = std::unordered_map<std::string, std::string>;       // key -> type name
using Recommendation = std::pair<std::string, std::string>;           // key, host
using RecommendationList = std::vector<Recommendation>;
using VmList = std::vector<Quillet::Ref<Inventory::Vm>>;


// Appends a "VmCannotPlace" record for `key` with its type name.
void AddNotPlacedVm(const std::string& key, const TypeTable& types, PlacementFault fault,
                    NotPlacedList& out);
// Appends a record for `key` with the given status and type name.
void AddNotPlacedVm(const std::string& key, const std::string& status,
                    const std::string& type, PlacementFault fault, NotPlacedList& out);

// The name under which engines and records know a VM: an FT secondary that the
// request names by its primary goes by the primary's path.
std::string GetVmPlacementKey(const Inventory::Vm& vm, const TypeTable& types);

}  // namespace Brix::Placement
