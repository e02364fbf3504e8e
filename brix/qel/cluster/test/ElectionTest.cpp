// The election datagram, the ordering of candidates and the election state
// machine: several hosts on one thread, a fake clock and an in-memory
// network that can drop what an isolated host sends or receives, or what
// one host sends another.

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "brix/qel/cluster/election/BadIpList.h"
#include "brix/qel/cluster/election/ClusterElection.h"
#include "brix/qel/cluster/election/ElectionMsg.h"
#include "kvx/common/test/KvxTestEnv.h"

namespace {

using namespace Brix::Cluster;
using Quillet::Ref;

ElectionMsg Candidate(const std::string& hostId, uint64_t goodness,
                      bool degraded = false) {
    ElectionMsg msg;
    msg.hostId = hostId;
    msg.goodness = goodness;
    msg.degraded = degraded;
    return msg;
}

TEST(ElectionMsg, IsBetterOrdersByGoodnessThenHostIdAndPutsDegradedLast) {
    struct Case {
        const char* name;
        ElectionMsg other, reference;
        bool better;
    } cases[] = {
        {"greater goodness", Candidate("a", 5), Candidate("z", 4), true},
        {"smaller goodness", Candidate("z", 4), Candidate("a", 5), false},
        {"goodness is unsigned", Candidate("a", UINT64_MAX), Candidate("z", 1), true},
        {"tie: greater id", Candidate("host-b", 3), Candidate("host-a", 3), true},
        {"tie: smaller id", Candidate("host-a", 3), Candidate("host-b", 3), false},
        {"tie: a prefix loses", Candidate("host", 3), Candidate("host-1", 3), false},
        {"tie: longer id wins over its prefix", Candidate("host-1", 3),
         Candidate("host", 3), true},
        {"equal ids are not better", Candidate("host", 3), Candidate("host", 3), false},
        {"bytes compare unsigned", Candidate("\xc3", 3), Candidate("z", 3), true},
        {"degraded loses to healthy", Candidate("z", 9, true), Candidate("a", 1), false},
        {"healthy beats degraded", Candidate("a", 1), Candidate("z", 9, true), true},
        {"two degraded: goodness", Candidate("a", 2, true), Candidate("z", 1, true),
         true},
        {"two degraded: id", Candidate("b", 1, true), Candidate("a", 1, true), true},
        {"two degraded: not both ways", Candidate("a", 1, true), Candidate("b", 1, true),
         false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.better, IsBetter(c.other, c.reference)) << c.name;
}

ElectionMsg Sample() {
    ElectionMsg msg;
    msg.type = static_cast<uint32_t>(ElectionMsgType::AmMaster);
    msg.sequence = 77;
    msg.faultDomainId = "domain-1";
    msg.hostId = "host-7";
    msg.electionId = 123456789;
    msg.remaining = 10'000'000;
    msg.goodness = 3;
    msg.tcpPort = 8182;
    msg.versions[0] = 5;
    msg.versions[3] = 9;
    msg.degraded = true;
    return msg;
}

template <class T>
void Poke(std::string& bytes, size_t at, T value) {
    std::memcpy(&bytes[at], &value, sizeof value);
}

TEST(ElectionMsg, EncodeWritesTheFixedLayoutAndDecodeReadsItBack) {
    const std::string bytes = EncodeElectionMsg(Sample());
    ASSERT_EQ(312u, bytes.size());
    uint32_t hostIdLength;
    std::memcpy(&hostIdLength, &bytes[132], 4);
    EXPECT_EQ(6u, hostIdLength);
    EXPECT_EQ("host-7", std::string(&bytes[136]));
    EXPECT_EQ(1, bytes[304]);
    EXPECT_EQ(std::string(7, '\0'), bytes.substr(305));
    ElectionMsg out;
    ASSERT_TRUE(
        DecodeElectionMsg(bytes.data(), bytes.size(), "domain-1", "", "127.0.0.2", out)
            .ok);
    EXPECT_EQ("host-7", out.hostId);
    EXPECT_EQ("domain-1", out.faultDomainId);
    EXPECT_EQ(123456789u, out.electionId);
    EXPECT_EQ(9u, out.versions[3]);
    EXPECT_TRUE(out.degraded);
    EXPECT_EQ(8182u, out.tcpPort);
}

TEST(ElectionMsg, DatagramsThatFailTheReceiveChecksAreDropped) {
    const std::string good = EncodeElectionMsg(Sample());
    std::string longId = good;
    Poke<uint32_t>(longId, 132, 101);
    std::string atLimit = good;
    Poke<uint32_t>(atLimit, 132, 100);
    std::string otherBuild = good;
    Poke<uint64_t>(otherBuild, 8, kElectionBuild + 1);
    std::string otherDomain = good;
    otherDomain[28] = 'D';
    struct Case {
        const char* name;
        std::string bytes;
        bool ok;
        const char* text;
    } cases[] = {
        {"311 bytes", good.substr(0, 311), false,
         "[p] Bad msg length (311 != 312) from 127.0.0.2"},
        {"313 bytes", good + '\0', false,
         "[p] Bad msg length (313 != 312) from 127.0.0.2"},
        {"id length 101", longId, false, "[p] Bad hostid length 101 from 127.0.0.2"},
        {"id length 100", atLimit, true, ""},
        {"another build", otherBuild, false, "[p] Build mismatch ("},
        {"another fault domain", otherDomain, false,
         "ReadMsg: [p] Wrong fault domain ID: Domain-1 != domain-1 from 127.0.0.2"},
        {"good", good, true, ""},
    };
    for (const Case& c : cases) {
        ElectionMsg out;
        const MsgCheck check = DecodeElectionMsg(c.bytes.data(), c.bytes.size(),
                                                 "domain-1", "[p] ", "127.0.0.2", out);
        EXPECT_EQ(c.ok, check.ok) << c.name;
        EXPECT_FALSE(check.close) << c.name;
        EXPECT_EQ(0u, check.text.find(c.text)) << c.name << ": " << check.text;
    }
}

// ---------------------------------------------------------------- simulation

class Network;

// One simulated host: its election, the owner and platform it sees.
class SimHost : public ElectionOwner, public ElectionPlatform {
  public:
    SimHost(Network& net, const std::string& id, const std::string& address)
        : net(net), id(id), address(address) {}

    // ElectionOwner
    void ChangeElectionState(uint64_t electionId, ElectionState state,
                             const Ref<Quillet::Object>&) override {
        states.push_back(state);
        history.push_back({state, electionId});

        lastElectionId = electionId;
    }
    bool ConnectToMaster(const std::string& masterAddress, uint32_t, uint64_t,
                         const std::string&, Ref<Quillet::Object>&) override;
    // The cluster manager's list of bad addresses, on the network's clock.
    bool IsBadIp(const std::string& a, uint32_t tcpPort, uint32_t& reason) override;
    void MarkUnreachable(const std::string& a, uint32_t tcpPort) override;
    void ClearBadIp(const std::string& a, uint32_t reason) override { badIps.Clear(a, reason); }
    bool IsIsolated() override { return isolated; }
    void ClearIsolation() override {}

    // ElectionPlatform
    bool SetupSockets(const ClusterHostList& list, const std::string& self) override {
        destinations.clear();
        for (const ClusterHostEntry& host : list.hosts)
            if (host.hostId != self)
                for (const std::string& a : host.addresses) destinations.push_back(a);
        return true;
    }
    size_t GetDestinationCount() override { return destinations.size(); }
    std::string GetDestination(size_t i) override { return destinations[i]; }
    void SendTo(size_t i, const std::string& datagram) override;
    void Reply(const ElectionPeer& peer, const std::string& datagram) override;
    bool SetFirewall(bool) override { return true; }
    int64_t GetNodeGoodnessSetting() override { return goodnessSetting; }
    uint32_t GetInventoryDatastoreCount() override { return 0; }
    void PostEvent(const std::string& typeId, const std::string&, const std::string&,
                   const std::string&) override {
        events.push_back(typeId);
    }
    void StartVerification(const std::string& hostId, const std::string&,
                           const std::string&, uint32_t, uint64_t electionId) override;
    void CloseVerification(const std::string&) override {}

    bool Sent(ElectionMsgType type) const {
        return std::find(sentTypes.begin(), sentTypes.end(),
                         static_cast<uint32_t>(type)) != sentTypes.end();
    }
    ElectionState State() { return election->GetState(); }

    Network& net;
    std::string id, address;
    bool isolated = false;
    int64_t goodnessSetting = 0;  // qel.nodeGoodness
    std::vector<std::string> destinations;
    std::vector<ElectionState> states;
    std::vector<std::pair<ElectionState, uint64_t>> history;  // state, election id
    std::vector<uint32_t> sentTypes;
    std::vector<std::string> repliedTo;  // addresses
    std::vector<std::string> events;
    uint64_t lastElectionId = 0;
    int verifications = 0;
    SimHost* connectedTo = nullptr;
    BadIpList badIps{BadIpSettings()};
    Ref<ClusterElection> election;
    int64_t wake = 0;
    int64_t startAt = 0;  // nothing reaches it, nor leaves it, before

    // The election id it took with its first entry into state; 0 if none.
    uint64_t FirstIdIn(ElectionState state) const {
        for (const auto& [s, id] : history)
            if (s == state) return id;
        return 0;
    }
    bool WasEver(ElectionState state) const {
        return std::find(states.begin(), states.end(), state) != states.end();
    }
};

// Delivers datagrams and verification replies in time order.
class Network {
  public:
    struct Delivery {
        int64_t at;
        SimHost* to;
        std::function<void(int64_t)> run;
    };

    SimHost& Add(const std::string& id, uint32_t goodness, bool degraded = false) {
        hosts.push_back(std::make_unique<SimHost>(
            *this, id, "127.0.0." + std::to_string(hosts.size() + 2)));
        goodnessOf[id] = goodness;
        degradedOf[id] = degraded;
        return *hosts.back();
    }

    // Creates every election over one host list and makes each runnable.
    void Start(const ElectionSettings& settings) {
        agentPort = settings.tcpPort;
        auto list = std::make_shared<ClusterHostList>();
        list->version = 1;
        list->faultDomainId = "domain-1";
        for (auto& host : hosts) {
            ClusterHostEntry entry;
            entry.hostId = host->id;
            entry.hostName = host->id + ".example";
            entry.addresses = {host->address};
            list->hosts.push_back(entry);
        }
        for (auto& host : hosts) {
            host->election = new ClusterElection(*host, *host, settings, list, host->id);
            if (degradedOf[host->id])
                host->election->TempenInitialized();
            else
                host->election->HostAgentConnectionChanged(2);
            host->election->ClearUninitializedReason(kReasonTcpSockets);
            host->election->UpdateDatastoreCount(goodnessOf[host->id]);
            host->wake = std::max(now, host->startAt);
        }
    }

    SimHost* ByAddress(const std::string& a) {
        for (auto& host : hosts)
            if (host->address == a) return host.get();
        return nullptr;
    }
    SimHost* ById(const std::string& id) {
        for (auto& host : hosts)
            if (host->id == id) return host.get();
        return nullptr;
    }

    // Both ways, as a connection needs.
    bool Linked(const SimHost& a, const SimHost& b) const {
        return Reaches(a, b) && Reaches(b, a);
    }
    bool Reaches(const SimHost& from, const SimHost& to) const {
        return now >= from.startAt && now >= to.startAt && !from.isolated && !to.isolated &&
               !cut.count({from.id, to.id}) && !cut.count({to.id, from.id}) &&
               !lost.count({from.id, to.id});
    }

    void Deliver(SimHost& from, SimHost* to, const std::string& datagram) {
        if (!to || !Reaches(from, *to)) return;
        ElectionPeer peer{from.address, 8182};
        queue.push_back({now, to, [to, datagram, peer](int64_t t) {
                             to->election->OnDatagram(t, datagram.data(), datagram.size(),
                                                      peer);
                         }});
    }

    // Runs until untilUs, one event at a time in time order.
    void RunUntil(int64_t untilUs) {
        for (int guard = 0; guard < 2'000'000; ++guard) {
            int64_t next = untilUs;
            for (auto& host : hosts) next = std::min(next, host->wake);
            for (const Delivery& d : queue) next = std::min(next, d.at);
            if (next >= untilUs) {
                now = untilUs;
                return;
            }
            now = next;
            auto due = std::find_if(queue.begin(), queue.end(),
                                    [this](const Delivery& d) { return d.at <= now; });
            if (due != queue.end()) {
                Delivery d = *due;
                queue.erase(due);
                d.run(now);
                d.to->wake = now;  // the pass after a datagram
                continue;
            }
            for (auto& host : hosts) {
                if (host->wake <= now) {
                    // The master's heartbeats over the slave's connection.
                    SimHost* master = host->connectedTo;
                    if (master && Linked(*host, *master) &&
                        master->State() == ElectionState::Master)
                        host->election->ResetSlaveTimeout(now);
                    const int64_t wake = host->election->Poll(now);
                    host->wake = wake == ClusterElection::kWaitForWake
                                     ? untilUs
                                     : std::max(wake, now + 1);
                }
            }
        }
        FAIL() << "the simulation did not settle";
    }

    std::vector<std::unique_ptr<SimHost>> hosts;
    std::map<std::string, uint32_t> goodnessOf;
    std::map<std::string, bool> degradedOf;
    std::set<std::pair<std::string, std::string>> cut;
    // (from, to): what from sends to is lost, the other way it arrives.
    std::set<std::pair<std::string, std::string>> lost;
    std::deque<Delivery> queue;
    int64_t now = 1'000'000;
    // Where every host accepts agent connections.
    uint32_t agentPort = 0;
    // Verify replies carry this added to the true election id.
    uint64_t replyElectionIdSkew = 0;
};

bool SimHost::ConnectToMaster(const std::string& masterAddress, uint32_t tcpPort,
                              uint64_t, const std::string&, Ref<Quillet::Object>&) {
    SimHost* master = net.ByAddress(masterAddress);
    const bool ok = master && tcpPort == net.agentPort && net.Linked(*this, *master) &&
                    master->State() == ElectionState::Master;
    connectedTo = ok ? master : nullptr;
    return ok;
}

bool SimHost::IsBadIp(const std::string& a, uint32_t tcpPort, uint32_t& reason) {
    return badIps.IsBad(a, net.now, reason, tcpPort);
}

void SimHost::MarkUnreachable(const std::string& a, uint32_t tcpPort) {
    badIps.Mark(a, kUnreachableIp, net.now, tcpPort);
}

void SimHost::SendTo(size_t i, const std::string& datagram) {
    uint32_t type;
    std::memcpy(&type, datagram.data(), 4);
    sentTypes.push_back(type);
    net.Deliver(*this, net.ByAddress(destinations[i]), datagram);
}

void SimHost::Reply(const ElectionPeer& peer, const std::string& datagram) {
    repliedTo.push_back(peer.address);
    net.Deliver(*this, net.ByAddress(peer.address), datagram);
}

void SimHost::StartVerification(const std::string& hostId, const std::string&,
                                const std::string&, uint32_t, uint64_t electionId) {
    ++verifications;
    SimHost* master = net.ById(hostId);
    if (!master || !net.Linked(*this, *master)) return;
    const uint64_t skew = net.replyElectionIdSkew;
    SimHost* self = this;
    net.queue.push_back(
        {net.now + 1000, this, [self, master, electionId, hostId, skew](int64_t t) {
             VerifyMasterReply reply = master->election->AnswerVerify(electionId);
             reply.electionId += skew;
             self->election->OnVerifyReply(t, hostId, reply);
         }});
}

ElectionSettings FastSettings() {
    ElectionSettings settings;
    settings.startupTimeoutUs = 5'000'000;
    settings.startupDelayUs = 5'000'000;
    settings.masterTimeoutUs = 10'000'000;
    settings.electionTimeoutUs = 10'000'000;
    settings.msgFrequencyUs = 1'000'000;
    return settings;
}

TEST(ElectionSim, TheBestOfThreeHostsBecomesMasterAndAnIsolatedHostStaysInStartup) {
    Network net;
    SimHost& a = net.Add("host-a", 1);
    SimHost& b = net.Add("host-b", 3);
    SimHost& c = net.Add("host-c", 5);
    c.isolated = true;  // the best host, but nothing reaches it
    net.Start(FastSettings());
    net.RunUntil(net.now + 120'000'000);

    EXPECT_EQ(ElectionState::Master, b.State());
    EXPECT_EQ(ElectionState::Slave, a.State());
    EXPECT_EQ(ElectionState::Startup, c.State());
    EXPECT_FALSE(c.Sent(ElectionMsgType::StartElection));
    EXPECT_EQ((std::vector<ElectionState>{ElectionState::Startup}), c.states);
    // The slave followed its master's election.
    EXPECT_EQ(b.lastElectionId, a.lastElectionId);
    EXPECT_NE(0u, b.lastElectionId);
}

TEST(ElectionSim, EqualGoodnessGoesToTheGreaterHostId) {
    Network net;
    SimHost& a = net.Add("host-1", 2);
    SimHost& b = net.Add("host-10", 2);
    SimHost& c = net.Add("host", 2);
    net.Start(FastSettings());
    net.RunUntil(net.now + 120'000'000);
    EXPECT_EQ(ElectionState::Master, b.State());
    EXPECT_EQ(ElectionState::Slave, a.State());
    EXPECT_EQ(ElectionState::Slave, c.State());
}

TEST(ElectionSim, DegradedHostsStillAgreeOnOneMasterAndLoseToAHealthyOne) {
    {
        Network net;
        SimHost& a = net.Add("host-a", 1, true);
        SimHost& b = net.Add("host-b", 1, true);
        net.Start(FastSettings());
        net.RunUntil(net.now + 120'000'000);
        EXPECT_EQ(ElectionState::Master, b.State());
        EXPECT_EQ(ElectionState::Slave, a.State());
    }
    {
        Network net;
        SimHost& a = net.Add("host-a", 1);
        SimHost& b = net.Add("host-b", 9, true);
        net.Start(FastSettings());
        net.RunUntil(net.now + 120'000'000);
        EXPECT_EQ(ElectionState::Master, a.State());
        EXPECT_EQ(ElectionState::Slave, b.State());
    }
}

TEST(ElectionSim, AMasterYieldsOnlyAfterAValidVerifyReplyForTheSameElection) {
    Network net;
    SimHost& a = net.Add("host-a", 1);
    SimHost& b = net.Add("host-b", 3);
    net.cut.insert({"host-a", "host-b"});
    net.Start(FastSettings());
    net.RunUntil(net.now + 60'000'000);
    ASSERT_EQ(ElectionState::Master, a.State());
    ASSERT_EQ(ElectionState::Master, b.State());

    // Healed, but the better master answers for another election id.
    net.replyElectionIdSkew = 1;
    net.cut.clear();
    net.RunUntil(net.now + 40'000'000);
    EXPECT_EQ(ElectionState::Master, a.State());
    EXPECT_EQ(ElectionState::Master, b.State());
    EXPECT_GE(a.verifications, 1);
    EXPECT_EQ(0, b.verifications);  // the better master never verifies the worse

    // A reply for the same election: the worse master gives way and follows.
    net.replyElectionIdSkew = 0;
    net.RunUntil(net.now + 200'000'000);
    EXPECT_EQ(ElectionState::Master, b.State());
    EXPECT_EQ(ElectionState::Slave, a.State());
    auto startup = std::find(a.states.rbegin(), a.states.rend(), ElectionState::Startup);
    EXPECT_NE(a.states.rend(), startup);
}

// A slave whose every packet to its master is lost, while the master's
// reach it, cannot connect: it marks the master's address unreachable and
// becomes a master itself. Once the loss is over, it hears the better
// master and verifies it within a verification's time, as after a loss both
// ways, whatever was marked while the loss lasted.
TEST(ElectionSim, AMasterOfALossOneWayMeetsTheBetterMasterOnceTheLossIsOver) {
    ElectionSettings settings = FastSettings();
    settings.masterVerifyTimeoutUs = 3'000'000;
    for (const bool oneWay : {true, false}) {
        SCOPED_TRACE(oneWay ? "lost from slave to master" : "lost both ways");
        Network net;
        SimHost& a = net.Add("host-a", 1);
        SimHost& b = net.Add("host-b", 3);
        net.Start(settings);
        net.RunUntil(net.now + 60'000'000);
        ASSERT_EQ(ElectionState::Slave, a.State());
        if (oneWay)
            net.lost.insert({"host-a", "host-b"});
        else
            net.cut.insert({"host-a", "host-b"});
        net.RunUntil(net.now + 40'000'000);
        ASSERT_EQ(ElectionState::Master, a.State());
        ASSERT_EQ(ElectionState::Master, b.State());
        net.lost.clear();
        net.cut.clear();
        // A verification under way as the loss ended, the wait before the
        // next, a datagram and the connect.
        net.RunUntil(net.now + 2 * settings.masterVerifyTimeoutUs + settings.msgFrequencyUs +
                     1'000'000);
        EXPECT_EQ(ElectionState::Master, b.State());
        EXPECT_EQ(ElectionState::Slave, a.State());
    }
}

// Staggered starts: a host that hears a better candidate's StartElection
// follows that election, whether it is a candidate itself or already chose
// a worse one.
TEST(ElectionSim, ACandidateThatHearsABetterCandidateFollowsIt) {
    Network net;
    SimHost& a = net.Add("host-a", 1);
    SimHost& b = net.Add("host-b", 5);
    b.startAt = net.now + 500'000;
    // Both end their Startup without hearing the other; the link comes
    // back while both are candidates.
    net.cut.insert({"host-a", "host-b"});
    net.Start(FastSettings());
    net.RunUntil(net.now + 7'000'000);
    ASSERT_EQ(ElectionState::Candidate, a.State());
    ASSERT_EQ(ElectionState::Candidate, b.State());
    net.cut.clear();
    net.RunUntil(net.now + 120'000'000);

    EXPECT_EQ(ElectionState::Master, b.State());
    EXPECT_EQ(ElectionState::Slave, a.State());
    // The worse candidate gave way at once, in b's election, and was never
    // master; the better one never followed it.
    EXPECT_FALSE(a.WasEver(ElectionState::Master));
    EXPECT_FALSE(b.WasEver(ElectionState::ChoseMaster));
    EXPECT_EQ(b.FirstIdIn(ElectionState::Candidate), a.FirstIdIn(ElectionState::ChoseMaster));
}

TEST(ElectionSim, AHostThatChoseAWorseElectionSwitchesToABetterOne) {
    Network net;
    SimHost& a = net.Add("host-a", 1);
    SimHost& b = net.Add("host-b", 5);
    SimHost& c = net.Add("host-c", 3);
    // a and b, apart, both stand; c starts late, between a's StartElection
    // and b's of the same second, so it hears the worse one first.
    b.startAt = net.now + 500'000;
    c.startAt = net.now + 7'600'000;
    net.cut.insert({"host-a", "host-b"});
    net.Start(FastSettings());
    net.RunUntil(net.now + 8'200'000);
    ASSERT_EQ(ElectionState::Candidate, a.State());
    ASSERT_EQ(ElectionState::Candidate, b.State());
    ASSERT_EQ(ElectionState::ChoseMaster, c.State());
    const uint64_t worse = a.FirstIdIn(ElectionState::Candidate);
    const uint64_t better = b.FirstIdIn(ElectionState::Candidate);
    ASSERT_NE(worse, better);
    EXPECT_EQ(worse, c.FirstIdIn(ElectionState::ChoseMaster));
    // Once c heard b too, neither reaches it: no AmMaster ends its wait,
    // so it leaves ChoseMaster in the election it last chose.
    net.RunUntil(net.now + 1'000'000);
    net.cut.insert({"host-a", "host-c"});
    net.cut.insert({"host-b", "host-c"});
    net.RunUntil(net.now + 10'000'000);
    EXPECT_EQ(better, c.FirstIdIn(ElectionState::SlaveConnecting));
    net.cut.clear();
    net.RunUntil(net.now + 200'000'000);
    EXPECT_EQ(ElectionState::Master, b.State());
    EXPECT_EQ(ElectionState::Slave, a.State());
    EXPECT_EQ(ElectionState::Slave, c.State());
}

TEST(ElectionSim, ABetterHostArrivingLateJoinsTheStandingMaster) {
    Network net;
    SimHost& a = net.Add("host-a", 1);
    SimHost& b = net.Add("host-b", 3);
    SimHost& c = net.Add("host-c", 9);
    c.startAt = net.now + 60'000'000;
    net.Start(FastSettings());
    net.RunUntil(net.now + 50'000'000);
    ASSERT_EQ(ElectionState::Master, b.State());
    ASSERT_EQ(ElectionState::Slave, a.State());
    const auto master = b.history;
    net.RunUntil(net.now + 120'000'000);
    EXPECT_EQ(ElectionState::Master, b.State());
    EXPECT_EQ(master, b.history);  // no new election
    EXPECT_EQ(ElectionState::Slave, c.State());
    EXPECT_FALSE(c.WasEver(ElectionState::Candidate));
    EXPECT_EQ(b.lastElectionId, c.lastElectionId);
}

TEST(ElectionSim, AHostListVersionDatagramNeverChangesTheState) {
    Network net;
    SimHost& a = net.Add("host-a", 1);
    net.Add("host-b", 3);
    net.Start(FastSettings());
    net.RunUntil(net.now + 2'000'000);
    const auto before = a.states;
    ElectionMsg msg;
    msg.type = static_cast<uint32_t>(ElectionMsgType::HostListVersion);
    msg.faultDomainId = "domain-1";
    msg.hostId = "host-b";
    msg.versions[0] = 99;
    const std::string bytes = EncodeElectionMsg(msg);
    a.election->OnDatagram(net.now, bytes.data(), bytes.size(), {"127.0.0.3", 8182});
    a.election->Poll(net.now);
    EXPECT_EQ(before, a.states);
}

TEST(ElectionSim, ReasonsKeepTheHostUninitializedAndPostOneEventPerSetAndClear) {
    Network net;
    SimHost& a = net.Add("host-a", 1);
    net.Start(FastSettings());
    net.RunUntil(net.now + 1'000'000);
    ASSERT_EQ(ElectionState::Startup, a.State());
    a.election->SetUninitializedReason(kReasonLocalStore);
    a.election->SetUninitializedReason(kReasonLocalStore);
    net.RunUntil(net.now + 3'000'000);
    EXPECT_EQ(ElectionState::Uninitialized, a.State());
    a.election->ClearUninitializedReason(kReasonLocalStore);
    a.wake = net.now;
    net.RunUntil(net.now + 1'000'000);
    EXPECT_EQ(ElectionState::Startup, a.State());
    EXPECT_EQ(2u, a.events.size());
    EXPECT_EQ("Local datastore inaccessible and Firewall closed",
              GetReasonsText(kReasonLocalStore | kReasonFirewall));
}

TEST(ElectionSim, TheNodeGoodnessSettingWinsWhateverTheDatastores) {
    Network net;
    SimHost& a = net.Add("host-a", 1);
    SimHost& b = net.Add("host-b", 9);
    SimHost& c = net.Add("host-c", 5);
    a.goodnessSetting = 100;
    net.Start(FastSettings());
    net.RunUntil(net.now + 120'000'000);
    EXPECT_EQ(ElectionState::Master, a.State());
    EXPECT_EQ(ElectionState::Slave, b.State());
    EXPECT_EQ(ElectionState::Slave, c.State());
}

// An election datagram in the name of host-b (or hostId), as another sender
// could forge it.
std::string Forged(ElectionMsgType type, uint64_t remainingUs,
                   uint64_t hostListVersion = 0, uint32_t tcpPort = 0,
                   const char* hostId = "host-b") {
    ElectionMsg msg;
    msg.tcpPort = tcpPort;
    msg.versions[0] = hostListVersion;
    msg.type = static_cast<uint32_t>(type);
    msg.faultDomainId = "domain-1";
    msg.hostId = hostId;
    msg.goodness = 100;
    msg.electionId = 77;
    msg.remaining = remainingUs;
    return EncodeElectionMsg(msg);
}

// A StartElection whose remaining time would last for ages holds a host in
// ChoseMaster for one election time-out at most; with the sender silent
// the host then elects itself.
TEST(ElectionSim, AnEndlessRemainingTimeHoldsAHostInChoseMasterForOneElectionAtMost) {
    const ElectionSettings settings = FastSettings();
    Network net;
    SimHost& a = net.Add("host-a", 1);
    SimHost& b = net.Add("host-b", 3);
    b.isolated = true;  // sends nothing and hears nothing
    net.Start(settings);
    net.RunUntil(net.now + 1'000'000);
    ASSERT_EQ(ElectionState::Startup, a.State());
    const std::string bytes = Forged(ElectionMsgType::StartElection, uint64_t(1) << 62);
    a.election->OnDatagram(net.now, bytes.data(), bytes.size(), {b.address, 8182});
    a.wake = net.now;
    net.RunUntil(net.now + 1'000'000);
    ASSERT_EQ(ElectionState::ChoseMaster, a.State());
    net.RunUntil(net.now + settings.electionTimeoutUs);
    EXPECT_NE(ElectionState::ChoseMaster, a.State());
    net.RunUntil(net.now + 120'000'000);
    EXPECT_EQ(ElectionState::Master, a.State());
}

// host-a, the best host, beside host-b and host-c that hear nothing, run for
// runUs: what a test forges to host-a is all it hears from them.
struct HostAAmongSilentHosts {
    Network net;
    SimHost& a = net.Add("host-a", 5);
    SimHost& b = net.Add("host-b", 1);
    SimHost& other = net.Add("host-c", 1);
    explicit HostAAmongSilentHosts(int64_t runUs) {
        b.isolated = other.isolated = true;
        net.Start(FastSettings());
        net.RunUntil(net.now + runUs);
    }
};

// Election datagrams that name a host of the list count only from one of
// that host's addresses.
TEST(ElectionSim, ADatagramCountsOnlyFromAnAddressOfTheHostItNames) {
    struct Case {
        const char* name;
        ElectionMsgType type;
        ElectionState before;  // host-a's state when the datagram arrives
        const char* from;      // empty: host-b's own address
        ElectionState after;
    };
    const Case cases[] = {
        {"StartElection from no host", ElectionMsgType::StartElection, ElectionState::Startup,
         "127.0.0.99", ElectionState::Startup},
        {"StartElection from host-c", ElectionMsgType::StartElection, ElectionState::Startup,
         "127.0.0.4", ElectionState::Startup},
        {"StartElection from host-b", ElectionMsgType::StartElection, ElectionState::Startup, "",
         ElectionState::ChoseMaster},
        {"ForceMaster from no host", ElectionMsgType::ForceMaster, ElectionState::Master,
         "127.0.0.99", ElectionState::Master},
        {"ForceMaster from host-b's mapped address", ElectionMsgType::ForceMaster,
         ElectionState::Master, "::ffff:127.0.0.3", ElectionState::SlaveConnecting},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostAAmongSilentHosts hosts(c.before == ElectionState::Master ? 60'000'000 : 1'000'000);
        Network& net = hosts.net;
        SimHost& a = hosts.a;
        ASSERT_EQ(c.before, a.State());
        ASSERT_EQ("127.0.0.4", hosts.other.address);
        const std::string bytes = Forged(c.type, 5'000'000);
        a.election->OnDatagram(net.now, bytes.data(), bytes.size(),
                               {*c.from ? c.from : hosts.b.address, 8182});
        a.wake = net.now;
        net.RunUntil(net.now + 100'000);
        EXPECT_EQ(c.after, a.states.back());
    }
}

// A datagram's source can be forged and its agent port is the sender's to
// choose: AmMaster datagrams in the master's name that send a starting host
// to a port where nothing listens make it fail to connect there, but never
// bar the port the master does listen on. The master's next AmMaster is
// followed at once, while the forged port stays barred.
TEST(ElectionSim, ForgedAmMastersNamingAWrongPortDoNotKeepAStartingHostFromTheMaster) {
    const ElectionSettings settings = FastSettings();
    Network net;
    SimHost& a = net.Add("host-a", 1);
    SimHost& b = net.Add("host-b", 3);
    a.startAt = net.now + 40'000'000;
    net.Start(settings);
    net.RunUntil(a.startAt + 1);
    ASSERT_EQ(ElectionState::Master, b.State());
    ASSERT_EQ(ElectionState::Startup, a.State());
    const uint32_t wrongPort = settings.tcpPort + 1;
    const std::string bytes = Forged(ElectionMsgType::AmMaster, 10'000'000, 1, wrongPort);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        a.election->OnDatagram(net.now, bytes.data(), bytes.size(), {b.address, 8182});
        // Connects, fails, and starts again; the third is dropped unseen.
        for (int pass = 0; pass < 3; ++pass) a.election->Poll(net.now);
        EXPECT_EQ(ElectionState::Startup, a.State());
        EXPECT_EQ(nullptr, a.connectedTo);
    }
    EXPECT_EQ(
        2, std::count(a.states.begin(), a.states.end(), ElectionState::SlaveConnecting));
    a.wake = net.now;
    net.RunUntil(net.now + settings.msgFrequencyUs + 1);
    EXPECT_EQ(ElectionState::Slave, a.State());
    EXPECT_EQ(&b, a.connectedTo);
}

// A newer version makes a host fetch from the sender's address and port, an
// older one makes it answer there: either only for a sender at an address
// of the host the datagram names.
TEST(ElectionSim, VersionsCountOnlyFromAnAddressOfTheHostTheDatagramNames) {
    struct Case {
        const char* name;
        ElectionMsgType type;
        const char* from;  // empty: host-b's own address
        uint64_t version;  // of the host list; host-a holds 1
        bool fetched, answered;
    };
    const Case cases[] = {
        {"newer from no host", ElectionMsgType::Startup, "127.0.0.99", 99, false, false},
        {"newer from host-c", ElectionMsgType::Startup, "127.0.0.4", 99, false, false},
        {"newer list version from no host", ElectionMsgType::HostListVersion, "127.0.0.99", 99,
         false, false},
        {"older from no host", ElectionMsgType::Startup, "127.0.0.99", 0, false, false},
        {"newer from host-b", ElectionMsgType::Startup, "", 99, true, false},
        {"newer list version from host-b", ElectionMsgType::HostListVersion, "", 99, true,
         false},
        {"older from host-b", ElectionMsgType::Startup, "", 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostAAmongSilentHosts hosts(1'000'000);
        Network& net = hosts.net;
        SimHost &a = hosts.a, &b = hosts.b;
        ASSERT_EQ(ElectionState::Startup, a.State());
        std::vector<std::string> fetches;
        a.election->SetVersionChangeCallback([&](uint32_t type, int64_t version,
                                                 const std::string& hostId,
                                                 const std::string& address, uint32_t port,
                                                 bool) {
            fetches.push_back(std::to_string(type) + " " + std::to_string(version) + " " +
                              hostId + " " + address + ":" + std::to_string(port));
        });
        const std::string bytes = Forged(c.type, 5'000'000, c.version);
        const std::string from = *c.from ? c.from : b.address;
        a.election->OnDatagram(net.now, bytes.data(), bytes.size(), {from, 8182});
        if (c.fetched) {
            ASSERT_EQ(1u, fetches.size());
            EXPECT_EQ("0 99 host-b " + b.address + ":0", fetches[0]);
        } else {
            EXPECT_TRUE(fetches.empty());
        }
        EXPECT_EQ(c.answered ? std::vector<std::string>{from} : std::vector<std::string>{},
                  a.repliedTo);
    }
}

// A slave takes a newer version from the master it follows alone, to be
// fetched over its connection to that master: a datagram in another host's
// name, from that host's address with a port of the sender's choice, sets
// off no fetch; one in the master's name does, marked as the master's,
// whatever port it names.
TEST(ElectionSim, ASlaveTakesANewerVersionFromItsMasterOnly) {
    struct Case {
        const char* name;
        const char* sender;
        ElectionMsgType type;
        bool fetched;
    };
    const Case cases[] = {
        {"another slave's list version", "host-c", ElectionMsgType::HostListVersion, false},
        {"another slave's startup", "host-c", ElectionMsgType::Startup, false},
        {"the master's list version", "host-b", ElectionMsgType::HostListVersion, true},
        {"the master's AmMaster", "host-b", ElectionMsgType::AmMaster, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Network net;
        SimHost& a = net.Add("host-a", 1);
        SimHost& b = net.Add("host-b", 3);
        SimHost& other = net.Add("host-c", 1);
        net.Start(FastSettings());
        net.RunUntil(net.now + 120'000'000);
        ASSERT_EQ(ElectionState::Master, b.State());
        ASSERT_EQ(ElectionState::Slave, a.State());
        std::vector<std::string> fetches;
        a.election->SetVersionChangeCallback([&](uint32_t type, int64_t version,
                                                 const std::string& hostId,
                                                 const std::string& address, uint32_t port,
                                                 bool ownMaster) {
            fetches.push_back(std::to_string(type) + " " + std::to_string(version) + " " +
                              hostId + " " + address + ":" + std::to_string(port) +
                              (ownMaster ? " master" : ""));
        });
        const std::string bytes = Forged(c.type, 5'000'000, 99, 9999, c.sender);
        const std::string from = c.sender == std::string("host-b") ? b.address : other.address;
        a.election->OnDatagram(net.now, bytes.data(), bytes.size(), {from, 8182});
        if (c.fetched) {
            EXPECT_EQ(std::vector<std::string>{"0 99 host-b " + b.address + ":9999 master"},
                      fetches);
        } else {
            EXPECT_TRUE(fetches.empty()) << fetches.front();
        }
    }
}

// A host list given to the election (pushed, fetched or sent by the master)
// makes its version the one advertised once the loop takes it up: a peer
// that advertises that version is not fetched from again, a newer one is,
// and an older one is answered. Without, the host went on advertising the
// old version and fetched the list it held at every peer's datagram.
TEST(ElectionSim, AGivenHostListsVersionIsAdvertised) {
    struct Case {
        const char* name;
        uint64_t theirs;  // host-a is given version 2
        bool fetched, answered;
    };
    const Case cases[] = {
        {"the same version", 2, false, false},
        {"a newer one", 3, true, false},
        {"an older one", 1, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostAAmongSilentHosts hosts(1'000'000);
        Network& net = hosts.net;
        SimHost &a = hosts.a, &b = hosts.b;
        auto list = std::make_shared<ClusterHostList>();
        list->version = 2;
        list->faultDomainId = "domain-1";
        for (auto& host : net.hosts)
            list->hosts.push_back({host->id, host->id, {host->address}, "", false, {}, {}, {}, {}});
        a.election->SetHostList(list);
        a.wake = net.now;
        net.RunUntil(net.now + 1'000'000);
        ASSERT_EQ(ElectionState::Startup, a.State());
        int fetches = 0;
        a.election->SetVersionChangeCallback(
            [&fetches](uint32_t, int64_t, const std::string&, const std::string&, uint32_t,
                       bool) { ++fetches; });
        a.repliedTo.clear();
        const std::string bytes = Forged(ElectionMsgType::Startup, 5'000'000, c.theirs);
        a.election->OnDatagram(net.now, bytes.data(), bytes.size(), {b.address, 8182});
        EXPECT_EQ(c.fetched ? 1 : 0, fetches);
        EXPECT_EQ(c.answered ? std::vector<std::string>{b.address} : std::vector<std::string>{},
                  a.repliedTo);
    }
}

TEST(ElectionSim, ANewFaultDomainOrHostIdSendsTheMasterBackToStartup) {
    Network net;
    SimHost& a = net.Add("host-a", 3);
    net.Start(FastSettings());
    net.RunUntil(net.now + 60'000'000);
    ASSERT_EQ(ElectionState::Master, a.State());

    auto moved = std::make_shared<ClusterHostList>();
    moved->version = 2;
    moved->faultDomainId = "domain-2";
    moved->hosts = {{"host-a", "a", {a.address}, "", false, {}, {}, {}, {}}};
    a.election->SetHostList(moved);
    a.wake = net.now;
    net.RunUntil(net.now + 1'000'000);
    EXPECT_EQ(ElectionState::Startup, a.states.back());

    net.RunUntil(net.now + 60'000'000);
    ASSERT_EQ(ElectionState::Master, a.State());
    a.election->SetHostId("host-z");  // not in the list: not runnable
    a.wake = net.now;
    net.RunUntil(net.now + 1'000'000);
    EXPECT_EQ(ElectionState::Uninitialized, a.State());
}

}  // namespace
