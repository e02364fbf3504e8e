/*
 * Builds cluster managers on the shared fake and returns them through the plain ClusterManager
 * interface. One only gets a master record holding the given connection; the other queues
 * power-off file checks, which the returned closures list and answer, oldest first.
 */
#include "brix/qel/inventory/test/SlaveCluster.h"

#include "brix/qel/service/test/FakeCluster.h"

namespace InventoryTest {

Quillet::Ref<Brix::Cluster::ClusterManager> SlaveOf(Quillet::Ref<MsgConnection> master) {
    Quillet::Ref<QelTest::FakeCluster> cluster(new QelTest::FakeCluster);
    cluster->master = new Brix::Cluster::ClusterMaster("master", std::move(master));
    return cluster.GetPtr();
}

PowerOffFileCluster RecordingPowerOffFiles() {
    Quillet::Ref<QelTest::FakeCluster> cluster(new QelTest::FakeCluster);
    cluster->takesChecks = true;
    // Both closures hold a reference to the fake, so it outlives the returned manager if need be.
    return {cluster.GetPtr(),
            [cluster] {
                std::lock_guard<std::mutex> hold(cluster->powerOffFileLock);
                return cluster->powerOffFileCalls;
            },
            [cluster](uint32_t status) {
                std::pair<std::string, Brix::Cluster::ClusterManager::PowerOffFileCheck>
                    check;
                {
                    // The lock covers only taking the check off the queue; its callback runs
                    // afterwards and may call the fake again without deadlock.
                    std::lock_guard<std::mutex> hold(cluster->powerOffFileLock);
                    if (cluster->checks.empty()) return false;
                    check = std::move(cluster->checks.front());
                    cluster->checks.erase(cluster->checks.begin());
                }
                check.second(check.first, status);
                return true;
            }};
}

}  // namespace InventoryTest
