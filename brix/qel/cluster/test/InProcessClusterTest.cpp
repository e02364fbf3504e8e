// Three hosts' cluster managers in one process on one simulated scheduler,
// an in-memory network and an in-memory datastore (InProcessCluster.h).

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "brix/public/InventoryChanges.h"
#include "brix/qel/cluster/datastores/TarvoUtils.h"
#include "brix/qel/cluster/test/InProcessCluster.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "quillet/system/Logger.h"

namespace {

using namespace Brix::Cluster;
using InProcess::Host;
using InProcess::InProcessCluster;
using InProcess::kSecond;
using InProcess::kStep;
using Quillet::Ref;

// The cluster's log at its most detailed, written out when the test failed.
class FailureLog {
  public:
    ~FailureLog() {
        if (::testing::Test::HasFailure()) std::cerr << _capture.Get();
    }

  private:
    // Before the capture, which takes the logger as it is.
    struct Detailed {
        Detailed() {
            Quillet::Service::GetDefaultLogger()->SetLevel(Quillet::Service::Level::Trivia);
        }
    } _detailed;
    KvxTest::LogCapture _capture;
};

// The three hosts elect one master and the other two join it; then one
// slave falls silent (no messages either way, no heartbeat file writes).
// The master declares it dead on the pass the shared clock first passes a
// host time-out after its last heartbeat reply, not one pass sooner; the
// other slave stays live and there is one master throughout.
TEST(InProcessCluster, ThreeHostsElectOneMasterAndASilentSlaveIsDeadAfterTheHostTimeout) {
    FailureLog log;
    InProcessCluster cluster({"host-a", "host-b", "host-c"});
    std::vector<Host*> slaves;
    Host* master = cluster.ElectAndJoin(slaves);
    ASSERT_NE(master, nullptr);
    Host* silent = slaves[0];
    Host* other = slaves[1];
    const int64_t fileBefore = cluster.storage.MtimeOf("/" + silent->id + "-hb");
    EXPECT_GT(fileBefore, 0) << "no heartbeat file of " << silent->id;

    silent->silent = true;
    const int64_t lastReply = cluster.net.lastHeartbeatReplyUs.at(silent->id);
    const int64_t deadline = lastReply + cluster.settings.liveness.hostTimeoutUs;
    auto deathReport = [&] { return cluster.FirstReport(master->id, silent->id, SlaveState::Dead); };
    for (int second = 0; second < 30 && !deathReport(); ++second) cluster.Second();
    const std::optional<int64_t> deadAt = deathReport();
    ASSERT_TRUE(deadAt.has_value()) << "the silent slave was never declared dead";
    EXPECT_GT(*deadAt, deadline) << "declared dead before the host time-out";
    EXPECT_LE(*deadAt, deadline + kStep) << "declared dead later than the first pass after it";
    // Its file stood still: it was never taken for partitioned.
    EXPECT_EQ(fileBefore, cluster.storage.MtimeOf("/" + silent->id + "-hb"));
    EXPECT_FALSE(cluster.FirstReport(master->id, silent->id, SlaveState::Partitioned));
    EXPECT_EQ(SlaveState::Live, cluster.Reported(master->id, other->id));
    EXPECT_EQ(ElectionState::Slave, other->cm->GetCurState());
    EXPECT_EQ(master, cluster.Master());
}

// Each host's modules reach their own agent's objects: its cluster manager
// and the cluster file-system library its Initialize made, which a later
// host's Initialize does not take from it.
TEST(InProcessCluster, EachHostsPeersAreItsOwn) {
    InProcessCluster cluster({"host-a", "host-b", "host-c"});
    std::set<TarvoUtils*> libraries;
    for (auto& host : cluster.net.hosts) {
        Brix::AgentPeers& peers = host->context->Peers();
        EXPECT_EQ(static_cast<ClusterManager*>(host->cm.GetPtr()), peers.Cluster()) << host->id;
        EXPECT_NE(nullptr, peers.Tarvo()) << host->id;
        libraries.insert(peers.Tarvo());
    }
    EXPECT_EQ(3u, libraries.size());
}

// Each agent's cluster manager is the one its own "cluster manager" row
// made on its context and its "cluster manager run" row started on its
// host's network; none becomes the process's manager.
TEST(InProcessCluster, EachAgentsManagerIsItsRowsAndNotTheProcesss) {
    ClusterManager* const processManager = ClusterManager::GetInstance();
    InProcessCluster cluster({"host-a", "host-b", "host-c"});
    std::vector<Host*> slaves;
    ASSERT_NE(cluster.ElectAndJoin(slaves), nullptr);
    for (auto& host : cluster.net.hosts) {
        EXPECT_EQ(static_cast<ClusterManager*>(host->cm.GetPtr()),
                  host->context->Peers().Cluster())
            << host->id;
        EXPECT_EQ(host->context.GetPtr(), &host->cm->Context()) << host->id;
        EXPECT_TRUE(host->network->accepting) << host->id;
    }
    EXPECT_EQ(processManager, ClusterManager::GetInstance());
}

// Each agent runs its own main loop and election loop on its scheduler, as
// the program does: both run there second after second until its agent
// stops; then neither runs again, while the other agents' go on.
TEST(InProcessCluster, EachAgentRunsItsOwnLoopsUntilItStops) {
    FailureLog log;
    InProcessCluster cluster({"host-a", "host-b", "host-c"});
    std::vector<Host*> slaves;
    ASSERT_NE(cluster.ElectAndJoin(slaves), nullptr);
    const char* const loops[] = {"ClusterMainLoop", "ElectionLoop"};
    // The items each agent's loops ran over five seconds, by "<agent> <loop>".
    auto fiveSeconds = [&] {
        const size_t from = cluster.scheduler.Trace().size();
        for (int second = 0; second < 5; ++second) cluster.Second();
        std::map<std::string, int> runs;
        const std::vector<std::string> trace = cluster.scheduler.Trace();
        for (size_t i = from; i < trace.size(); ++i) {
            std::istringstream line(trace[i]);
            std::string time, agent, kind, number, name;
            line >> time >> agent >> kind >> number >> name;
            ++runs[agent + " " + name];
        }
        return runs;
    };
    std::map<std::string, int> runs = fiveSeconds();
    for (auto& host : cluster.net.hosts)
        for (const char* loop : loops)
            EXPECT_GE(runs[host->id + " " + loop], 4) << host->id;

    Host* stopped = slaves[0];
    cluster.StopAgent(*stopped);
    runs = fiveSeconds();
    for (auto& host : cluster.net.hosts)
        for (const char* loop : loops)
            if (host.get() == stopped)
                EXPECT_EQ(0, runs[host->id + " " + loop]) << loop;
            else
                EXPECT_GE(runs[host->id + " " + loop], 4) << host->id << " " << loop;
}

// Each host publishes on its own bus: every host reaches the datastore and
// tells its own bus so; nothing reaches the process bus.
TEST(InProcessCluster, EachHostPublishesOnItsOwnBus) {
    using Change = Brix::Notifications::CompatListChange;
    struct Counter final : Brix::Notifications::NotificationHandler<Change>, Quillet::ObjectImpl {
        void Handle(const Brix::Notifications::Notification<Change>*) override { ++count; }
        int count = 0;
    };
    FailureLog log;
    InProcessCluster cluster({"host-a", "host-b", "host-c"});
    std::map<std::string, Ref<Counter>> heard;
    Ref<Counter> onProcess(new Counter);
    ASSERT_TRUE(Brix::Notifications::ProcessBus().AddListener<Change>(onProcess.GetPtr()));
    for (auto& host : cluster.net.hosts) {
        heard[host->id] = new Counter;
        ASSERT_TRUE(host->bus->AddListener<Change>(heard[host->id].GetPtr()));
    }
    std::vector<Host*> slaves;
    Host* master = cluster.ElectAndJoin(slaves);
    Brix::Notifications::ProcessBus().RemoveListener<Change>(onProcess.GetPtr());
    ASSERT_NE(master, nullptr);
    EXPECT_EQ(onProcess->count, 0);
    for (auto& host : cluster.net.hosts) {
        host->bus->RemoveListener<Change>(heard[host->id].GetPtr());
        EXPECT_GE(heard[host->id]->count, 1) << host->id;
    }
}

// Slaves whose main loops pass every two seconds take up the election's
// change to Slave only after the master, passing eight times as often, has
// admitted them and sent its first heartbeat; it sends the next one only
// after an answer. The slaves still answer it and stay live.
TEST(InProcessCluster, SlavesWithSlowMainLoopsStayLive) {
    FailureLog log;
    InProcessCluster cluster({"host-a", "host-b", "host-c"});
    cluster.slowSlaves = true;
    std::vector<Host*> slaves;
    Host* master = cluster.ElectAndJoin(slaves);
    ASSERT_NE(master, nullptr);
    for (int second = 0; second < 30; ++second) cluster.Second();
    for (Host* slave : slaves) {
        EXPECT_EQ(SlaveState::Live, cluster.Reported(master->id, slave->id)) << slave->id;
        EXPECT_FALSE(cluster.FirstReport(master->id, slave->id, SlaveState::QELUnreachable))
            << slave->id;
        EXPECT_FALSE(cluster.FirstReport(master->id, slave->id, SlaveState::Dead)) << slave->id;
        EXPECT_EQ(ElectionState::Slave, slave->cm->GetCurState()) << slave->id;
    }
    EXPECT_EQ(master, cluster.Master());
}

// A slave cut from the network that still heartbeats on the shared
// datastore is partitioned, not dead: the master reads its heartbeat file
// moving on through its own view of the storage, once the slave's network
// heartbeat is late and before the host time-out would declare it dead.
// The slave is cut just after a write of its heartbeat file: the window from
// the check's start to the time-out holds one write period and one read
// period and no more, so cut at another phase the moving heartbeat may be
// read only as the time-out falls, which by design wins.
TEST(InProcessCluster, ASlaveCutFromTheNetworkThatStillHeartbeatsOnTheDatastoreIsPartitioned) {
    FailureLog log;
    InProcessCluster cluster({"host-a", "host-b", "host-c"});
    std::vector<Host*> slaves;
    Host* master = cluster.ElectAndJoin(slaves);
    ASSERT_NE(master, nullptr);
    Host* cut = slaves[0];
    const std::string hbFile = "/" + cut->id + "-hb";
    const int64_t written = cluster.storage.MtimeOf(hbFile);
    for (int second = 0; second < 10 && cluster.storage.MtimeOf(hbFile) == written; ++second)
        cluster.Second();
    const int64_t fileBefore = cluster.storage.MtimeOf(hbFile);
    ASSERT_NE(fileBefore, written) << "the slave never wrote its heartbeat file";
    cut->cut = true;
    const int64_t lastReply = cluster.net.lastHeartbeatReplyUs.at(cut->id);
    const int64_t deadline = lastReply + cluster.settings.liveness.hostTimeoutUs;
    for (int second = 0; second < 30; ++second) cluster.Second();
    const std::optional<int64_t> partitionedAt =
        cluster.FirstReport(master->id, cut->id, SlaveState::Partitioned);
    ASSERT_TRUE(partitionedAt.has_value()) << "the cut slave was never taken for partitioned";
    EXPECT_GT(*partitionedAt, lastReply + cluster.settings.liveness.hbCheckingStartUs);
    EXPECT_LE(*partitionedAt, deadline);
    EXPECT_FALSE(cluster.FirstReport(master->id, cut->id, SlaveState::Dead));
    EXPECT_EQ(SlaveState::Partitioned, cluster.Reported(master->id, cut->id));
    EXPECT_GT(cluster.storage.MtimeOf("/" + cut->id + "-hb"), fileBefore);
    EXPECT_EQ(SlaveState::Live, cluster.Reported(master->id, slaves[1]->id));
    EXPECT_EQ(master, cluster.Master());
}

// A slave's agent falls silent on a host that stays up, with ICMP on: the
// master pings the host over its own network. A host that answers is only
// unreachable, never dead; one that does not is dead once the ping time-out
// and the datastore heartbeat check have passed. No other agent pings it.
TEST(InProcessCluster, TheMasterPingsASilentSlaveOverItsOwnNetwork) {
    for (const bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "the host answers pings" : "the host answers no pings");
        FailureLog log;
        InProcessCluster cluster({"host-a", "host-b", "host-c"}, [](Brix::MemorySettings& s) {
            s.Set("qel.icmpPingTimeout", "5");
        });
        std::vector<Host*> slaves;
        Host* master = cluster.ElectAndJoin(slaves);
        ASSERT_NE(master, nullptr);
        Host* silent = slaves[0];
        silent->silent = true;
        silent->pingable = answers;
        for (int second = 0; second < 60; ++second) cluster.Second();
        EXPECT_TRUE(
            cluster.FirstReport(master->id, silent->id, SlaveState::QELUnreachable));
        EXPECT_EQ(answers ? SlaveState::QELUnreachable : SlaveState::Dead,
                  cluster.Reported(master->id, silent->id));
        EXPECT_GT(master->pings->Passes(silent->id), 0);
        EXPECT_EQ(answers, master->pings->Replies(silent->id) > 0);
        for (Host* slave : slaves)
            EXPECT_EQ(0, slave->pings->Passes(silent->id)) << slave->id;
        EXPECT_EQ(SlaveState::Live, cluster.Reported(master->id, slaves[1]->id));
        EXPECT_EQ(master, cluster.Master());
    }
}

// A host that hears of a newer version from a host it has not joined
// fetches it over a connection of its agent's own network, as it reaches
// every peer: here the in-memory one, whose far end accepts it; no socket
// of the process's is made, which would reach the machine's loopback.
TEST(InProcessCluster, AVersionHeardFromAHostNotJoinedIsFetchedOverTheAgentsNetwork) {
    InProcessCluster cluster({"host-a", "host-b"});
    Host& asker = *cluster.net.hosts[0];
    Host& other = *cluster.net.hosts[1];
    int accepted = 0;
    other.network->accepting = [&accepted](MsgConnection*, MsgLib::DeadConnectionCallback&) {
        ++accepted;
    };
    Ref<ClusterManagerImpl> cm = asker.cm;
    cluster.scheduler.Agent(asker.id).RunNamedWorkItem("version", [&cluster, cm, &other] {
        cm->Store().VersionChange(0, 5, other.id, other.address, 8182, cluster.scheduler.NowUs());
    });
    cluster.Settle();
    EXPECT_EQ(1, accepted);
    EXPECT_EQ(1u, cluster.net.lastConnectedUs.count(asker.id));
}

// The gateway, every host's isolation address, answers a host whose link is
// up on either side of a partition; a cut host, or one gone silent, hears
// nothing from it, as from any other host.
TEST(InProcessCluster, TheGatewayAnswersEveryHostWhoseLinkIsUp) {
    InProcessCluster cluster({"host-a", "host-b"});
    Host& a = *cluster.net.hosts[0];
    Host& b = *cluster.net.hosts[1];
    const std::string gateway = InProcess::Network::kGateway;
    struct Case {
        const char* name;
        bool cut, silent;
        int side;
        bool reachesGateway, reachesPeer;
    };
    for (const Case& c : std::vector<Case>{{"up", false, false, 0, true, true},
                                           {"partitioned", false, false, 1, true, false},
                                           {"cut", true, false, 0, false, false},
                                           {"silent", false, true, 0, false, false}}) {
        SCOPED_TRACE(c.name);
        a.cut = c.cut;
        a.silent = c.silent;
        a.side = c.side;
        EXPECT_EQ(c.reachesGateway, cluster.net.PingReaches(a.id, gateway));
        EXPECT_EQ(c.reachesPeer, cluster.net.PingReaches(a.id, b.address));
        EXPECT_TRUE(cluster.net.PingReaches(b.id, gateway));
    }
    a.cut = a.silent = false;
    a.side = 0;
}

// Two masters, kept apart until each has its own term, meet again over a
// link that loses every datagram from the worse to the better. The worse
// one hears the better one and verifies it on a connection, which the loss
// delays but does not drop: it gives way and joins within seconds, instead
// of taking the better one for invalid for a minute.
TEST(InProcessCluster, AMasterVerifiesABetterOneOverALinkThatLosesItsDatagrams) {
    FailureLog log;
    InProcessCluster cluster({"host-a", "host-b"});
    Host* worse = cluster.net.hosts[0].get();
    Host* better = cluster.net.hosts[1].get();
    InProcess::Network& net = cluster.net;
    cluster.checkOneMaster = false;
    net.fate = [](const std::string&, const std::string&, bool) { return -1; };
    for (int second = 0; second < 30; ++second) cluster.Second();
    ASSERT_EQ(ElectionState::Master, worse->cm->GetCurState());
    ASSERT_EQ(ElectionState::Master, better->cm->GetCurState());

    net.fate = [&net, worse](const std::string& from, const std::string&, bool datagram) {
        return datagram && net.Find(from) == worse ? -1 : 0;
    };
    for (int second = 0; second < 20; ++second) cluster.Second();
    EXPECT_EQ(ElectionState::Master, better->cm->GetCurState());
    EXPECT_EQ(ElectionState::Slave, worse->cm->GetCurState());
    EXPECT_EQ(SlaveState::Live, cluster.Reported(better->id, worse->id));
    net.fate = nullptr;
}

// A cluster that ran and ended leaves none of its cluster managers behind,
// nor what they hold: the test's references are the last ones, whether an
// agent stopped before the end or ran to it.
TEST(InProcessCluster, AnEndedClusterFreesItsManagers) {
    auto cluster = std::make_unique<InProcessCluster>(
        std::vector<std::string>{"host-a", "host-b", "host-c"});
    std::vector<Host*> slaves;
    ASSERT_NE(cluster->ElectAndJoin(slaves), nullptr);
    std::vector<Ref<ClusterManagerImpl>> managers;
    for (auto& host : cluster->net.hosts) managers.push_back(host->cm);
    cluster->StopAgent(*slaves[0]);
    for (int second = 0; second < 3; ++second) cluster->Second();
    cluster.reset();
    for (const Ref<ClusterManagerImpl>& cm : managers) EXPECT_EQ(1, cm->GetRefCount());
}

}  // namespace
