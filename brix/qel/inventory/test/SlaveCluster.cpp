#include "brix/qel/inventory/test/SlaveCluster.h"

#include "brix/qel/service/test/FakeCluster.h"

namespace InventoryTest {

Quillet::Ref<Brix::Cluster::ClusterManager> SlaveOf(Quillet::Ref<MsgConnection> master) {
    Quillet::Ref<QelTest::FakeCluster> cluster(new QelTest::FakeCluster);
    cluster->master = new Brix::Cluster::ClusterMaster("master", std::move(master));
    return cluster.GetPtr();
}

}  // namespace InventoryTest
