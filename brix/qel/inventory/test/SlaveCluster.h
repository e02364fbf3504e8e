#pragma once
// Cluster managers for inventory tests: one whose agent is a slave of the
// master at the other end of a connection, for tests that follow what a
// slave's inventory sends, and one that keeps the power-off file calls.
// Apart from their fake: the service's bindings and the inventory's headers
// declare the same names differently.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "brix/qel/cluster/ClusterManager.h"
#include "brix/qel/transport/MsgLib.h"
#include "quillet/system/Ref.h"

namespace InventoryTest {

Quillet::Ref<Brix::Cluster::ClusterManager> SlaveOf(Quillet::Ref<MsgConnection> master);

// Takes every power-off file check and answers it only when told.
struct PowerOffFileCluster {
    Quillet::Ref<Brix::Cluster::ClusterManager> manager;
    // The calls it got, in order: a check ("check"), "remove" or
    // "removeLeft", then the VM path.
    std::function<std::vector<std::string>()> calls;
    // Answers the oldest check still waiting; false when none waits.
    std::function<bool(uint32_t status)> answer;
};
PowerOffFileCluster RecordingPowerOffFiles();

}  // namespace InventoryTest
