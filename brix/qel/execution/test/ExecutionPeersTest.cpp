// Two agents in one process: the execution peers made over each agent's
// context answer from that agent's cluster manager, and what reaches an
// agent's execution manager (its bus, its actions' hosts) reaches that
// agent's, never the other's nor a process-wide one.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "brix/public/InventoryChanges.h"
#include "brix/qel/cluster/ClusterManager.h"
#include "brix/qel/common/AgentContext.h"
#include "brix/qel/events/Notifications.h"
#include "brix/qel/execution/ExecutionManager.h"
#include "brix/qel/execution/FailoverAction.h"
#include "brix/qel/execution/StartSecondaryAction.h"
#include "brix/qel/execution/test/TestActions.h"
#include "brix/qel/inventory/InventoryManagerImpl.h"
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
using Brix::Execution::ExecutionManagerImpl;
using Brix::Execution::ExecutionPeers;
using ClusterTest::FakeConnection;
using Quillet::Ref;

// One agent: its context with a bus of its own, its cluster manager (a
// master with one slave) and the execution peers made over the context
// before the cluster manager installs itself, as the module start may.
struct Agent {
    Agent(Brix::SteppableScheduler& clock, const std::string& id, const std::string& slaveId)
        : context(new Brix::AgentContext(clock, [&clock] { return clock.UtcUs(); }, nullptr,
                                         new Brix::Notifications::Bus)),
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

// An agent whose execution manager was started over its context, after
// its inventory, as the module start does.
struct Started : Agent {
    Started(Brix::SteppableScheduler& clock, const std::string& hostId)
        : Agent(clock, hostId, hostId + "-slave"),
          id(hostId),
          inventory(new Brix::Inventory::InventoryManagerImpl(context)) {
        context->Peers().Install(
            static_cast<Brix::Inventory::InventoryManager*>(inventory.GetPtr()));
        EXPECT_TRUE(ExecutionManagerImpl::Init(context));
        execution = context->Peers().Execution();  // kept past the next agent's start
    }
    std::string id;
    Ref<Brix::Inventory::InventoryManagerImpl> inventory;
    Ref<ExecutionManagerImpl> execution;
};

// Whether a slave's manager took an execution message as its own to
// answer: a command from a host that is not its master closes the
// connection, while a manager still in election ignores it.
bool TakesMessagesAsSlave(ExecutionManagerImpl& manager) {
    Ref<FakeConnection> stranger(new FakeConnection);
    Ref<MsgLib::Msg> command(new MsgLib::Msg(0, 12));
    manager.ProcessMsg(stranger.GetPtr(), command.GetPtr());
    return stranger->closed;
}

// A finished start of a secondary that lumd knows as lumdVmId.
class FinishedStart final : public ExecutionTest::TestAction {
  public:
    explicit FinishedStart(const std::string& lumdVmId)
        : TestAction(Brix::Execution::kFtRestartSecondary, "/vol/ds/p/p.tqx", "op-p") {
        _hostServiceVmId = lumdVmId;
    }
    bool Succeeded() const override { return true; }
};

// What reaches one agent's execution manager, and how that manager shows it
// came.
struct Reach {
    const char* what;
    std::function<void(Started&)> send;
    std::function<bool(Started&)> arrived;
};

TEST(ExecutionPeers, WhatReachesAnAgentsExecutionManagerReachesItsOwn) {
    KvxTest::ConfigPath();
    const std::vector<Reach> reaches = {
        {"the cluster state published on the agent's bus",
         [](Started& agent) {
             Brix::Notifications::Notification<Brix::Notifications::ClusterStateChange> n(
                 new Brix::Notifications::ClusterStateChange(2));
             n.NotifyListeners(agent.context->Notifications());
         },
         [](Started& agent) { return TakesMessagesAsSlave(*agent.execution); }},
        {"the failover host's VM monitoring",
         [](Started& agent) {
             Brix::Execution::InventoryFailoverHost(*agent.inventory, agent.context)
                 .monitorVm("lumd-vm-7", true);
         },
         [](Started& agent) { return agent.execution->IsVmMonitored("lumd-vm-7"); }},
        {"the start-secondary host's completion, which ends the VM's monitoring",
         [](Started& agent) {
             Brix::Execution::InventorySecondaryHost(*agent.inventory)
                 .completed(new FinishedStart("lumd-vm-8"));
         },
         [](Started& agent) { return !agent.execution->IsVmMonitored("lumd-vm-8"); }},
    };
    for (const Reach& reach : reaches)
        for (int to : {0, 1}) {
            Brix::SteppableScheduler clock(1'000'000'000);
            Started a(clock, "host-a"), b(clock, "host-b");
            for (Started* agent : {&a, &b}) {
                ASSERT_EQ(agent->execution.GetPtr(), agent->context->Peers().Execution());
                agent->execution->MonitorVm("lumd-vm-8", true);
            }
            Started& sent = to == 0 ? a : b;
            Started& other = to == 0 ? b : a;
            reach.send(sent);
            EXPECT_TRUE(reach.arrived(sent)) << reach.what << ", sent to " << sent.id;
            EXPECT_FALSE(reach.arrived(other)) << reach.what << ", sent to " << sent.id;
        }
}

// A manager that goes leaves its agent's peers and bus, and the other
// agent's manager stays.
TEST(ExecutionPeers, AnExecutionManagerThatGoesLeavesItsAgent) {
    KvxTest::ConfigPath();
    Brix::SteppableScheduler clock(1'000'000'000);
    Started a(clock, "host-a"), b(clock, "host-b");
    a.execution = nullptr;  // b's start replaced it as the singleton
    EXPECT_EQ(nullptr, a.context->Peers().Execution());
    EXPECT_EQ(b.execution.GetPtr(), b.context->Peers().Execution());
    EXPECT_EQ(b.execution.GetPtr(), ExecutionManagerImpl::GetInstance());
    // What a publishes now reaches no manager.
    Brix::Notifications::Notification<Brix::Notifications::ClusterStateChange> n(
        new Brix::Notifications::ClusterStateChange(2));
    n.NotifyListeners(a.context->Notifications());
    EXPECT_FALSE(TakesMessagesAsSlave(*b.execution));
}

}  // namespace
