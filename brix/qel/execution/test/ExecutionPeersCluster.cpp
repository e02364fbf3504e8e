// The cluster manager of the execution peers' test, apart: the service's
// bindings and the inventory's headers declare the same names differently.

#include <functional>
#include <string>

#include "brix/qel/service/test/FakeCluster.h"
#include "brix/qel/transport/MsgLib.h"

Quillet::Ref<Brix::Cluster::ClusterManager> MasterOfOneSlave(
    const std::string& hostId, const std::string& slaveId, Quillet::Ref<MsgConnection> slaveCnx,
    std::function<int64_t()> utcUs) {
    Quillet::Ref<QelTest::FakeCluster> cluster(new QelTest::FakeCluster);
    cluster->hostId = hostId;
    cluster->master = new Brix::Cluster::ClusterMaster(hostId, nullptr);
    cluster->slaves[slaveId] =
        new Brix::Cluster::ClusterSlave(1, slaveId, std::move(slaveCnx), 0, 0, std::move(utcUs));
    return cluster.GetPtr();
}
