#pragma once
// The management server's VM metadata for one VM, handed to a cluster
// manager. Kept apart because the inventory's headers and the generated
// bindings of the server's objects cannot meet in one unit.

#include <cstdint>
#include <string>

namespace Brix::Cluster {
class ClusterManagerImpl;
}

namespace InventoryTest {

// A full list of the given version, of fault domain "domain-1" and host
// "host-1", naming vm and protecting it or not.
void PushVmProtection(Brix::Cluster::ClusterManagerImpl& cluster, int64_t version,
                      const std::string& vm, bool isProtected);

}  // namespace InventoryTest
