// The catalogue and the transport against qelwire.py, a codec written apart
// from this code with python's struct module.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "brix/qel/transport/MsgLib.h"
#include "brix/qel/transport/QelMsgs.h"
#include "brix/qel/transport/test/TransportFixture.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "quillet/crypto/test/OpensslTool.h"
#include "quillet/system/Exception.h"

namespace {

using namespace Brix::Cluster;
using MsgLib::Msg;
using Quillet::Ref;

const std::string kPeer = std::string(QEL_SOURCE_DIR) + "/tests/peers/qelwire.py";

std::string Hex(const Msg& msg) {
    return QelTransportTest::Hex(std::string(msg.GetCursor(), msg.GetLength()));
}

Ref<Msg> FromHex(const std::string& hex) {
    const std::string bytes = QelTransportTest::Unhex(hex);
    MsgLib::MsgHdr header;
    std::memcpy(&header, bytes.data(), sizeof header);
    Ref<Msg> msg(new Msg(header.length - 8, header.type));
    std::memcpy(msg->GetPayload(), bytes.data() + 8, header.length - 8);
    return msg;
}

std::map<std::string, std::string> PeerGolden() {
    std::map<std::string, std::string> cases;
    std::istringstream lines(QelTest::Shell("python3 " + kPeer + " golden"));
    std::string name, hex;
    while (lines >> name >> hex)
        cases[name] = hex;
    return cases;
}

// The same values as the peer's golden table, through this code.
std::map<std::string, Ref<Msg>> OurGolden() {
    std::map<std::string, Ref<Msg>> out;
    Ref<Msg> m;
    SlaveHello hello{0x0102030405060708ull, true, {}, "host-12"};
    for (int i = 0; i < 16; ++i)
        hello.uuid[i] = static_cast<uint8_t>(i);
    Encode(hello, m), out["slave_hello"] = m;
    Encode(SlaveHello{9, false, {}, "h"}, m), out["slave_hello_no_uuid"] = m;
    EncodeEmpty(QEL_MS_SLAVE_CONFIRM_MSG, m), out["confirm"] = m;
    EncodeEmpty(QEL_SM_HEARTBEAT_MSG, m), out["heartbeat_slave"] = m;
    EncodeEmpty(QEL_MS_HEARTBEAT_MSG, m), out["heartbeat_master"] = m;
    Encode(Timestamp{1700000000123456ull}, m), out["timestamp"] = m;
    Encode(FetchPersistentData{3, 42}, m), out["fetch"] = m;
    Encode(FetchPersistentDataReply{1, 42, 43, 16, std::string("\x10\0\0\0zlib", 8)}, m),
        out["fetch_reply"] = m;
    EncodeCountedText(QEL_VM_STATE_UPDATE_MSG, "vm state text", m), out["vm_state"] = m;
    EncodeCountedText(QEL_EXECUTION_MSG, "1 2 abc", m), out["execution"] = m;
    EncodeCountedText(QEL_VM_RESERVATION_RESULT_MSG, "", m), out["reservation_result"] = m;
    Encode(Ping{111, 5, 1}, 8, m), out["ping"] = m;
    EncodeReply(Ping{111, 5, 1}, m), out["ping_reply"] = m;
    Encode(EventText{0xFFFFFFFFFFFFFFFFull, "<event/>"}, m), out["event"] = m;
    Encode(QEL_DATASTORE_RELEASED_MSG, DatastoreLockMsg{7, "/tarvo/volumes/ds1"}, m),
        out["released"] = m;
    Encode(QEL_SM_LOST_LOCK_MSG, DatastoreLockMsg{8, "/tarvo/volumes/ds2"}, m),
        out["lost_lock"] = m;
    Encode(AcquireDatastore{9, 3, true, "/tarvo/volumes/ds3"}, m), out["acquire"] = m;
    ProtectedRecord record;
    record.memReservation = 1024;
    record.cpuReservation = 2000;
    record.staticMemOverhead = 77;
    record.stmStartTimeUSecs = 123456789;
    record.stmVMFailoverPreferredHostId = "host-7";
    record.cfgPath = "/tarvo/volumes/ds1/vm1/vm1.tqx";
    record.vmFdId = "fd-1";
    record.agentVmType = 2;
    record.pmemFailoverEnabled = 1;
    AcquireDatastoreReply reply{0, -5, 77, "/tarvo/volumes/ds4", {record, ProtectedRecord()}};
    Encode(reply, true, true, m), out["acquire_reply"] = m;
    EncodePathText(QEL_MS_PROTECTION_CHANGE_MSG, "/tarvo/volumes/ds5", " 1 2 3", m),
        out["protection_change"] = m;
    Encode(ReadHeartbeatReply{1, 2, "18 /tarvo/volumes/ds6 x"}, m), out["read_hb_reply"] = m;
    Encode(VerifyMaster{55, "host-3"}, m), out["verify"] = m;
    Encode(VerifyMasterReply{true, 56}, m), out["verify_reply"] = m;
    Encode(KvStoreProposal{false, true, false, 99, "kv text"}, m), out["kv_proposal"] = m;
    EncodeReply(KvStoreProposal{false, true, true, 99, ""}, m), out["kv_reply"] = m;
    ReadHeartbeatRequest request{"/tarvo/volumes/ds7", true, {{"host-1", 100}, {"host-2", 0}},
                                 {{"host-2", 5, 1700000000}}};
    Encode(request, m), out["read_hb_request"] = m;
    ReadHeartbeatResult result{"/tarvo/volumes/ds7", {{"host-1", 130}},
                               {{"host-2", 5, false, 1700000001, 9,
                                 {"/tarvo/volumes/ds7/vm 1/vm1.tqx"}}}};
    Encode(ReadHeartbeatReply{1, 0, FormatReadHeartbeatText(true, result)}, m),
        out["read_hb_full_reply"] = m;
    Encode(ReadHeartbeatReply{0, 5, FormatReadHeartbeatText(false, result)}, m),
        out["read_hb_failed_reply"] = m;
    return out;
}

TEST(QelWire, EveryLayoutMatchesTheIndependentCodec) {
    KvxTest::ConfigPath();
    const auto peer = PeerGolden();
    const auto ours = OurGolden();
    ASSERT_EQ(peer.size(), ours.size());
    for (const auto& [name, msg] : ours) {
        ASSERT_TRUE(peer.count(name)) << name;
        EXPECT_EQ(peer.at(name), Hex(*msg)) << name;
    }
}

TEST(QelWire, ThePeersBytesDecodeToTheSameValues) {
    KvxTest::ConfigPath();
    const auto peer = PeerGolden();
    SlaveHello hello;
    ASSERT_TRUE(Decode(*FromHex(peer.at("slave_hello")), hello).ok);
    EXPECT_EQ(0x0102030405060708ull, hello.electionId);
    EXPECT_TRUE(hello.hasUuid);
    EXPECT_EQ(15, hello.uuid[15]);
    EXPECT_EQ("host-12", hello.hostId);
    AcquireDatastoreReply reply;
    ASSERT_TRUE(Decode(*FromHex(peer.at("acquire_reply")), true, true, reply).ok);
    EXPECT_EQ(-5, reply.error);
    ASSERT_EQ(2u, reply.records.size());
    EXPECT_EQ(123456789, reply.records[0].stmStartTimeUSecs);
    EXPECT_EQ("host-7", reply.records[0].stmVMFailoverPreferredHostId);
    EXPECT_EQ("fd-1", reply.records[0].vmFdId);
    EXPECT_EQ(2, reply.records[0].agentVmType);
    EXPECT_EQ(1, reply.records[0].pmemFailoverEnabled);
    EXPECT_EQ(-1, reply.records[1].memReservation);
    EventText event;
    ASSERT_TRUE(Decode(*FromHex(peer.at("event")), event).ok);
    EXPECT_EQ("<event/>", event.text);
    KvStoreProposal kv;
    ASSERT_TRUE(DecodeReply(*FromHex(peer.at("kv_reply")), kv).ok);
    EXPECT_TRUE(kv.ack);
    EXPECT_EQ(99u, kv.version);
    std::string path, rest;
    ASSERT_TRUE(DecodePathText(*FromHex(peer.at("protection_change")), path, rest));
    EXPECT_EQ("/tarvo/volumes/ds5", path);
    ReadHeartbeatReply hb;
    ASSERT_TRUE(Decode(*FromHex(peer.at("read_hb_reply")), hb).ok);
    EXPECT_EQ(2u, hb.status2);
    ReadHeartbeatRequest request;
    ASSERT_TRUE(Decode(*FromHex(peer.at("read_hb_request")), request).ok);
    EXPECT_TRUE(request.ioError);
    ASSERT_EQ(2u, request.values.size());
    EXPECT_EQ("host-2", request.values[1].key);
    ASSERT_EQ(1u, request.powerOnLists.size());
    EXPECT_EQ(1700000000u, request.powerOnLists[0].modTime);
    ASSERT_TRUE(Decode(*FromHex(peer.at("read_hb_full_reply")), hb).ok);
    ReadHeartbeatResult result;
    ASSERT_TRUE(ParseReadHeartbeatText(hb.text, hb.status1 == 1, result).ok);
    ASSERT_EQ(1u, result.changed.size());
    EXPECT_EQ(130u, result.changed[0].value);
    ASSERT_EQ(1u, result.powerOnLists.size());
    EXPECT_EQ(9u, result.powerOnLists[0].version);
    EXPECT_EQ(std::vector<std::string>{"/tarvo/volumes/ds7/vm 1/vm1.tqx"},
              result.powerOnLists[0].paths);
    VerifyMaster verify;
    ASSERT_TRUE(Decode(*FromHex(peer.at("verify")), verify).ok);
    EXPECT_EQ("host-3", verify.hostId);
}

// The python client pings our acceptor, which answers each ping with the
// reply the catalogue gives, over a real loopback connection.
TEST(QelWire, APythonClientIsAnsweredOverTheTransport) {
    KvxTest::ConfigPath();
    MsgLib::Init(false);
    MsgLib::RegisterMsgTypeListener(QEL_PING_MSG, [](MsgConnection* connection, Msg* msg) {
        Ping ping;
        MsgCheck check = Decode(*msg, ping);
        if (!check.ok)
            throw Quillet::InvalidArgumentException(check.text);
        Ref<Msg> reply;
        EncodeReply(ping, reply);
        connection->Send(reply.GetPtr());
    });
    QelTransportTest::Recorder recorder;
    QelTransportTest::TestAcceptor acceptor(recorder);
    const std::string out = QelTest::Shell("python3 " + kPeer + " ping --count 25 --port " +
                                           std::to_string(acceptor.Port()));
    EXPECT_NE(std::string::npos, out.find("PING OK 25")) << out;
}

// Our connector against the python server: a hello it decodes, then the two
// messages it answers with arrive in order.
TEST(QelWire, OurHelloReachesAPythonServer) {
    KvxTest::ConfigPath();
    MsgLib::Init(false);
    QelTransportTest::Recorder recorder;
    for (uint32_t type : {1u, 4u})
        MsgLib::RegisterMsgTypeListener(
            type, [&recorder](MsgConnection* c, Msg* m) { recorder.Add(c, m); });
    QelTest::ScratchDir dir;
    const std::string portFile = dir / "port";
    FILE* server = ::popen(("python3 " + kPeer + " serve --port-file " + portFile).c_str(), "r");
    ASSERT_NE(nullptr, server);
    std::string port;
    for (int i = 0; i < 200 && port.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        port = QelTest::ReadFile(portFile);
    }
    ASSERT_FALSE(port.empty());
    Ref<MsgConnection> connection;
    MsgLib::Connect("peer", "", "127.0.0.1", static_cast<uint32_t>(std::stoi(port)), {}, 5000,
                    nullptr, connection);
    connection->AsyncRead();
    Ref<Msg> hello;
    Encode(SlaveHello{4242, false, {}, "host-21"}, hello);
    connection->Send(hello.GetPtr());
    ASSERT_TRUE(recorder.WaitMessages(2));
    auto messages = recorder.Messages();
    EXPECT_EQ(QEL_MS_SLAVE_CONFIRM_MSG, messages[0].type);
    EXPECT_EQ(QEL_TIMESTAMP_MSG, messages[1].type);
    connection->Close();
    char line[256] = {};
    std::string printed;
    while (std::fgets(line, sizeof line, server))
        printed += line;
    EXPECT_EQ(0, ::pclose(server));
    EXPECT_NE(std::string::npos, printed.find("HELLO 4242 0 host-21")) << printed;
}

}  // namespace
