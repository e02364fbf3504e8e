// Three hosts' cluster managers in one process, each with its own agent
// context over one steppable clock: the election's datagrams and the agent
// transport go through an in-memory network, and the one datastore every
// host heartbeats on is an in-memory file system that each host sees
// through its own view (its own open-path registry and lock holder name);
// each host pings over the same network.
// Everything runs on the test's thread but the managers' datastore I/O
// queues, which the test waits for after each pass.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brix/public/DsStateChange.h"
#include "brix/public/InventoryChanges.h"
#include "brix/qel/cluster/ClusterLoggers.h"
#include "brix/qel/cluster/ClusterManagerImpl.h"
#include "brix/qel/cluster/datastores/TarvoUtils.h"
#include "brix/qel/cluster/test/MemoryFileSystem.h"
#include "brix/qel/cluster/test/MemoryPings.h"
#include "brix/qel/common/AgentContext.h"
#include "brix/qel/transport/QelMsgs.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "quillet/ssl/SSLBindingInfo.h"
#include "quillet/system/Logger.h"

namespace {

using namespace Brix::Cluster;
using Brix::SteppableScheduler;
using InMemory::HostFiles;
using InMemory::MemoryStorage;
using Quillet::Ref;

constexpr int64_t kSecond = 1'000'000;
constexpr int64_t kStep = kSecond / 4;
const std::string kDatastore = "/vol/ds1";

// ---------------------------------------------------------------- network

class Network;
class MemoryConnection;

// Closes asked for on other threads than the test's (the membership closes
// a dropped master's connection on a process-wide work item), kept for the
// test's thread to do: the network and the connections' ends are the test
// thread's alone. Shared with the connections, as such a work item may run
// after the network is gone; then it is shut and keeps nothing.
struct ForeignCloses {
    std::mutex lock;
    bool shut = false;
    std::vector<Ref<MemoryConnection>> asked;
};

// One end of an in-memory agent connection: what it sends is queued for the
// other end's manager.
class MemoryConnection final : public MsgConnection, public Quillet::ObjectImpl {
  public:
    MemoryConnection(Network& net, std::string from, std::string to);
    void Send(MsgLib::Msg* msg) override;
    void AsyncRead() override {}
    void CloseAndWait() override;
    void Close() override;
    bool IsClosed() override { return closed; }
    void SetTimeout(int32_t) override {}
    void GetPeerAddress(std::string& address, int& port) override {
        address = to;
        port = 8182;
    }
    void SetName(const std::string& name) override { _name = name; }
    std::string GetName() override { return _name; }
    void GetPeerBindingInfo(Ref<Quillet::System::SSLBindingInfo>& out) override { out = nullptr; }

    Network& net;
    const std::string from, to;  // host ids
    Ref<MemoryConnection> peer;   // cleared by Close
    MsgLib::DeadConnectionCallback dead;
    bool closed = false;

  private:
    std::string _name;
    const std::shared_ptr<ForeignCloses> _foreign;
    const std::thread::id _testThread;
};

// One host's election datagrams, to and from the hosts' addresses.
class MemoryElection final : public ElectionPlatform {
  public:
    MemoryElection(Network& net, std::string host, std::string address)
        : _net(net), _host(std::move(host)), _address(std::move(address)) {}
    bool SetupSockets(const ClusterHostList& list, const std::string& self) override {
        _destinations.clear();
        for (const ClusterHostEntry& host : list.hosts)
            if (host.hostId != self)
                for (const std::string& address : host.addresses) _destinations.push_back(address);
        return true;
    }
    size_t GetDestinationCount() override { return _destinations.size(); }
    std::string GetDestination(size_t index) override { return _destinations[index]; }
    void SendTo(size_t index, const std::string& datagram) override;
    void Reply(const ElectionPeer& peer, const std::string& datagram) override;
    bool SetFirewall(bool) override { return true; }
    int64_t GetNodeGoodnessSetting() override { return 0; }
    uint32_t GetInventoryDatastoreCount() override { return 1; }
    void PostEvent(const std::string&, const std::string&, const std::string&,
                   const std::string&) override {}
    void StartVerification(const std::string& hostId, const std::string&, const std::string&,
                           uint32_t, uint64_t electionId) override;
    void CloseVerification(const std::string&) override {}

  private:
    Network& _net;
    const std::string _host, _address;
    std::vector<std::string> _destinations;
};

struct Host {
    std::string id, address;
    Ref<HostFiles> files;
    Ref<Brix::Notifications::Bus> bus{new Brix::Notifications::Bus};
    std::shared_ptr<InMemory::MemoryPings> pings;
    Ref<Brix::AgentContext> context;
    std::unique_ptr<MemoryElection> platform;
    Ref<ClusterManagerImpl> cm;
    bool silent = false;  // neither runs nor is reached
    bool cut = false;     // runs, but no message reaches it or leaves it
    // Its address answers pings while it is not cut, silent or not: the
    // host is up, whether its agent is or not.
    bool pingable = true;
};

// Holds what is in flight; Pump delivers it in order, and what the
// deliveries send, until nothing is left.
class Network {
  public:
    explicit Network(SteppableScheduler& clock) : clock(clock) {}
    ~Network() {
        std::vector<Ref<MemoryConnection>> dropped;
        std::lock_guard<std::mutex> hold(foreign->lock);
        foreign->shut = true;
        dropped.swap(foreign->asked);
    }

    // By id or by address.
    Host* Find(const std::string& key) {
        for (auto& host : hosts)
            if (host->id == key || host->address == key) return host.get();
        return nullptr;
    }
    bool Reaches(const std::string& from, const std::string& to) {
        Host* a = Find(from);
        Host* b = Find(to);
        return a && b && !a->silent && !b->silent && !a->cut && !b->cut;
    }
    bool PingReaches(const std::string& from, const std::string& to) {
        Host* a = Find(from);
        Host* b = Find(to);
        return a && b && !a->silent && !a->cut && !b->cut && b->pingable;
    }
    void Queue(const std::string& from, const std::string& to, std::function<void()> run) {
        if (Reaches(from, to)) _queue.push_back(std::move(run));
    }
    void Pump() {
        TakeForeignCloses();
        for (int guard = 0; guard < 100'000 && !_queue.empty(); ++guard) {
            std::function<void()> run = std::move(_queue.front());
            _queue.pop_front();
            run();
            if (_queue.empty()) TakeForeignCloses();
        }
        ASSERT_TRUE(_queue.empty()) << "the messages did not settle";
    }

    // The connector of host from: the master's end is handed to its
    // acceptor at once.
    void Connect(const std::string& from, const std::string& to,
                 const MsgLib::DeadConnectionCallback& dead, Ref<MsgConnection>& out) {
        Host* master = Find(to);
        if (!master || !Reaches(from, to)) throw std::runtime_error("Operation timed out");
        Ref<MemoryConnection> ours(new MemoryConnection(*this, from, to));
        Ref<MemoryConnection> theirs(new MemoryConnection(*this, to, from));
        ours->peer = theirs;
        theirs->peer = ours;
        ours->dead = dead;
        theirs->SetName(from);
        master->cm->Membership().AcceptComplete(nullptr, theirs.GetPtr(), theirs->dead);
        out = ours;
    }

    void Deliver(MemoryConnection& to, const Ref<MsgLib::Msg>& msg) {
        Host* host = Find(to.from);
        if (to.closed || !host) return;
        if (msg->GetType() == QEL_SM_HEARTBEAT_MSG) lastHeartbeatReplyUs[to.to] = clock.NowUs();
        host->cm->ReadComplete(&to, msg.GetPtr());
    }

    SteppableScheduler& clock;
    const std::thread::id testThread = std::this_thread::get_id();
    const std::shared_ptr<ForeignCloses> foreign = std::make_shared<ForeignCloses>();
    std::vector<std::unique_ptr<Host>> hosts;
    // When each slave's last heartbeat reply reached its master.
    std::map<std::string, int64_t> lastHeartbeatReplyUs;

  private:
    void TakeForeignCloses();

    std::deque<std::function<void()>> _queue;
};

MemoryConnection::MemoryConnection(Network& net, std::string from, std::string to)
    : net(net), from(std::move(from)), to(std::move(to)), _foreign(net.foreign),
      _testThread(net.testThread) {}

void MemoryConnection::CloseAndWait() {
    if (std::this_thread::get_id() == _testThread) return Close();
    std::lock_guard<std::mutex> hold(_foreign->lock);
    if (!_foreign->shut) _foreign->asked.push_back(Ref<MemoryConnection>(this));
}

void Network::TakeForeignCloses() {
    std::vector<Ref<MemoryConnection>> asked;
    {
        std::lock_guard<std::mutex> hold(foreign->lock);
        asked.swap(foreign->asked);
    }
    for (const Ref<MemoryConnection>& connection : asked) connection->Close();
}

void MemoryConnection::Send(MsgLib::Msg* msg) {
    if (closed) throw std::runtime_error("connection closed");
    Ref<MemoryConnection> target = peer;
    Ref<MsgLib::Msg> held(msg);
    Network& network = net;
    network.Queue(from, to, [&network, target, held] {
        if (target) network.Deliver(*target, held);
    });
}

void MemoryConnection::Close() {
    if (closed) return;
    closed = true;
    Ref<MemoryConnection> other = peer;
    peer = nullptr;
    if (!other || other->closed) return;
    other->closed = true;
    other->peer = nullptr;
    // The other end learns of it as a dead connection, after this call.
    net.Queue(to, from, [other] {
        if (other->dead) other->dead(other.GetPtr());
    });
}

void MemoryElection::SendTo(size_t index, const std::string& datagram) {
    ElectionPeer peer{_address, 8182};
    const std::string to = _destinations[index];
    Network& net = _net;
    net.Queue(_host, to, [&net, to, datagram, peer] {
        if (Host* host = net.Find(to))
            host->cm->GetElection()->OnDatagram(net.clock.NowUs(), datagram.data(),
                                                 datagram.size(), peer);
    });
}

void MemoryElection::Reply(const ElectionPeer& peer, const std::string& datagram) {
    ElectionPeer self{_address, 8182};
    const std::string to = peer.address;
    Network& net = _net;
    net.Queue(_host, to, [&net, to, datagram, self] {
        if (Host* host = net.Find(to))
            host->cm->GetElection()->OnDatagram(net.clock.NowUs(), datagram.data(),
                                                 datagram.size(), self);
    });
}

void MemoryElection::StartVerification(const std::string& hostId, const std::string&,
                                       const std::string&, uint32_t, uint64_t electionId) {
    Network& net = _net;
    const std::string self = _host;
    net.Queue(_host, hostId, [&net, self, hostId, electionId] {
        Host* master = net.Find(hostId);
        Host* asker = net.Find(self);
        if (!master || !asker) return;
        VerifyMasterReply reply = master->cm->GetElection()->AnswerVerify(electionId);
        asker->cm->GetElection()->OnVerifyReply(net.clock.NowUs(), hostId, reply);
    });
}

// ---------------------------------------------------------------- cluster

std::string AddressOf(size_t index) {
    return "127.0.0." + std::to_string(index + 2);
}

ClusterSettings InProcessSettings() {
    ClusterSettings settings;
    settings.useSSL = false;
    settings.ioThreads = 1;
    settings.ioRetryThreads = 1;
    // No ICMP: the hosts have no addresses, and a silent slave is decided
    // by its network heartbeats and its datastore heartbeat alone.
    settings.liveness.reread->icmpPingTimeoutUs = 0;
    settings.liveness.reread->deadIcmpPingIntervalUs = 0;
    // The master reads the heartbeat files it watches at every pass.
    settings.hbCheck.checkIntervalUs = 0;
    settings.election.startupTimeoutUs = 5 * kSecond;
    settings.election.startupDelayUs = 5 * kSecond;
    settings.election.masterTimeoutUs = 10 * kSecond;
    settings.election.electionTimeoutUs = 10 * kSecond;
    settings.election.msgFrequencyUs = kSecond;
    return settings;
}

class InProcessCluster {
  public:
    // adjust changes the hosts' settings before the managers are made.
    explicit InProcessCluster(
        const std::vector<std::string>& ids,
        const std::function<void(ClusterSettings&)>& adjust = nullptr)
        : clock(1'000 * kSecond), storage(clock, {"/vol", kDatastore}), net(clock) {
        KvxTest::ConfigPath();
        auto list = std::make_shared<ClusterHostList>();
        list->version = 1;
        list->faultDomainId = "domain-1";
        for (const std::string& id : ids) {
            ClusterHostEntry entry;
            entry.hostId = entry.hostName = id;
            // Loopback addresses, as the election wants numeric ones: the
            // network below carries them by their text alone.
            entry.addresses = {AddressOf(list->hosts.size())};
            entry.heartbeatDatastores = {kDatastore};
            list->hosts.push_back(entry);
        }
        settings = InProcessSettings();
        if (adjust) adjust(settings);
        for (size_t i = 0; i < ids.size(); ++i) {
            const std::string& id = ids[i];
            auto host = std::make_unique<Host>();
            host->id = id;
            host->address = AddressOf(i);
            host->files = new HostFiles(storage, id);
            host->pings = std::make_shared<InMemory::MemoryPings>(
                clock, [this, id](const std::string& address) {
                    return net.PingReaches(id, address);
                });
            host->context = new Brix::AgentContext(
                clock, [this] { return clock.UtcUs(); }, host->files, host->bus, nullptr,
                nullptr, nullptr, host->pings);
            host->platform = std::make_unique<MemoryElection>(net, id, host->address);
            host->cm = new ClusterManagerImpl(settings, clock.NowUs(), host->context);
            host->context->Peers().Install(host->cm.GetPtr());  // as Init does
            net.hosts.push_back(std::move(host));
        }
        for (auto& host : net.hosts) {
            ClusterManagerImpl& cm = *host->cm;
            const std::string id = host->id;
            cm.SetHostId(id);
            cm.SetElectionPlatform(host->platform.get());
            cm.SetConnector([this, id](const std::string&, const std::string&,
                                       const std::string& address, uint32_t, uint32_t,
                                       const MsgLib::DeadConnectionCallback& dead,
                                       Ref<MsgConnection>& out) {
                net.Connect(id, address, dead, out);
            });
            cm.Initialize(list);
            cm.Datastores().SetDatastoreTypeLookup([](const std::string& path, uint32_t& type) {
                type = 1;
                return path == kDatastore;
            });
            cm.SetSlaveStateSink([this, id](const std::string& slave, SlaveState state, bool) {
                reports.push_back({clock.NowUs(), id, slave, state});
            });
            // Every host mounts the datastore.
            using Change = Brix::Notifications::DsStateChange;
            Ref<Change> mounted(new Change(kDatastore, Change::Added, 1, {}));
            mounted->accessible = true;
            cm.Datastores().QueueDsNotification(new Brix::Notifications::Notification<Change>(mounted.GetPtr()));
            cm.GetIoWorkQueue()->Start(false);
            cm.GetIoRetryWorkQueue()->Start(false);
            ClusterElection* election = cm.GetElection();
            election->HostAgentConnectionChanged(2);
            election->ClearUninitializedReason(kReasonTcpSockets);
            election->UpdateDatastoreCount(1);
        }
    }
    ~InProcessCluster() {
        for (auto& host : net.hosts) {
            host->cm->Membership().ChangeElectionState(0, ElectionState::Startup, nullptr);
            host->cm->Membership().MainLoopPass(clock.NowUs());
            host->cm->GetIoWorkQueue()->WaitIdle(5000);
            host->cm->GetIoRetryWorkQueue()->WaitIdle(5000);
            if (std::shared_ptr<Brix::AgentPings> ping = host->cm->GetPingService())
                ping->Shutdown();
        }
    }

    // A second in four steps: at each, every running host's election, then
    // its main-loop pass and its datastore I/O, the messages delivered after
    // each. (A woken main loop passes as soon as an election change comes;
    // passing every step stands for that.) With slowSlaves the main loop of
    // a host that the election has not made master passes only every two
    // seconds, as a loop too busy to be woken.
    void Second() {
        for (int quarter = 0; quarter < 4; ++quarter) {
            clock.Step(kStep);
            for (auto& host : net.hosts)
                if (!host->silent) host->cm->GetElection()->Poll(clock.NowUs());
            net.Pump();
            for (auto& host : net.hosts) {
                if (host->silent) continue;
                if (slowSlaves && clock.NowUs() / kStep % 8 != 7 &&
                    host->cm->GetElection()->GetState() != ElectionState::Master)
                    continue;
                host->cm->Membership().MainLoopPass(clock.NowUs());
                host->cm->GetIoWorkQueue()->WaitIdle(5000);
                net.Pump();
            }
            CheckOneMaster();
        }
    }

    void CheckOneMaster() {
        // A host cut from the others is master of its own side.
        int masters = 0;
        for (auto& host : net.hosts)
            if (!host->cut && host->cm->GetElection()->GetState() == ElectionState::Master)
                ++masters;
        EXPECT_LE(masters, 1) << "at " << clock.NowUs();
        if (masterSeen) {
            EXPECT_EQ(1, masters) << "at " << clock.NowUs();
        }
        if (masters == 1) masterSeen = true;
    }

    Host* Master() {
        for (auto& host : net.hosts)
            if (!host->cut && host->cm->GetElection()->GetState() == ElectionState::Master)
                return host.get();
        return nullptr;
    }

    // Runs until a master is elected and the others have joined it as
    // slaves, then five seconds more; the master, or null (failed).
    Host* ElectAndJoin(std::vector<Host*>& slaves) {
        Host* master = nullptr;
        for (int second = 0; second < 60 && !master; ++second) {
            Second();
            master = Master();
        }
        EXPECT_NE(master, nullptr) << "no master elected";
        if (!master) return nullptr;
        for (auto& host : net.hosts)
            if (host.get() != master) slaves.push_back(host.get());
        for (int second = 0; second < 30; ++second) {
            Second();
            std::map<std::string, Ref<ClusterSlave>> joined;
            master->cm->GetSlaves(joined);
            bool all = joined.size() == slaves.size();
            for (auto& [id, slave] : joined) all = all && slave->state == SlaveState::Live;
            for (Host* slave : slaves)
                all = all && slave->cm->GetCurState() == ElectionState::Slave;
            if (all) break;
        }
        for (Host* slave : slaves) {
            EXPECT_EQ(ElectionState::Slave, slave->cm->GetCurState()) << slave->id;
            EXPECT_EQ(SlaveState::Live, Reported(master->id, slave->id)) << slave->id;
        }
        for (int second = 0; second < 5; ++second) Second();
        return ::testing::Test::HasFailure() ? nullptr : master;
    }

    // When the master first reported state for the slave, if it did.
    std::optional<int64_t> FirstReport(const std::string& master, const std::string& slave,
                                       SlaveState state) {
        for (const Report& r : reports)
            if (r.master == master && r.slave == slave && r.state == state) return r.atUs;
        return std::nullopt;
    }

    // The state the master reports for a slave last; Live before any.
    std::optional<SlaveState> Reported(const std::string& master, const std::string& slave) {
        std::optional<SlaveState> last;
        for (const Report& r : reports)
            if (r.master == master && r.slave == slave) last = r.state;
        return last;
    }

    struct Report {
        int64_t atUs;
        std::string master, slave;
        SlaveState state;
    };

    SteppableScheduler clock;
    MemoryStorage storage;
    Network net;
    ClusterSettings settings;
    std::vector<Report> reports;
    bool masterSeen = false;
    bool slowSlaves = false;
};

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
TEST(InProcessCluster, ASlaveCutFromTheNetworkThatStillHeartbeatsOnTheDatastoreIsPartitioned) {
    FailureLog log;
    InProcessCluster cluster({"host-a", "host-b", "host-c"});
    std::vector<Host*> slaves;
    Host* master = cluster.ElectAndJoin(slaves);
    ASSERT_NE(master, nullptr);
    Host* cut = slaves[0];
    const int64_t fileBefore = cluster.storage.MtimeOf("/" + cut->id + "-hb");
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

}  // namespace

// A slave's agent falls silent on a host that stays up, with ICMP on: the
// master pings the host over its own network. A host that answers is only
// unreachable, never dead; one that does not is dead once the ping time-out
// and the datastore heartbeat check have passed. No other agent pings it.
TEST(InProcessCluster, TheMasterPingsASilentSlaveOverItsOwnNetwork) {
    for (const bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "the host answers pings" : "the host answers no pings");
        FailureLog log;
        InProcessCluster cluster({"host-a", "host-b", "host-c"}, [](ClusterSettings& s) {
            s.liveness.reread->icmpPingTimeoutUs = 5 * kSecond;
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
