#include "brix/qel/cluster/test/InProcessCluster.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <stdexcept>

#include "brix/public/DsStateChange.h"
#include "brix/qel/cluster/ClusterModule.h"
#include "brix/qel/transport/QelMsgs.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "quillet/system/Exception.h"

namespace InProcess {

using namespace Brix::Cluster;
using InMemory::HostFiles;
using Quillet::Ref;

// ---------------------------------------------------------------- network

Host* Network::Find(const std::string& key) {
    for (auto& host : hosts)
        if (host->id == key || host->address == key) return host.get();
    return nullptr;
}

bool Network::Reaches(const std::string& from, const std::string& to) {
    Host* a = Find(from);
    Host* b = Find(to);
    return a && b && !a->silent && !b->silent && !a->cut && !b->cut && a->side == b->side;
}

bool Network::PingReaches(const std::string& from, const std::string& to) {
    Host* a = Find(from);
    Host* b = to == kGateway ? nullptr : Find(to);
    const bool carried = to == kGateway ? a && !a->silent && !a->cut
                                        : a && b && !a->silent && !a->cut && !b->cut &&
                                              b->pingable && a->side == b->side;
    return carried && !(pingLost && pingLost(from, to));
}

void Network::Queue(const std::string& from, const std::string& to, std::function<void()> run,
                    bool datagram) {
    // Work of an agent that ran elsewhere than on the scheduler would race
    // the test's thread, and its order would be the machine's.
    if (std::this_thread::get_id() != testThread) {
        ADD_FAILURE() << from << " sent to " << to << " off the test's thread";
        return;
    }
    ReleaseBlocked();
    if (!Reaches(from, to)) {
        if (!datagram && Alive(from) && Alive(to))
            _blocked.push_back(Flight{from, to, std::move(run), datagram});
        return;
    }
    const int64_t delayUs = fate ? fate(from, to, datagram) : 0;
    if (delayUs < 0) return;
    int64_t dueUs = clock.NowUs() + delayUs;
    if (!datagram) {
        int64_t& last = _streamDue[{from, to}];
        if (dueUs < last) dueUs = last;
        last = dueUs;
    }
    Flight flight{from, to, std::move(run), datagram};
    if (dueUs > clock.NowUs()) _late.emplace(dueUs, std::move(flight));
    else _queue.push_back(std::move(flight));
}

bool Network::Alive(const std::string& key) {
    Host* host = Find(key);
    return host && !host->silent;
}

// A stream's messages wait out a cut link or a partition, as its
// retransmissions would, and go once the hosts reach each other again.
void Network::ReleaseBlocked() {
    if (_blocked.empty()) return;
    std::deque<Flight> blocked;
    blocked.swap(_blocked);
    for (Flight& flight : blocked) {
        if (!Alive(flight.from) || !Alive(flight.to)) continue;
        if (Reaches(flight.from, flight.to)) _queue.push_back(std::move(flight));
        else _blocked.push_back(std::move(flight));
    }
}

void Network::Pump() {
    ReleaseBlocked();
    const int64_t now = clock.NowUs();
    for (auto it = _late.begin(); it != _late.end() && it->first <= now;) {
        _queue.push_back(std::move(it->second));
        it = _late.erase(it);
    }
    for (int guard = 0; guard < 100'000 && !_queue.empty(); ++guard) {
        Flight flight = std::move(_queue.front());
        _queue.pop_front();
        Host* target = Find(flight.to);
        if (target && target->stalled) _held[target->id].push_back(std::move(flight));
        else if (Reaches(flight.from, flight.to)) flight.run();
        // A link cut while a datagram was on its way loses it.
        else if (!flight.datagram && Alive(flight.from) && Alive(flight.to))
            _blocked.push_back(std::move(flight));
    }
    ASSERT_TRUE(_queue.empty()) << "the messages did not settle";
}

int64_t Network::NextDueUs() const {
    return _late.empty() ? Brix::SimulatedScheduler::kNever : _late.begin()->first;
}

void Network::Resume(const std::string& host) {
    auto found = _held.find(host);
    if (found == _held.end()) return;
    for (Flight& flight : found->second) _queue.push_back(std::move(flight));
    _held.erase(found);
}

void Network::CloseConnectionsOf(const std::string& host) {
    std::vector<Ref<MemoryConnection>> ends;
    ends.swap(_ends);
    Host* of = Find(host);
    for (Ref<MemoryConnection>& end : ends) {
        if (end->closed) continue;
        // Closing one end tells the other: close the end that was the host's.
        if (Find(end->from) == of) end->Close();
        else if (Ref<MemoryConnection> theirs = end->peer; theirs && Find(end->to) == of)
            theirs->Close();
        else _ends.push_back(end);
    }
}

void Network::Connect(const std::string& from, const std::string& to,
                      const MsgLib::DeadConnectionCallback& dead, Ref<MsgConnection>& out) {
    Host* master = Find(to);
    if (!master || !Reaches(from, to) || master->stalled)
        throw std::runtime_error("Operation timed out");
    if (!master->network || !master->network->accepting)
        throw std::runtime_error("Connection refused");
    lastConnectedUs[from] = clock.NowUs();
    Ref<MemoryConnection> ours(new MemoryConnection(*this, from, to));
    Ref<MemoryConnection> theirs(new MemoryConnection(*this, to, from));
    ours->peer = theirs;
    theirs->peer = ours;
    ours->dead = dead;
    theirs->SetName(from);
    std::erase_if(_ends, [](const Ref<MemoryConnection>& end) { return end->closed; });
    _ends.push_back(ours);
    master->network->accepting(theirs.GetPtr(), theirs->dead);
    out = ours;
}

void Network::Deliver(MemoryConnection& to, const Ref<MsgLib::Msg>& msg) {
    Host* host = Find(to.from);
    if (to.closed || !host || !host->cm) return;
    if (msg->GetType() == QEL_SM_HEARTBEAT_MSG) lastHeartbeatReplyUs[to.to] = clock.NowUs();
    if (delivered) delivered(to.to, to.from, msg->GetType());
    if (!host->reads) {
        Dispatch(*host, to, msg.GetPtr());
        return;
    }
    Ref<MemoryConnection> end(&to);
    host->reads->Enqueue([host, end, msg] {
        if (!end->closed && host->cm) Dispatch(*host, *end, msg.GetPtr());
    });
}

void Network::Dispatch(Host& host, MemoryConnection& to, MsgLib::Msg* msg) {
    // To the agent's listener of the type (its inventory's changes, its
    // manager's own types); the manager's reading tells of one that has
    // none. Counted first, as the transport counts what it reads.
    to.CountMessageRead();
    if (std::shared_ptr<const MsgLib::MsgListener> listener =
            host.context->Listeners().Get(msg->GetType()))
        (*listener)(&to, msg);
    else
        host.cm->ReadComplete(&to, msg);
}

MemoryConnection::MemoryConnection(Network& net, std::string from, std::string to)
    : net(net), from(std::move(from)), to(std::move(to)) {}

void MemoryConnection::GetPeerAddress(std::string& address, int& port) {
    const Host* host = net.Find(to);
    address = host ? host->address : to;
    port = 8182;
}

void MemoryConnection::GetPeerBindingInfo(Ref<Quillet::System::SSLBindingInfo>& out) {
    const Host* host = net.Find(to);
    out = host ? new Quillet::Ssl::SSLBindingInfoImpl("/CN=" + host->id, nullptr,
                                                      ThumbprintOf(host->id))
               : nullptr;
}

void MemoryConnection::Send(MsgLib::Msg* msg) {
    // As a connection whose write failed refuses more: with the exception
    // type the agent's senders catch.
    if (closed) throw Quillet::InvalidStateException("A write on the connection failed");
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
    if (Host* host = net.Find(to)) net.lastClosedUs[host->id] = net.clock.NowUs();
    Ref<MemoryConnection> other = peer;
    peer = nullptr;
    if (!other || other->closed) return;
    // The other end learns of it as a dead connection when word of it
    // reaches the other's host (never, from a host gone silent); until then
    // what it sends is lost.
    Network& network = net;
    net.Queue(from, to, [&network, other] {
        if (other->closed) return;
        other->closed = true;
        other->peer = nullptr;
        if (Host* host = network.Find(other->to))
            network.lastClosedUs[host->id] = network.clock.NowUs();
        if (other->dead) other->dead(other.GetPtr());
    });
}

void HostNetwork::Connect(const std::string&, const std::string&, const std::string& address,
                          uint32_t, uint32_t, const MsgLib::DeadConnectionCallback& dead,
                          Ref<MsgConnection>& out) {
    _net.Connect(_host, address, dead, out);
}

void HostNetwork::ConnectAsync(const std::string&, const std::string&, const std::string& address,
                               uint32_t, const MsgLib::ConnectCallback& connected,
                               const MsgLib::DeadConnectionCallback& dead,
                               Ref<MsgConnection>& out) {
    Ref<MsgConnection> made;
    bool ok = true;
    try {
        _net.Connect(_host, address, dead, made);
    } catch (const std::exception&) {
        // What a failed socket's connect leaves: a connection closed.
        Ref<MemoryConnection> closed(new MemoryConnection(_net, _host, address));
        closed->closed = true;
        made = closed;
        ok = false;
    }
    out = made;
    _timers.RunNamedWorkItem("Connected", [connected, made, ok] { connected(made.GetPtr(), ok); });
}

Ref<ClusterElection> HostNetwork::MakeElection(ElectionOwner& owner,
                                               const ElectionSettings& settings,
                                               const HostListRef& list,
                                               const std::string& hostId, SetFirewall) {
    _made = new ClusterElection(owner, _election, settings, list, hostId);
    return _made;
}

void HostNetwork::RunLoops(ClusterMembership& membership) {
    _loop.Start(_made);
    membership.ScheduleMainLoop();
}

struct ElectionLoop::State {
    State(KvxScheduler& timers, int64_t msgFrequencyUs)
        : timers(timers), msgFrequencyUs(msgFrequencyUs) {}
    KvxScheduler& timers;
    const int64_t msgFrequencyUs;
    Ref<ClusterElection> election;
    std::mutex lock;
    std::condition_variable condition;
    std::deque<std::pair<std::string, ElectionPeer>> inbox;
    bool woken = false;
    bool stop = false;
};

ElectionLoop::ElectionLoop(KvxScheduler& timers, int64_t msgFrequencyUs)
    : _state(std::make_shared<State>(timers, msgFrequencyUs)) {}

void ElectionLoop::Start(const Ref<ClusterElection>& election) {
    if (!election) return;
    _state->election = election;
    std::weak_ptr<State> weak = _state;
    election->SetWakeCallback([weak] {
        if (std::shared_ptr<State> state = weak.lock()) {
            std::lock_guard<std::mutex> hold(state->lock);
            state->woken = true;
            state->condition.notify_all();
        }
    });
    std::shared_ptr<State> state = _state;
    state->timers.RunNamedWorkItem("ElectionLoop", [state] { Run(state); });
}

void ElectionLoop::Stop() {
    std::lock_guard<std::mutex> hold(_state->lock);
    _state->stop = true;
    _state->condition.notify_all();
}

void ElectionLoop::Receive(std::string datagram, ElectionPeer from) {
    std::lock_guard<std::mutex> hold(_state->lock);
    if (_state->stop) return;
    _state->inbox.emplace_back(std::move(datagram), std::move(from));
    _state->condition.notify_all();
}

void ElectionLoop::Run(const std::shared_ptr<State>& state) {
    KvxScheduler& timers = state->timers;
    ClusterElection& election = *state->election;
    std::unique_lock<std::mutex> hold(state->lock);
    while (!state->stop) {
        hold.unlock();
        const int64_t wake = election.Poll(timers.NowUs());
        hold.lock();
        if (wake == ClusterElection::kWaitForWake) {
            timers.WaitFor(hold, state->condition, KvxScheduler::kNoTimeoutUs,
                           [&state] { return state->woken || state->stop; });
            state->woken = false;
            continue;
        }
        const int64_t deadline = std::min(wake, timers.NowUs() + state->msgFrequencyUs);
        if (!timers.WaitFor(hold, state->condition, deadline - timers.NowUs(),
                            [&state] { return !state->inbox.empty() || state->stop; }) ||
            state->stop)
            continue;
        auto [datagram, from] = std::move(state->inbox.front());
        state->inbox.pop_front();
        hold.unlock();
        election.OnDatagram(timers.NowUs(), datagram.data(), datagram.size(), from);
        hold.lock();
    }
    // What the election holds may hold what holds this.
    state->election = nullptr;
}

bool HostNetwork::StopListening(const std::function<void()>& stopped) {
    const bool listening = static_cast<bool>(accepting);
    accepting = nullptr;
    if (listening && stopped) stopped();
    return listening;
}

bool MemoryElection::SetupSockets(const ClusterHostList& list, const std::string& self) {
    _destinations.clear();
    for (const ClusterHostEntry& host : list.hosts)
        if (host.hostId != self)
            for (const std::string& address : host.addresses) _destinations.push_back(address);
    return true;
}

void MemoryElection::SendTo(size_t index, const std::string& datagram) {
    Send(_destinations[index], datagram);
}

void MemoryElection::Reply(const ElectionPeer& peer, const std::string& datagram) {
    Send(peer.address, datagram);
}

void MemoryElection::Send(const std::string& to, const std::string& datagram) {
    const ElectionPeer from{_address, 8182};
    Network& net = _net;
    net.Queue(
        _host, to,
        [&net, to, datagram, from] {
            if (Host* host = net.Find(to); host && host->cm && host->network)
                host->network->Receive(datagram, from);
        },
        true);
}

void MemoryElection::StartVerification(const std::string& hostId, const std::string&,
                                       const std::string&, uint32_t, uint64_t electionId) {
    Network& net = _net;
    const std::string self = _host;
    // The request and its answer travel on a connection: a lossy link
    // delays them, it does not drop them as it drops a datagram.
    net.Queue(_host, hostId, [&net, self, hostId, electionId] {
        Host* master = net.Find(hostId);
        Host* asker = net.Find(self);
        if (!master || !asker || !master->cm || !asker->cm) return;
        VerifyMasterReply reply = master->cm->GetElection()->AnswerVerify(electionId);
        asker->cm->GetElection()->OnVerifyReply(net.clock.NowUs(), hostId, reply);
    });
}

// ---------------------------------------------------------------- cluster

std::string AddressOf(size_t index) {
    return "127.0.0." + std::to_string(index + 2);
}

std::string ThumbprintOf(const std::string& id) {
    return "tp-" + id;
}

Ref<Brix::MemorySettings> InProcessSettings(std::string configDirectory) {
    Ref<Brix::MemorySettings> settings(new Brix::MemorySettings(std::move(configDirectory)));
    settings->Set("qel.useSSL", "false");
    settings->Set("qel.ioThreads", "1");
    settings->Set("qel.ioRetryThreads", "1");
    // No ICMP: the hosts have no addresses, and a silent slave is decided
    // by its network heartbeats and its datastore heartbeat alone.
    settings->Set("qel.icmpPingTimeout", "0");
    settings->Set("qel.deadIcmpPingInterval", "0");
    // The master reads the heartbeat files it watches at every pass; a
    // heartbeat check still completes in the fifteen seconds the default
    // interval gives it.
    settings->Set("qel.datastoreHeartbeatCheckInterval", "0");
    settings->Set("qel.datastoreHeartbeatCheckCompletionTime", "15");
    return settings;
}

InProcessCluster::InProcessCluster(const std::vector<std::string>& ids,
                                   const std::function<void(Brix::MemorySettings&)>& adjust,
                                   uint64_t seed, AgentHosts* hosts)
    : datastore(hosts ? hosts->Datastore() : kDatastore),
      sharedStorage(std::make_shared<InMemory::MemoryStorage>(
          [this] { return scheduler.UtcUs(); },
          std::vector<std::string>{InMemory::MemoryStorage::Parent(datastore), datastore})),
      storage(*sharedStorage),
      scheduler(seed, 1'000 * kSecond),
      net(scheduler),
      adjust(adjust),
      hosts(hosts),
      seed(seed) {
    KvxTest::ConfigPath();
    // The test's thread is every agent's: a hang may park only a run.
    storage.mayWait = [this] { return scheduler.InRun(); };
    list = std::make_shared<ClusterHostList>();
    list->version = 1;
    list->faultDomainId = "domain-1";
    for (const std::string& id : ids) {
        ClusterHostEntry entry;
        entry.hostId = entry.hostName = id;
        // Loopback addresses, as the election wants numeric ones: the
        // network below carries them by their text alone.
        entry.addresses = {AddressOf(list->hosts.size())};
        entry.heartbeatDatastores = {datastore};
        // Whole agents' connections are TLS ones, as the program's are.
        if (hosts) entry.sslThumbprint = ThumbprintOf(id);
        list->hosts.push_back(entry);
    }
    agentSettings = InProcessSettings();
    if (adjust) adjust(*agentSettings);
    settings = ClusterSettings::Read(*agentSettings);
    for (size_t i = 0; i < ids.size(); ++i) {
        auto host = std::make_unique<Host>();
        host->id = ids[i];
        host->address = AddressOf(i);
        MakeAgent(*host);
        net.hosts.push_back(std::move(host));
    }
    for (auto& host : net.hosts) StartAgent(*host);
    scheduler.SetBetweenItems([this] {
        net.Pump();
        return net.NextDueUs();
    });
}

InProcessCluster::~InProcessCluster() {
    // Silent or slow hosts run again, to stop.
    for (auto& host : net.hosts) {
        scheduler.Release(host->id);
        scheduler.Release(host->id, "ClusterMainLoop");
    }
    for (auto& host : net.hosts)
        if (host->cm) StopAgent(*host);
    // What outlives the cluster reaches neither its clock nor its scheduler.
    for (auto& host : net.hosts) host->files->Abandon();
    scheduler.SetBetweenItems(nullptr);
}

void InProcessCluster::MakeAgent(Host& host) {
    KvxScheduler& agent = scheduler.Agent(host.id);
    host.files = new HostFiles(sharedStorage, host.id, &agent);
    host.bus = new Brix::Notifications::Bus;
    const std::string id = host.id;
    host.pings = std::make_shared<InMemory::MemoryPings>(
        agent, [this, id](const std::string& address) { return net.PingReaches(id, address); });
    host.network = std::make_shared<HostNetwork>(
        net, host.id, host.address, agent, settings.election.msgFrequencyUs, hosts != nullptr);
    Ref<Brix::MemorySettings> own = agentSettings;
    if (hosts) {
        const std::string directory = "/agents/" + host.id;
        {
            std::lock_guard<std::mutex> hold(storage.lock);
            storage.nodes.emplace("/agents", InMemory::MemoryStorage::Directory());
            storage.nodes.emplace(directory, InMemory::MemoryStorage::Directory());
            // The host's own disk: a fault of the share's does not reach it.
            if (!storage.OnOwnDisk(directory)) storage.ownDisks.push_back("/agents");
        }
        own = InProcessSettings(directory);
        // Its master pings it, as the program's does: a host whose agent
        // ended but whose VMs run answers, and is not taken for dead.
        own->Set("qel.icmpPingTimeout", "5");
        own->Set("qel.deadIcmpPingInterval", "10");
        if (adjust) adjust(*own);
        host.reads = new KvxWorkQueue("ConnectionReads", 1, &agent);
        host.reads->Start(false);
    }
    const int64_t* const clockStep = &host.clockStepUs;
    // Each agent made, a boot of its own, draws bits of its own, and one
    // seed gives them all again.
    auto bits =
        std::make_shared<std::atomic<uint64_t>>(seed ^ (0xD1B54A32D192ED03ull * ++agentsMade));
    auto random = [bits] {
        uint64_t z = bits->fetch_add(0x9E3779B97F4A7C15ull) + 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    };
    host.context = new Brix::AgentContext(agent, [this, clockStep] { return scheduler.UtcUs() + *clockStep; }, host.files,
                                          host.bus, nullptr, new MsgLib::ListenerTable, own,
                                          host.pings, host.network, random);
    if (hosts) {
        size_t index = 0;
        while (index < list->hosts.size() && list->hosts[index].hostId != host.id) ++index;
        host.rows = hosts->Rows(host, scheduler, seed ^ (0x9E3779B97F4A7C15ull * (index + 1)));
    } else {
        host.rows = ClusterModuleRows(host.context);
    }
    const size_t init = ManagerInitRow(host);
    ASSERT_LT(init, host.rows.size()) << host.id << ": no cluster manager row";
    for (size_t row = 0; row <= init; ++row) {
        const bool ok = host.rows[row].start();
        if (hosts) hosts->Started(host, host.rows[row].name, ok);
        ASSERT_TRUE(ok) << host.id << ": " << host.rows[row].name;
    }
    host.cm = dynamic_cast<ClusterManagerImpl*>(host.context->Peers().Cluster());
    ASSERT_NE(host.cm, nullptr) << host.id;
}

void InProcessCluster::StartAgent(Host& host) {
    if (!host.cm) return;
    ClusterManagerImpl& cm = *host.cm;
    const std::string id = host.id;
    BeforeRun(host);
    // The host id and list as an agent configured before finds them stored.
    // One started again keeps a newer list its host stored meanwhile, as a
    // host's configuration store outlives its agent and its boots.
    cm.SetHostId(id);
    const HostListRef stored = cm.Store().GetHostList();
    const HostListRef start = stored && stored->version > list->version ? stored : list;
    cm.Store().SetInitialHostList(start);
    cm.GetElection()->SetHostList(start);
    if (!hosts) {
        EXPECT_STREQ("cluster manager run", host.rows.at(1).name);
        host.rows.at(1).start();
        Mounted(host);
        return;
    }
    Host* const agent = &host;
    scheduler.Agent(host.id).RunNamedWorkItem("start", [this, agent] {
        for (size_t row = ManagerInitRow(*agent) + 1; row < agent->rows.size(); ++row) {
            // The inventory's rows before it gave the manager its own.
            if (std::string(agent->rows[row].name) == "cluster manager run") BeforeRun(*agent);
            const bool ok = agent->rows[row].start();
            hosts->Started(*agent, agent->rows[row].name, ok);
            EXPECT_TRUE(ok) << agent->id << ": " << agent->rows[row].name;
            if (!ok) return;
        }
        Mounted(*agent);
    });
}

void InProcessCluster::BeforeRun(Host& host) {
    ClusterManagerImpl& cm = *host.cm;
    const std::string id = host.id;
    // Without a real inventory, what it gives the manager before the run
    // row: the in-memory datastore is the one it heartbeats on. A real
    // inventory's reading of slave states still hears them.
    if (!hosts)
        cm.Datastores().SetDatastoreTypeLookup([](const std::string& path, uint32_t& type) {
            type = 1;
            return path == kDatastore;
        });
    cm.SetSlaveStateSink([this, id, inner = cm.GetSlaveStateSink()](
                             const std::string& slave, SlaveState state, bool present) {
        reports.push_back({scheduler.NowUs(), id, slave, state});
        if (inner) inner(slave, state, present);
    });
}

size_t InProcessCluster::ManagerInitRow(const Host& host) {
    size_t row = 0;
    while (row < host.rows.size() && std::string(host.rows[row].name) != "cluster manager")
        ++row;
    return row;
}

void InProcessCluster::Mounted(Host& host) {
    // A real inventory tells the manager of the datastores its host mounts
    // (the share every host heartbeats on among them), tells the election
    // of its connection and counts the datastores itself.
    if (hosts) return;
    // What the inventory gives a running manager: the datastore every host
    // heartbeats on (the in-memory one) and the host agent's connection.
    using Change = Brix::Notifications::DsStateChange;
    Ref<Change> mounted(new Change(kDatastore, Change::Added, 1, {}));
    mounted->accessible = true;
    Ref<Brix::Notifications::Notification<Change>> note(
        new Brix::Notifications::Notification<Change>(mounted.GetPtr()));
    note->NotifyListeners(*host.bus);
    ClusterElection* election = host.cm->GetElection();
    election->HostAgentConnectionChanged(2);
    election->UpdateDatastoreCount(1);
}

void InProcessCluster::StopAgent(Host& host) {
    if (hosts) return EndAgent(host, true);
    // The main loop takes the change up in its last pass; the manager's
    // stop waits for it, on a work item of the agent's, as a wait there
    // parks instead of blocking the test's thread.
    host.cm->Membership().ChangeElectionState(0, ElectionState::Startup, nullptr);
    host.network->StopLoops();
    Ref<ClusterManagerImpl> cm = host.cm;
    scheduler.Agent(host.id).RunNamedWorkItem("ClusterStop", [cm] { cm->Stop(); });
    Settle();
    if (std::shared_ptr<Brix::AgentPings> ping = host.cm->GetPingService()) ping->Shutdown();
    // A stopped agent accepts nothing. Its network's accept and its
    // listeners hold its manager, which holds the context that holds them:
    // cleared, the manager goes with its last holder.
    host.network->StopListening();
    for (uint32_t type = 0; type < MsgLib::kMsgTypeLimit; ++type)
        host.context->Listeners().Register(type, nullptr);
}

// The program stops none of its rows one by one: its orderly stop ends the
// thread pool and then the process, and SIGTERM ends the process at once.
// To the host and the peers both are a process gone, its sockets closed by
// its kernel, so a whole agent's stop and crash are one here: its entries
// are dropped rather than its rows stopped, and its objects kept, as
// stopping them would run their destructors' waits on the test's thread.
void InProcessCluster::EndAgent(Host& host, bool kernelCloses) {
    if (!host.cm) return;
    scheduler.End(host.id);
    // Nothing reaches it: its manager is null to the network, and it
    // accepts no connection.
    host.network->StopListening();
    host.files->Abandon();
    auto remains = std::make_unique<Remains>();
    remains->files = host.files;
    remains->bus = host.bus;
    remains->pings = host.pings;
    remains->network = host.network;
    remains->context = host.context;
    remains->rows = std::move(host.rows);
    host.rows.clear();
    remains->cm = std::move(host.cm);
    host.cm = nullptr;
    ended.push_back(std::move(remains));
    if (hosts) hosts->Ended(host);
    if (kernelCloses) {
        net.CloseConnectionsOf(host.id);
        net.Pump();
    }
}

void InProcessCluster::Second() {
    for (int quarter = 0; quarter < 4; ++quarter) {
        for (auto& host : net.hosts) {
            if (host->silent)
                scheduler.Hold(host->id);
            else
                scheduler.Release(host->id);
            if (!slowSlaves || !host->cm) continue;
            const bool slow = (scheduler.NowUs() + kStep) / kStep % 8 != 7 &&
                              host->cm->GetElection()->GetState() != ElectionState::Master;
            if (slow)
                scheduler.Hold(host->id, "ClusterMainLoop");
            else
                scheduler.Release(host->id, "ClusterMainLoop");
        }
        scheduler.RunFor(kStep);
        if (checkOneMaster) CheckOneMaster();
    }
}

void InProcessCluster::CheckOneMaster() {
    // A host cut from the others is master of its own side.
    int masters = 0;
    for (auto& host : net.hosts)
        if (!host->cut && host->cm &&
            host->cm->GetElection()->GetState() == ElectionState::Master)
            ++masters;
    EXPECT_LE(masters, 1) << "at " << scheduler.NowUs();
    if (masterSeen) {
        EXPECT_EQ(1, masters) << "at " << scheduler.NowUs();
    }
    if (masters == 1) masterSeen = true;
}

Host* InProcessCluster::Master() {
    for (auto& host : net.hosts)
        if (!host->cut && host->cm &&
            host->cm->GetElection()->GetState() == ElectionState::Master)
            return host.get();
    return nullptr;
}

Host* InProcessCluster::ElectAndJoin(std::vector<Host*>& slaves) {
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
        for (Host* slave : slaves) all = all && slave->cm->GetCurState() == ElectionState::Slave;
        if (all) break;
    }
    for (Host* slave : slaves) {
        EXPECT_EQ(ElectionState::Slave, slave->cm->GetCurState()) << slave->id;
        EXPECT_EQ(SlaveState::Live, Reported(master->id, slave->id)) << slave->id;
    }
    for (int second = 0; second < 5; ++second) Second();
    return ::testing::Test::HasFailure() ? nullptr : master;
}

std::optional<int64_t> InProcessCluster::FirstReport(const std::string& master,
                                                     const std::string& slave, SlaveState state) {
    for (const Report& r : reports)
        if (r.master == master && r.slave == slave && r.state == state) return r.atUs;
    return std::nullopt;
}

std::optional<SlaveState> InProcessCluster::Reported(const std::string& master,
                                                     const std::string& slave) {
    std::optional<SlaveState> last;
    for (const Report& r : reports)
        if (r.master == master && r.slave == slave) last = r.state;
    return last;
}

}  // namespace InProcess
