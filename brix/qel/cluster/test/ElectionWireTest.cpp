// The election datagram against qelwire.py's independent codec, both ways.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "brix/qel/cluster/election/ElectionMsg.h"
#include "brix/qel/cluster/election/ElectionUdp.h"
#include "brix/qel/cluster/test/ElectionFixture.h"
#include "brix/qel/common/AgentContext.h"
#include "brix/qel/transport/test/TransportFixture.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "quillet/crypto/test/OpensslTool.h"

namespace {

using namespace Brix::Cluster;

const std::string kPeer = std::string(QEL_SOURCE_DIR) + "/tests/peers/qelwire.py";

using QelTransportTest::Hex;
using QelTransportTest::Unhex;

std::map<std::string, std::string> Lines(const std::string& command) {
    std::map<std::string, std::string> out;
    std::istringstream lines(QelTest::Shell(command));
    std::string line;
    while (std::getline(lines, line)) {
        const size_t split = line.find_first_of(" =");
        if (split != std::string::npos)
            out[line.substr(0, split)] = line.substr(split + 1);
    }
    return out;
}

ElectionMsg Msg(ElectionMsgType type, const std::string& host, uint64_t sequence,
                uint64_t electionId, uint64_t remaining, uint64_t goodness) {
    ElectionMsg msg;
    msg.type = static_cast<uint32_t>(type);
    msg.faultDomainId = "domain-1";
    msg.hostId = host;
    msg.sequence = sequence;
    msg.electionId = electionId;
    msg.remaining = remaining;
    msg.goodness = goodness;
    msg.tcpPort = 8182;
    return msg;
}

std::map<std::string, ElectionMsg> OurGolden() {
    std::map<std::string, ElectionMsg> out;
    ElectionMsg m = Msg(ElectionMsgType::Startup, "host-1", 1, 0, 4000000, 2);
    m.versions[0] = 5;
    out["startup"] = m;
    out["start_election"] =
        Msg(ElectionMsgType::StartElection, "host-2", 2, 123456789, 9000000, 3);
    m = Msg(ElectionMsgType::AmMaster, "host-3", 3, 987654321, 10000000, 1);
    m.tcpPort = 9000;
    m.versions[0] = 7, m.versions[1] = 8, m.versions[2] = 9, m.versions[3] = 10;
    out["am_master"] = m;
    m = Msg(ElectionMsgType::HostListVersion, "host-4", 0, 0, 0, 0);
    m.versions[0] = 11;
    out["host_list_version"] = m;
    m = Msg(ElectionMsgType::ForceMaster, std::string(100, 'h'), UINT64_MAX, 0, 0,
            UINT64_MAX);
    m.faultDomainId = std::string(103, 'd');
    m.degraded = true;
    out["force_master_degraded"] = m;
    return out;
}

TEST(ElectionWire, ThePeersDatagramsAreAcceptedAndMatchOurs) {
    const auto peer = Lines("python3 " + kPeer + " election-golden");
    const auto ours = OurGolden();
    ASSERT_EQ(ours.size(), peer.size());
    for (const auto& [name, msg] : ours) {
        ASSERT_TRUE(peer.count(name)) << name;
        EXPECT_EQ(peer.at(name), Hex(EncodeElectionMsg(msg))) << name;
        const std::string bytes = Unhex(peer.at(name));
        ElectionMsg read;
        const MsgCheck check = DecodeElectionMsg(
            bytes.data(), bytes.size(), msg.faultDomainId, "", "127.0.0.1", read);
        ASSERT_TRUE(check.ok) << name << ": " << check.text;
        EXPECT_EQ(msg.hostId, read.hostId) << name;
        EXPECT_EQ(msg.electionId, read.electionId) << name;
        EXPECT_EQ(msg.goodness, read.goodness) << name;
        EXPECT_EQ(msg.degraded, read.degraded) << name;
        EXPECT_EQ(msg.versions[3], read.versions[3]) << name;
    }
}

TEST(ElectionWire, OurDatagramsDecodeInThePeer) {
    ElectionMsg msg = Msg(ElectionMsgType::AmMaster, "host-9", 42, 5555, 10000000, 7);
    msg.versions[2] = 3;
    msg.degraded = true;
    const auto fields =
        Lines("python3 " + kPeer + " election-decode " + Hex(EncodeElectionMsg(msg)));
    EXPECT_EQ("AmMasterMsg", fields.at("type"));
    EXPECT_EQ(std::to_string(kElectionBuild), fields.at("build"));
    EXPECT_EQ("42", fields.at("sequence"));
    EXPECT_EQ("domain-1", fields.at("faultDomainId"));
    EXPECT_EQ("host-9", fields.at("hostId"));
    EXPECT_EQ("5555", fields.at("electionId"));
    EXPECT_EQ("7", fields.at("goodness"));
    EXPECT_EQ("0,0,3,0", fields.at("versions"));
    EXPECT_EQ("1", fields.at("degraded"));
}

using QelElectionTest::FreeUdpPort;
using Owner = QelElectionTest::RecordingOwner;

// The loop keeps the agent's clock: one that was handed none has nothing to
// fall back on.
TEST(ElectionWire, TheUdpLoopRefusesToStartWithoutTheAgentsClock) {
    EXPECT_THROW(ElectionUdp(ElectionSettings{}, ElectionUdp::Hooks{}),
                 std::invalid_argument);
}

// The election loop of host-a, at own, beside host-b at 127.0.0.2, with
// nothing holding it from running once started.
std::unique_ptr<ElectionUdp> RunnableUdp(const ElectionSettings& settings, Owner& owner,
                                         const std::string& own) {
    auto list = std::make_shared<ClusterHostList>();
    list->version = 3;
    list->faultDomainId = "domain-1";
    list->hosts = {{"host-a", "a", {own}, "", false, {}, {}, {}, {}},
                   {"host-b", "b", {"127.0.0.2"}, "", false, {}, {}, {}, {}}};
    ElectionUdp::Hooks hooks;
    hooks.nowUs = [] { return Brix::ProcessTimers().NowUs(); };
    auto udp = std::make_unique<ElectionUdp>(settings, std::move(hooks));
    udp->Init(owner, list, "host-a");
    ClusterElection* election = udp->GetElection();
    election->HostAgentConnectionChanged(2);
    election->ClearUninitializedReason(kReasonTcpSockets);
    election->UpdateDatastoreCount(1);
    return udp;
}

ElectionSettings FastSettings() {
    ElectionSettings settings;
    settings.udpPort = FreeUdpPort();
    settings.msgFrequencyUs = 100'000;
    return settings;
}

TEST(ElectionWire, TheUdpLoopTalksToThePeerAndDropsAnOverlongDatagram) {
    KvxTest::ConfigPath();
    KvxTest::LogCapture log;
    const ElectionSettings settings = FastSettings();
    Owner owner;
    auto udp = RunnableUdp(settings, owner, "127.0.0.1");
    auto peer = std::async(std::launch::async, [&] {
        return Lines("python3 " + kPeer + " election-peer --port " +
                     std::to_string(settings.udpPort) +
                     " --host-id host-b --fault-domain domain-1");
    });
    udp->Start();
    const auto fields = peer.get();
    EXPECT_TRUE(owner.WaitFor(ElectionState::Slave));
    udp->Stop();

    EXPECT_EQ("StartupMsg", fields.at("type"));
    EXPECT_EQ("host-a", fields.at("hostId"));
    EXPECT_EQ("domain-1", fields.at("faultDomainId"));
    EXPECT_EQ("1", fields.at("goodness"));
    EXPECT_EQ("3,0,0,0", fields.at("versions"));
    EXPECT_EQ("host-b@127.0.0.2", owner.master);
    EXPECT_EQ(4242u, owner.lastElectionId);
    EXPECT_TRUE(log.Contains("Bad msg length (313 != 312) from 127.0.0.2")) << log.Get();
    EXPECT_EQ((std::vector<ElectionState>{ElectionState::Startup,
                                          ElectionState::SlaveConnecting,
                                          ElectionState::Slave}),
              owner.states);
}

// A host whose entry lists an address the kernel would not pick for a peer
// (here 127.0.0.3, where it picks 127.0.0.1 for 127.0.0.2) sends its
// datagrams from the listed one: peers take a datagram only from an address
// of its sender's entry.
TEST(ElectionWire, DatagramsLeaveFromAnAddressOfTheSendersEntry) {
    KvxTest::ConfigPath();
    const ElectionSettings settings = FastSettings();
    // host-b's election port, beside this host's own on every address.
    const int peer = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int one = 1;
    ::setsockopt(peer, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(settings.udpPort));
    ::inet_pton(AF_INET, "127.0.0.2", &at.sin_addr);
    ASSERT_EQ(0, ::bind(peer, reinterpret_cast<sockaddr*>(&at), sizeof at));
    Owner owner;
    auto udp = RunnableUdp(settings, owner, "127.0.0.3");
    udp->Start();
    pollfd readable{peer, POLLIN, 0};
    ASSERT_EQ(1, ::poll(&readable, 1, 10'000));
    char buffer[kElectionMsgLength];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ASSERT_GT(::recvfrom(peer, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                         &length),
              0);
    udp->Stop();
    ::close(peer);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    EXPECT_STREQ("127.0.0.3", text);
    EXPECT_EQ(settings.udpPort, ntohs(from.sin_port));
}

}  // namespace
