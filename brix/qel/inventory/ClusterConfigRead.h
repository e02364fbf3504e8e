#pragma once
// What the inventory takes from a cluster configuration, read apart from
// the inventory's own types (the generated header clashes with them).

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quillet/system/Optional.h"

namespace Ostik {
class Any;
}

namespace Brix::Inventory {

struct ClusterConfigValues {
    bool flattenSharesEnabled = false;
    std::vector<std::pair<std::string, std::string>> agentVms;  // path, host id
    Quillet::Optional<int32_t> requiredAgentVmCount;
    // Fault domain -> the managed-object ids of its distributed-storage hosts.
    std::map<std::string, std::set<std::string>> faultDomainHosts;
};

// Defaults for anything that is not a Brix::ConfigInfoEx (null included).
ClusterConfigValues ReadClusterConfig(const Ostik::Any* object);

}  // namespace Brix::Inventory
