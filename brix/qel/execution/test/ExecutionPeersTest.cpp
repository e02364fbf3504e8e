// Two agents in one process: the execution peers made over each agent's
// context answer from that agent's cluster manager, never the other's nor
// a process-wide one.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "brix/qel/cluster/ClusterManager.h"
#include "brix/qel/common/AgentContext.h"
#include "brix/qel/execution/ExecutionManager.h"
#include "brix/qel/transport/test/FakeConnection.h"
#include "kvx/common/test/KvxTestEnv.h"

// ExecutionPeersCluster.cpp: a cluster manager that answers as hostId,
// master of the one slave slaveId on slaveCnx.
Quillet::Ref<Brix::Cluster::ClusterManager> MasterOfOneSlave(
    const std::string& hostId, const std::string& slaveId, Quillet::Ref<MsgConnection> slaveCnx,
    std::function<int64_t()> utcUs);

namespace {

using Brix::Cluster::ClusterSlave;
using Brix::Cluster::SlaveState;
using Brix::Execution::AgentExecutionPeers;
using Brix::Execution::ExecutionPeers;
using ClusterTest::FakeConnection;
using Quillet::Ref;

// One agent: its context, its cluster manager (a master with one slave)
// and the execution peers made over the context before the cluster
// manager installs itself, as the module start may.
struct Agent {
    Agent(Brix::SteppableScheduler& clock, const std::string& id, const std::string& slaveId)
        : context(new Brix::AgentContext(clock, [&clock] { return clock.UtcUs(); }, nullptr)),
          peers(AgentExecutionPeers(context)),
          cluster(MasterOfOneSlave(id, slaveId, slaveCnx, [&clock] { return clock.UtcUs(); })) {
        context->Peers().Install(cluster.GetPtr());
    }
    Ref<FakeConnection> slaveCnx{new FakeConnection};
    Ref<Brix::AgentContext> context;
    ExecutionPeers peers;
    Ref<Brix::Cluster::ClusterManager> cluster;
};

TEST(ExecutionPeers, EachAgentsPeersAnswerFromItsOwnClusterManager) {
    KvxTest::ConfigPath();
    Brix::SteppableScheduler clock(1'000'000'000);
    Agent a(clock, "host-a", "host-c"), b(clock, "host-b", "host-d");

    EXPECT_EQ("host-a", a.peers.myHostId());
    EXPECT_EQ("host-b", b.peers.myHostId());
    ASSERT_TRUE(a.peers.master());
    ASSERT_TRUE(b.peers.master());
    EXPECT_EQ("host-a", a.peers.master()->hostId);
    EXPECT_EQ("host-b", b.peers.master()->hostId);

    // Each knows its own slave's connection, and not the other agent's.
    EXPECT_EQ("host-c", a.peers.slaveHostId(a.slaveCnx.GetPtr()));
    EXPECT_EQ("host-d", b.peers.slaveHostId(b.slaveCnx.GetPtr()));
    EXPECT_EQ("", a.peers.slaveHostId(b.slaveCnx.GetPtr()));
    EXPECT_EQ(a.slaveCnx.GetPtr(), a.peers.slaveConnection("host-c").GetPtr());
    EXPECT_EQ(b.slaveCnx.GetPtr(), b.peers.slaveConnection("host-d").GetPtr());
    EXPECT_EQ(nullptr, a.peers.slaveConnection("host-d").GetPtr());

    // A slave that stopped answering has no connection to send on.
    std::map<std::string, Ref<ClusterSlave>> slaves;
    a.cluster->GetSlaves(slaves);
    slaves.at("host-c")->state.store(SlaveState::QELUnreachable);
    EXPECT_EQ(nullptr, a.peers.slaveConnection("host-c").GetPtr());
}

// A cluster manager that goes leaves its agent's peers answering nothing,
// and the other agent's as they were.
TEST(ExecutionPeers, AnAgentWhoseClusterManagerWentAnswersNothing) {
    KvxTest::ConfigPath();
    Brix::SteppableScheduler clock(1'000'000'000);
    Agent a(clock, "host-a", "host-c"), b(clock, "host-b", "host-d");
    a.context->Peers().Uninstall(a.cluster.GetPtr());

    EXPECT_EQ("", a.peers.myHostId());
    EXPECT_FALSE(a.peers.master());
    EXPECT_EQ("", a.peers.slaveHostId(a.slaveCnx.GetPtr()));
    EXPECT_EQ(nullptr, a.peers.slaveConnection("host-c").GetPtr());
    EXPECT_EQ("host-b", b.peers.myHostId());
    EXPECT_EQ(b.slaveCnx.GetPtr(), b.peers.slaveConnection("host-d").GetPtr());
}

}  // namespace
