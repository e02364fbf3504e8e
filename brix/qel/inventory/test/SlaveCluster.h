#pragma once
// A cluster manager whose agent is a slave of the master at the other end
// of a connection, for tests that follow what a slave's inventory sends.
// Apart from its fake: the service's bindings and the inventory's headers
// declare the same names differently.

#include "brix/qel/cluster/ClusterManager.h"
#include "brix/qel/transport/MsgLib.h"
#include "quillet/system/Ref.h"

namespace InventoryTest {

Quillet::Ref<Brix::Cluster::ClusterManager> SlaveOf(Quillet::Ref<MsgConnection> master);

}  // namespace InventoryTest
