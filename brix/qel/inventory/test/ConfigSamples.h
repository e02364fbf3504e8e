#pragma once
// Cluster configurations for the inventory's tests (ConfigSamples.cpp).
#include <cstdint>
#include <map>
#include <string>

#include "ostik/typeSystem/Values.h"
#include "quillet/system/Ref.h"

namespace InventoryTest {

// Host managed-object id -> fault domain; agent VM path -> host id.
Quillet::Ref<Ostik::Any> MakeClusterConfig(const std::map<std::string, std::string>& domains,
                                           const std::map<std::string, std::string>& agentVms,
                                           int32_t requiredAgentVms);

}  // namespace InventoryTest
