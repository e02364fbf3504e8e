#pragma once
// Hosts' cluster managers in one process, each made and started by its
// agent's cluster manager rows (ClusterModule.h), each with its own agent context
// on one simulated scheduler, seeded (SimulatedScheduler.h): each context
// takes the scheduler's Agent(id), so an agent's timers, work items and work
// queues (its datastore I/O queues among them) are the scheduler's entries,
// run on the test's thread in an order drawn from the seed, and a wait
// there (a storage hang) parks its entry instead of the thread. The
// election's datagrams and the agent transport go through an in-memory
// network, and the one datastore every host heartbeats on is an in-memory
// file system that each host sees through its own view (its own open-path
// registry and lock holder name). Each agent runs its own main loop and
// election loop as entries of its scheduler, as the program does; the
// callers only move the clock (RunFor, Settle) and set faults. An agent may
// run more of its program's rows than its cluster manager's, over a host of
// its own (AgentHosts, InProcessHosts.h).
//
// The network delivers what is sent in order, between the scheduler's
// items, unless a fate is set: it then drops a datagram or holds a message
// back for a while (a stream's messages keep their order), the clock
// stopping when it falls due. A stalled host's deliveries wait
// until it runs again. Between hosts out of reach of each other (a cut
// link, two sides) datagrams are lost and a stream's messages wait, until
// the hosts reach each other again or one of them goes silent.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brix/qel/cluster/ClusterManagerImpl.h"
#include "brix/qel/cluster/ClusterNetwork.h"
#include "brix/qel/cluster/test/MemoryFileSystem.h"
#include "brix/qel/cluster/test/MemoryPings.h"
#include "brix/qel/common/AgentContext.h"
#include "brix/qel/common/AgentSettings.h"
#include "brix/qel/common/QelModuleRow.h"
#include "brix/qel/common/SimulatedScheduler.h"
#include "kvx/common/KvxWorkQueue.h"
#include "quillet/ssl/SSLBindingInfo.h"

namespace InProcess {

constexpr int64_t kSecond = 1'000'000;
constexpr int64_t kStep = kSecond / 4;
inline const std::string kDatastore = "/vol/ds1";

class Network;
class MemoryConnection;

// One end of an in-memory agent connection: what it sends is queued for the
// other end's manager.
class MemoryConnection final : public ::MsgConnection, public Quillet::ObjectImpl {
  public:
    MemoryConnection(Network& net, std::string from, std::string to);
    void Send(MsgLib::Msg* msg) override;
    void AsyncRead() override {}
    void CloseAndWait() override { Close(); }
    void Close() override;
    bool IsClosed() override { return closed; }
    void SetTimeout(int32_t) override {}
    // The peer host's address, and its certificate (ThumbprintOf).
    void GetPeerAddress(std::string& address, int& port) override;
    void SetName(const std::string& name) override { _name = name; }
    std::string GetName() override { return _name; }
    void GetPeerBindingInfo(Quillet::Ref<Quillet::System::SSLBindingInfo>& out) override;

    Network& net;
    const std::string from, to;  // host ids
    Quillet::Ref<MemoryConnection> peer;  // cleared by Close
    MsgLib::DeadConnectionCallback dead;
    bool closed = false;

  private:
    std::string _name;
};

// One host's election datagrams, to and from the hosts' addresses.
class MemoryElection final : public Brix::Cluster::ElectionPlatform {
  public:
    MemoryElection(Network& net, std::string host, std::string address)
        : _net(net), _host(std::move(host)), _address(std::move(address)) {}
    bool SetupSockets(const Brix::Cluster::ClusterHostList& list,
                      const std::string& self) override;
    size_t GetDestinationCount() override { return _destinations.size(); }
    std::string GetDestination(size_t index) override { return _destinations[index]; }
    void SendTo(size_t index, const std::string& datagram) override;
    void Reply(const Brix::Cluster::ElectionPeer& peer, const std::string& datagram) override;
    bool SetFirewall(bool) override { return true; }
    int64_t GetNodeGoodnessSetting() override { return 0; }
    uint32_t GetInventoryDatastoreCount() override { return 1; }
    void PostEvent(const std::string&, const std::string&, const std::string&,
                   const std::string&) override {}
    void StartVerification(const std::string& hostId, const std::string&, const std::string&,
                           uint32_t, uint64_t electionId) override;
    void CloseVerification(const std::string&) override {}

  private:
    // A datagram from this host's address to the address given.
    void Send(const std::string& to, const std::string& datagram);

    Network& _net;
    const std::string _host, _address;
    std::vector<std::string> _destinations;
};

// The election's loop as the "ElectionLoop" work item of the agent's
// scheduler, paced as the program's loop on its sockets: a poll, then the
// first datagram to come before the next poll wanted or a message interval
// from now, whichever is sooner; when the election wants no poll, a
// wake-up. Datagrams wait in the loop's inbox, as in a socket's buffer.
// Stop asks it to end, which it does as it next runs.
class ElectionLoop {
  public:
    ElectionLoop(KvxScheduler& timers, int64_t msgFrequencyUs);
    void Start(const Quillet::Ref<Brix::Cluster::ClusterElection>& election);
    void Stop();
    void Receive(std::string datagram, Brix::Cluster::ElectionPeer from);

  private:
    struct State;
    static void Run(const std::shared_ptr<State>& state);
    const std::shared_ptr<State> _state;
};

// One host's view of the network, which its agent's context carries. Its
// loops are the agent's own (ElectionLoop, the membership's main loop).
// Nothing of the process's is touched: no transport to ready, no NIC to
// bind (its connections are in memory). With tls its connections count as
// the program's TLS ones, each end showing its host's certificate, so that
// what the agent checks of its peers' certificates is checked.
class HostNetwork final : public Brix::Cluster::ClusterNetwork {
  public:
    HostNetwork(Network& net, std::string host, std::string address, KvxScheduler& timers,
                int64_t msgFrequencyUs, bool tls = false)
        : _net(net),
          _host(host),
          _tls(tls),
          _timers(timers),
          _election(net, std::move(host), std::move(address)),
          _loop(timers, msgFrequencyUs) {}
    void Init() override {}
    void Start() override {}
    Quillet::Ref<Brix::Cluster::ClusterElection> MakeElection(
        Brix::Cluster::ElectionOwner& owner,
        const Brix::Cluster::ElectionSettings& settings,
        const Brix::Cluster::HostListRef& list, const std::string& hostId,
        SetFirewall) override;
    bool UsesTls() override { return _tls; }
    void BindNics(const std::vector<std::string>&) override {}
    void BindSources(const std::vector<std::string>&) override {}
    void Connect(const std::string& hostId, const std::string& thumbprint,
                 const std::string& address, uint32_t tcpPort, uint32_t timeoutMs,
                 const MsgLib::DeadConnectionCallback& dead,
                 Quillet::Ref<MsgConnection>& out) override;
    // As a socket's connect, it ends later, on the agent's own timers.
    void ConnectAsync(const std::string& hostId, const std::string& thumbprint,
                      const std::string& address, uint32_t tcpPort,
                      const MsgLib::ConnectCallback& connected,
                      const MsgLib::DeadConnectionCallback& dead,
                      Quillet::Ref<MsgConnection>& out) override;
    void Listen(Accept accept, const std::vector<std::string>&,
                const Listening& listening) override {
        accepting = std::move(accept);
        listening(true);
    }
    bool StopListening(const std::function<void()>& stopped = nullptr) override;
    void RunLoops(Brix::Cluster::ClusterMembership& membership) override;
    void StopLoops() override { _loop.Stop(); }
    // A datagram that reached this host.
    void Receive(std::string datagram, Brix::Cluster::ElectionPeer from) {
        _loop.Receive(std::move(datagram), std::move(from));
    }

    // Where the connections slaves make to this host go; empty until the
    // agent listens.
    Accept accepting;

  private:
    Network& _net;
    const std::string _host;
    const bool _tls;
    KvxScheduler& _timers;
    MemoryElection _election;
    ElectionLoop _loop;
    Quillet::Ref<Brix::Cluster::ClusterElection> _made;  // by MakeElection
};

struct Host {
    std::string id, address;
    Quillet::Ref<InMemory::HostFiles> files;
    Quillet::Ref<Brix::Notifications::Bus> bus{new Brix::Notifications::Bus};
    std::shared_ptr<InMemory::MemoryPings> pings;
    std::shared_ptr<HostNetwork> network;
    Quillet::Ref<Brix::AgentContext> context;
    // The agent's rows (its cluster manager's, or those AgentHosts gave
    // it), which hold its manager, and that manager, as its peers know it.
    std::vector<QelModuleRow> rows;
    Quillet::Ref<Brix::Cluster::ClusterManagerImpl> cm;
    bool silent = false;   // neither runs nor is reached
    bool cut = false;      // runs, but no message reaches it or leaves it
    bool stalled = false;  // runs nothing; what reaches it waits
    int side = 0;          // messages pass only between hosts of one side
    // Its address answers pings while it is not cut, silent or not: the
    // host is up, whether its agent is or not.
    bool pingable = true;
    // How far its wall clock (its agent's UTC, its host service's) is off
    // the cluster's.
    int64_t clockStepUs = 0;
    // A whole agent's (AgentHosts): where what its connections read is
    // handled, in the order read, on its scheduler, as a handler may wait
    // (for its host's service); null, on the test's thread as delivered.
    Quillet::Ref<KvxWorkQueue> reads;
};

// What becomes of one message: dropped (below zero), delivered now (zero)
// or held back for that many microseconds.
using Fate = std::function<int64_t(const std::string& from, const std::string& to, bool datagram)>;

// Holds what is in flight; Pump delivers what is due in order, and what
// the deliveries send, until nothing due is left. The test's thread's alone:
// the cluster's scheduler pumps it between its items.
class Network {
  public:
    explicit Network(Brix::SimulatedScheduler& clock) : clock(clock) {}

    // By id or by address.
    Host* Find(const std::string& key);
    bool Reaches(const std::string& from, const std::string& to);
    // The default gateway every host reports: its isolation address, which
    // answers a host's pings while its link is up, on either side of a
    // partition, as a router every host's network reaches does.
    static inline const std::string kGateway = "127.0.0.1";

    // A ping from one host's agent to another host's address, or to the
    // gateway.
    bool PingReaches(const std::string& from, const std::string& to);
    void Queue(const std::string& from, const std::string& to, std::function<void()> run,
               bool datagram = false);
    void Pump();
    // When what is held back is next due; SimulatedScheduler::kNever when
    // nothing is.
    int64_t NextDueUs() const;
    // What waited for a host that ran nothing is due again.
    void Resume(const std::string& host);
    // What waited for a host whose agent ended is lost.
    void Forget(const std::string& host) { _held.erase(host); }
    // The kernel of a host whose agent ended closes its connections; the
    // peers learn of it where the link lets them.
    void CloseConnectionsOf(const std::string& host);

    // The connector of host from: the master's end is handed to its
    // acceptor at once.
    void Connect(const std::string& from, const std::string& to,
                 const MsgLib::DeadConnectionCallback& dead,
                 Quillet::Ref<::MsgConnection>& out);
    void Deliver(MemoryConnection& to, const Quillet::Ref<MsgLib::Msg>& msg);
    // As a connection dispatches what it read.
    static void Dispatch(Host& host, MemoryConnection& to, MsgLib::Msg* msg);

    Brix::SimulatedScheduler& clock;
    const std::thread::id testThread = std::this_thread::get_id();
    std::vector<std::unique_ptr<Host>> hosts;
    // When each slave's last heartbeat reply reached its master.
    std::map<std::string, int64_t> lastHeartbeatReplyUs;
    // When a connection to each host last ended as far as the host at its
    // other end knows: that host closed it, or learnt it was closed.
    std::map<std::string, int64_t> lastClosedUs;
    // When each host last connected to a master.
    std::map<std::string, int64_t> lastConnectedUs;
    Fate fate;
    // Whether a ping from one host to an address (a host's, the gateway's)
    // is lost, where the link would carry it; null: none is.
    std::function<bool(const std::string& from, const std::string& to)> pingLost;
    // Told of every message delivered, by the ids of its ends and its kind.
    std::function<void(const std::string& from, const std::string& to, uint32_t type)> delivered;

  private:
    struct Flight {
        std::string from, to;
        std::function<void()> run;
        bool datagram;
    };
    bool Alive(const std::string& host);
    void ReleaseBlocked();

    std::deque<Flight> _queue;
    // Held back: by when due, then in the order sent.
    std::multimap<int64_t, Flight> _late;
    // A stream's latest delivery time, so its messages keep their order.
    std::map<std::pair<std::string, std::string>, int64_t> _streamDue;
    std::map<std::string, std::vector<Flight>> _held;  // for stalled hosts
    std::deque<Flight> _blocked;  // streams' messages between hosts out of reach
    // The ends each host connected from, for its kernel to close.
    std::vector<Quillet::Ref<MemoryConnection>> _ends;
};

// What an agent runs beyond its cluster manager, over a host of its own:
// its program's rows, in the program's order, the cluster manager's two
// ("cluster manager", "cluster manager run") among them. The rows up to the
// manager's Init start as the agent is made; the rest, after the host id and
// list are given it, on a work item of the agent's timers, where a wait on
// the host parks instead of blocking the test's thread.
class AgentHosts {
  public:
    virtual ~AgentHosts() = default;
    // Each time the host's agent is made; seed is drawn from the cluster's,
    // one for each host. What the host runs of its own goes on the
    // scheduler too, on entries that outlive the agent's.
    virtual std::vector<QelModuleRow> Rows(Host& host, Brix::SimulatedScheduler& scheduler,
                                           uint64_t seed) = 0;
    // After each row of the host's started, with whether it did.
    virtual void Started(Host&, const std::string& /*row*/, bool /*ok*/) {}
    // After the host's agent ended (EndAgent): what its process held of
    // the host goes, as its sockets close with it.
    virtual void Ended(Host&) {}
    // The host's machine loses its power (its agent has ended), and boots
    // again before its agent does.
    virtual void PowerLoss(Host&) {}
    virtual void PowerOn(Host&) {}
    // The datastore every host heartbeats on, as the hosts' inventories
    // report its path: the cluster's files live there, in the in-memory
    // storage. Its inventory, not the cluster, tells each manager of it.
    virtual std::string Datastore() const = 0;
};

std::string AddressOf(size_t index);
// The thumbprint of the certificate a host's agent shows on a TLS
// connection, as its host list entry names it.
std::string ThumbprintOf(const std::string& id);
// The agents' settings: no TLS, one I/O thread of each kind, no ICMP, and the
// master reads the heartbeat files it watches at every pass; the agent's own
// files in configDirectory (none stored when empty).
Quillet::Ref<Brix::MemorySettings> InProcessSettings(std::string configDirectory = "");

class InProcessCluster {
  public:
    // adjust changes the hosts' settings before the managers are made; seed
    // draws the order in which the scheduler runs the agents' work. With
    // hosts (which outlives the cluster), each agent runs the rows it gives;
    // without, only its cluster manager's.
    explicit InProcessCluster(const std::vector<std::string>& ids,
                              const std::function<void(Brix::MemorySettings&)>& adjust = nullptr,
                              uint64_t seed = 1, AgentHosts* hosts = nullptr);
    ~InProcessCluster();

    // A host's agent from scratch: its own view of the storage, bus, network
    // and context, and the cluster manager its "cluster manager" row makes;
    // then started by its "cluster manager run" row, and given what the
    // agent's other modules would give it (the host id and list, the
    // datastore, the host agent's connection).
    void MakeAgent(Host& host);
    void StartAgent(Host& host);
    // The datastore type lookup and slave state sink the test gives the
    // manager, over those its inventory gave it.
    void BeforeRun(Host& host);
    // The index of the host's "cluster manager" row; past its rows if none.
    static size_t ManagerInitRow(const Host& host);
    // What the inventory gives a running manager, as the agent's last start
    // step.
    void Mounted(Host& host);
    // Ends the agent as a stopped process does: nothing more goes out of it.
    // An agent that runs more than its manager ends as a whole (EndAgent).
    void StopAgent(Host& host);
    // Ends the whole agent at once, as its process ends: nothing of it runs
    // again (the scheduler drops its entries) and nothing reaches it (its
    // manager is null); its objects are kept (ended) for what still refers
    // to them. With kernelCloses its connections close and its peers hear
    // of it where the link lets them, else (a host that went behind a cut
    // link) they do not. MakeAgent and StartAgent boot it again afresh.
    void EndAgent(Host& host, bool kernelCloses);

    // Runs the agents' work that is ready now (what the deliveries handed
    // over, the waits that ended), until none is left or the rest waits.
    void Settle() { scheduler.RunUntil(scheduler.NowUs()); }

    // A second in four steps: at each, the agents' work due on the way and
    // the messages it sent. With slowSlaves the main loop of a host that the
    // election has not made master runs only one step in eight (the
    // scheduler holds it back meanwhile), as a loop too busy to be woken;
    // the rest of the agent, its election and what its connections read,
    // goes on.
    void Second();

    void CheckOneMaster();
    Host* Master();
    // Runs until a master is elected and the others have joined it as
    // slaves, then five seconds more; the master, or null (failed).
    Host* ElectAndJoin(std::vector<Host*>& slaves);
    // When the master first reported state for the slave, if it did.
    std::optional<int64_t> FirstReport(const std::string& master, const std::string& slave,
                                       Brix::Cluster::SlaveState state);
    // The state the master reports for a slave last, if any.
    std::optional<Brix::Cluster::SlaveState> Reported(const std::string& master,
                                                      const std::string& slave);

    struct Report {
        int64_t atUs;
        std::string master, slave;
        Brix::Cluster::SlaveState state;
    };

    // The datastore every host heartbeats on: the hosts', or kDatastore.
    const std::string datastore;
    // Before the scheduler: what its entries hold may close files as it goes.
    // The agents' views keep it, so that their managers may outlive the
    // cluster (the views are abandoned as it ends).
    const std::shared_ptr<InMemory::MemoryStorage> sharedStorage;
    InMemory::MemoryStorage& storage;
    Brix::SimulatedScheduler scheduler;  // every agent's
    Network net;
    // What ended agents left, kept for what still refers to it; it goes
    // before the scheduler, whose dropped entries hold more of it.
    struct Remains {
        Quillet::Ref<InMemory::HostFiles> files;
        Quillet::Ref<Brix::Notifications::Bus> bus;
        std::shared_ptr<InMemory::MemoryPings> pings;
        std::shared_ptr<HostNetwork> network;
        Quillet::Ref<Brix::AgentContext> context;
        std::vector<QelModuleRow> rows;
        Quillet::Ref<Brix::Cluster::ClusterManagerImpl> cm;
    };
    std::vector<std::unique_ptr<Remains>> ended;
    // Every agent's, and the cluster manager's reading of them. An agent
    // with the rows AgentHosts gives keeps its own files, as the program
    // does: its settings are these but for its directory, "/agents/<id>" in
    // the storage, which outlives the agent as its host's disk would.
    Quillet::Ref<Brix::MemorySettings> agentSettings;
    const std::function<void(Brix::MemorySettings&)> adjust;
    Brix::Cluster::ClusterSettings settings;
    std::shared_ptr<Brix::Cluster::ClusterHostList> list;
    // The VM metadata version the server last pushed. Each push carries a
    // higher one: a new master already holds, fetched from the last one, the
    // version last pushed, without its protection list, and refuses it again.
    int64_t metadataVersion = 0;
    std::vector<Report> reports;
    bool masterSeen = false;
    bool slowSlaves = false;
    AgentHosts* const hosts;
    const uint64_t seed;
    uint64_t agentsMade = 0;  // by MakeAgent, boots included
    // Off while a test holds two masters apart on purpose.
    bool checkOneMaster = true;
};

}  // namespace InProcess
