// The cluster manager without its loops running: the message switch over a
// recording connection, main-loop passes at chosen times, the complete
// cluster state and the services of the datastore heartbeat module.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "brix/public/InventoryChanges.h"
#include "brix/public/VmChanges.h"
#include "brix/qel/cluster/ClusterDispatch.h"
#include "brix/qel/cluster/ClusterLoggers.h"
#include "brix/qel/cluster/ClusterManagerImpl.h"
#include "brix/qel/cluster/ClusterModule.h"
#include "brix/qel/cluster/datastores/TarvoUtils.h"
#include "brix/qel/cluster/test/ElectionFixture.h"
#include "brix/qel/cluster/test/HostListPush.h"
#include "brix/qel/common/BrixUtil.h"
#include "brix/qel/common/SimulatedScheduler.h"
#include "brix/qel/daemon/QelMain.h"
#include "brix/qel/transport/QelMsgs.h"
#include "brix/qel/transport/test/FakeConnection.h"
#include "brix/qel/transport/test/TransportFixture.h"
#include "kvx/common/KvxScheduler.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "lib/file/test/TempDir.h"
#include "quillet/ssl/SSLBindingInfo.h"

namespace {

using namespace Brix::Cluster;
using MsgLib::Msg;
using Quillet::Ref;

using ClusterTest::FakeConnection;

using QelTransportTest::Bytes;
using QelTransportTest::Raw;

ClusterSettings TestSettings() {
    ClusterSettings settings;
    settings.useSSL = false;
    settings.ioThreads = 1;
    settings.ioRetryThreads = 1;
    // A taken host list makes the manager listen: on any free port, not the
    // agent's, which a program run beside the suite may hold.
    settings.tcpPort = 0;
    return settings;
}

HostListRef ThreeHosts(bool withAddresses = true) {
    auto list = std::make_shared<ClusterHostList>();
    list->version = 4;
    list->faultDomainId = "domain-1";
    for (const char* id : {"host-a", "host-b", "host-c", "host-d"})
        list->hosts.push_back({id, id, {}, "", false, {}, {}, {}, {}});
    if (withAddresses)
        for (auto& host : list->hosts) host.addresses = {"127.0.0.1"};
    return list;
}

struct Manager {
    // On the given context (null: the process's).
    explicit Manager(Ref<Brix::AgentContext> context = nullptr) {
        KvxTest::ConfigPath();
        // Before the module loggers exist, which take the root's level.
        Quillet::Service::GetDefaultLogger()->SetLevel(Quillet::Service::Level::Trivia);
        cm = new ClusterManagerImpl(TestSettings(), 1'000'000, std::move(context));
        cm->SetHostId("host-a");
        cm->Initialize(ThreeHosts());
        cm->SetClusterStateSink(
            [this](ClusterState state) { reported.push_back(state); });
    }
    Ref<ClusterManagerImpl> cm;
    std::vector<ClusterState> reported;
};

TEST(ClusterDispatch, EachTypeReachesItsOwnHandlerOnce) {
    // As Manager does: the module loggers made here take the root's level.
    Quillet::Service::GetDefaultLogger()->SetLevel(Quillet::Service::Level::Trivia);
    ClusterDispatch dispatch;
    std::vector<std::string> calls;
    auto record = [&calls](const char* name) {
        return [&calls, name](MsgConnection*, MsgLib::Msg* msg) {
            calls.push_back(std::string(name) + ":" + std::to_string(msg->GetType()));
        };
    };
    dispatch.Add(0, "a", record("a"));
    dispatch.Add(30, "b", record("b"));
    dispatch.Add(31, "b", record("b"));
    EXPECT_THROW(dispatch.Add(30, "c", record("c")), std::logic_error);
    EXPECT_THROW(dispatch.Add(7, "c", nullptr), std::logic_error);
    EXPECT_EQ((std::vector<uint32_t>{0, 30, 31}), dispatch.Types());

    Ref<FakeConnection> connection(new FakeConnection);
    for (uint32_t type : {31u, 0u, 30u})
        dispatch.Dispatch(connection.GetPtr(), Raw(type, "").GetPtr());
    EXPECT_EQ((std::vector<std::string>{"b:31", "a:0", "b:30"}), calls);

    KvxTest::LogCapture log;
    dispatch.Dispatch(connection.GetPtr(), Raw(7, "").GetPtr());
    EXPECT_EQ(3u, calls.size());
    EXPECT_TRUE(log.Contains("ReadComplete: Expected message of type 7")) << log.Get();
    EXPECT_EQ("", dispatch.Owner(7));
}

// Every type the manager listens for belongs to exactly one of its parts,
// and nothing else is listened for.
TEST(ClusterSwitch, EachTypeBelongsToItsPart) {
    Manager m;
    const std::map<uint32_t, std::string> owners = {
        {QEL_SM_SLAVE_MSG, "ClusterMembership"},
        {QEL_MS_SLAVE_CONFIRM_MSG, "ClusterMembership"},
        {QEL_SM_HEARTBEAT_MSG, "ClusterMembership"},
        {QEL_MS_HEARTBEAT_MSG, "ClusterMembership"},
        {QEL_TIMESTAMP_MSG, "ClusterMembership"},
        {QEL_PING_MSG, "ClusterMembership"},
        {QEL_PING_REPLY_MSG, "ClusterMembership"},
        {QEL_DATASTORE_RELEASED_MSG, "DatastoreCoordinator"},
        {QEL_SM_LOST_LOCK_MSG, "DatastoreCoordinator"},
        {QEL_SM_ACQUIRE_DATASTORE_MSG, "DatastoreCoordinator"},
        {QEL_SM_ACQUIRE_DATASTORE_REPLY, "DatastoreCoordinator"},
        {QEL_MS_PROTECTION_CHANGE_MSG, "DatastoreCoordinator"},
        {QEL_SM_PROTECTION_CHANGE_REPLY, "DatastoreCoordinator"},
        {QEL_MS_READ_HB_MSG, "DatastoreCoordinator"},
        {QEL_SM_READ_HB_REPLY, "DatastoreCoordinator"},
        {QEL_FETCH_PERSISTENT_DATA_MSG, "ClusterStore"},
        {QEL_FETCH_PERSISTENT_DATA_REPLY, "ClusterStore"},
        {QEL_MS_KVSTORE_PROPOSAL, "ClusterStore"},
        {QEL_SM_KVSTORE_PROPOSAL_REPLY, "ClusterStore"},
    };
    const ClusterDispatch& dispatch = m.cm->GetDispatch();
    std::set<uint32_t> listened(dispatch.Types().begin(), dispatch.Types().end());
    EXPECT_EQ(dispatch.Types().size(), listened.size());
    std::set<uint32_t> expected;
    for (const auto& [type, owner] : owners) {
        expected.insert(type);
        EXPECT_EQ(owner, dispatch.Owner(type)) << "type " << type;
    }
    EXPECT_EQ(expected, listened);
}

TEST(ClusterSwitch, LengthChecksCloseOrDropAsTheTypeSays) {
    Manager m;
    std::string hello =
        Bytes<uint64_t>(1) + std::string(20, '\0') + Bytes<uint32_t>(5) + "host";
    struct Case {
        const char* name;
        uint32_t type;
        std::string payload;
        bool closes;
        const char* text;
    } cases[] = {
        {"hello of 31 bytes", 0, std::string(31, '\0'), true,
         "QEL_SM_SLAVE_MSG with bad host id length"},
        {"hello with a wrong id length", 0, hello, true,
         "QEL_SM_SLAVE_MSG with bad host id length: 5 != 4"},
        {"timestamp of 7 bytes", 4, std::string(7, '\0'), true,
         "QEL_TIMESTAMP_MSG with length: 7 != 8"},
        {"ping of 15 bytes", 15, std::string(15, '\0'), true,
         "QEL_PING_MSG with length: 15 != 32"},
        {"ping reply of 15 bytes", 16, std::string(15, '\0'), true,
         "QEL_PING_REPLY_MSG with length: 15 != 32"},
        {"released of 519 bytes", 18, std::string(519, '\0'), false,
         "Bad length (519 != 520) for QEL_DATASTORE_RELEASED_MSG message"},
        {"acquire of 525 bytes", 19, std::string(525, '\0'), false,
         "Bad length (525 != 524) for QEL_SM_ACQUIRE_DATASTORE_MSG message"},
        {"acquire reply of 535 bytes", 20, std::string(535, '\0'), false,
         "Bad length (535 != 536) for QEL_SM_ACQUIRE_DATASTORE_REPLY message"},
        {"lost lock of 521 bytes", 23, std::string(521, '\0'), false,
         "Bad length (521 != 520) for QEL_SM_LOST_LOCK_MSG message"},
        {"read hb reply of 11 bytes", 25, std::string(11, '\0'), false,
         "Bad length (11 < 12) for QEL_SM_READ_HB_REPLY message"},
        {"read hb reply with a wrong count", 25,
         Bytes<uint32_t>(0) + Bytes<uint32_t>(0) + Bytes<uint32_t>(3), false,
         "Bad length (12 != 15) for QEL_SM_READ_HB_REPLY message"},
        {"kv proposal of 15 bytes", 30, std::string(15, '\0'), false,
         "Bad length (15 < 16) for QEL_MS_KVSTORE_PROPOSAL message"},
        {"kv reply of 17 bytes", 31, std::string(17, '\0'), false,
         "Bad length (17 != 16) for QEL_SM_KVSTORE_PROPOSAL_REPLY"},
        {"a type the switch does not own", 14, "", false,
         "ReadComplete: Expected message of type 14"},
    };
    for (const Case& c : cases) {
        Ref<FakeConnection> connection(new FakeConnection);
        KvxTest::LogCapture log;
        m.cm->ReadComplete(connection.GetPtr(), Raw(c.type, c.payload).GetPtr());
        EXPECT_EQ(c.closes, connection->closed.load()) << c.name;
        EXPECT_TRUE(log.Contains(c.text)) << c.name << ": " << log.Get();
    }
}

TEST(ClusterSwitch, PingsAreAnsweredAndAFinishedRunWithoutPingsToSendWritesNoLine) {
    Manager m;
    Ref<FakeConnection> connection(new FakeConnection);
    const std::string head =
        Bytes<uint64_t>(777) + Bytes<uint32_t>(3) + Bytes<uint32_t>(1);
    m.cm->ReadComplete(connection.GetPtr(),
                       Raw(QEL_PING_MSG, head + std::string(40, 'x')).GetPtr());
    ASSERT_EQ(1u, connection->sent.size());
    EXPECT_EQ(QEL_PING_REPLY_MSG, connection->sent[0].first);
    EXPECT_EQ(head, connection->sent[0].second);

    KvxTest::LogCapture log;
    const std::string last =
        Bytes<uint64_t>(777) + Bytes<uint32_t>(3) + Bytes<uint32_t>(3);
    m.cm->ReadComplete(connection.GetPtr(), Raw(QEL_PING_REPLY_MSG, last).GetPtr());
    EXPECT_EQ(1u, connection->sent.size());
    EXPECT_FALSE(connection->closed);
    EXPECT_FALSE(log.Contains("byte pings took"));
    // Not the last one yet: the next ping goes out with index + 1 and the
    // run's count (this host sends no pings of its own: a count of 0 here
    // would never be reached and the exchange would not end).
    m.cm->ReadComplete(connection.GetPtr(), Raw(QEL_PING_REPLY_MSG, head).GetPtr());
    ASSERT_EQ(2u, connection->sent.size());
    EXPECT_EQ(QEL_PING_MSG, connection->sent[1].first);
    EXPECT_EQ(head.substr(0, 12), connection->sent[1].second.substr(0, 12));
    EXPECT_EQ(2u,
              *reinterpret_cast<const uint32_t*>(connection->sent[1].second.data() + 12));
}

TEST(ClusterSwitch, ConfirmsHeartbeatsAndTimestampsCountOnlyOnTheMastersConnection) {
    Manager m;
    Ref<FakeConnection> masterConnection(new FakeConnection), other(new FakeConnection);
    m.cm->Membership().ChangeElectionState(9, ElectionState::Slave,
                                           new ClusterMaster("host-b", masterConnection));
    m.cm->Membership().MainLoopPass(2'000'000);
    m.cm->ReadComplete(other.GetPtr(), Raw(QEL_MS_SLAVE_CONFIRM_MSG, "").GetPtr());
    m.cm->ReadComplete(other.GetPtr(), Raw(QEL_MS_HEARTBEAT_MSG, "").GetPtr());
    m.cm->Membership().MainLoopPass(3'000'000);
    EXPECT_TRUE(m.reported.empty());
    EXPECT_TRUE(other->sent.empty());
    m.cm->ReadComplete(masterConnection.GetPtr(),
                       Raw(QEL_MS_SLAVE_CONFIRM_MSG, "").GetPtr());
    m.cm->ReadComplete(masterConnection.GetPtr(), Raw(QEL_MS_HEARTBEAT_MSG, "").GetPtr());
    m.cm->Membership().MainLoopPass(4'000'000);
    EXPECT_EQ((std::vector<ClusterState>{ClusterState::Slave}), m.reported);
    ASSERT_EQ(1u, masterConnection->sent.size());
    EXPECT_EQ(QEL_SM_HEARTBEAT_MSG, masterConnection->sent[0].first);
    // The master's clock 3000 s behind, then another's 7000 s ahead, which
    // must not replace it; the state line is due after ten minutes.
    KvxTest::LogCapture log;
    const int64_t now = Brix::SystemUtcUs();
    auto clock = [now](int64_t offsetS) {
        return Raw(QEL_TIMESTAMP_MSG,
                   Bytes<uint64_t>(static_cast<uint64_t>(now + offsetS * 1'000'000)));
    };
    m.cm->ReadComplete(masterConnection.GetPtr(), clock(-3000).GetPtr());
    m.cm->ReadComplete(other.GetPtr(), clock(7000).GetPtr());
    m.cm->Membership().MainLoopPass(700'000'000);
    EXPECT_TRUE(log.Contains("slv-mst-tdiff-sec=3000")) << log.Get();
    EXPECT_FALSE(other->closed);
}

// A slave answers a heartbeat read (type 24), an acquire (type 19) or a
// protection change (type 21) that it cannot serve at once with a failure,
// so that the asking master does not wait for a reply that never comes; a
// read whose path does not parse is dropped.
TEST(ClusterSwitch, RequestsASlaveCannotServeAreAnsweredAsFailed) {
    Manager m;
    Ref<FakeConnection> masterConnection(new FakeConnection);
    m.cm->Membership().ChangeElectionState(9, ElectionState::Slave,
                                           new ClusterMaster("host-b", masterConnection));
    m.cm->Membership().MainLoopPass(2'000'000);
    auto read = [](const std::string& path) {
        ReadHeartbeatRequest request;
        request.path = path;
        request.values = {{"host-c", 7}};
        Ref<Msg> msg;
        Encode(request, msg);
        return msg;
    };
    auto acquire = [](const std::string& path) {
        AcquireDatastore request;
        request.requestId = 3;
        request.path = path;
        Ref<Msg> msg;
        Encode(request, msg);
        return msg;
    };
    auto protect = [](const std::string& path) {
        ProtectionChangeRequest request;
        request.path = path;
        request.numSlots = 4;
        Ref<Msg> msg;
        Encode(request, false, false, msg);
        return msg;
    };
    struct Case {
        const char* name;
        bool fromMaster;
        Ref<Msg> request;
        uint32_t replyType;  // 0: none
        uint32_t status;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"read from another peer", false, read("/ds/a"), QEL_SM_READ_HB_REPLY, 0,
         "ProcessReadHBMsg: Master cnx mismatch"},
        {"read of an unknown datastore", true, read("/ds/unknown"), QEL_SM_READ_HB_REPLY, 0,
         "ProcessReadHBMsg: Couldn't find datastore /ds/unknown"},
        {"read without a path", true, Raw(QEL_MS_READ_HB_MSG, "x"), 0, 0,
         "ProcessReadHBMsg: Missing path"},
        {"acquire from another peer", false, acquire("/ds/a"), QEL_SM_ACQUIRE_DATASTORE_REPLY,
         ClusterDatastore::AcquireNotSlave, "ProcessAcquireDatastoreMsg: Master cnx mismatch"},
        {"acquire of an unknown datastore", true, acquire("/ds/unknown"),
         QEL_SM_ACQUIRE_DATASTORE_REPLY, ClusterDatastore::AcquireDirFailed,
         "ProcessAcquireDatastoreMsg: Couldn't find datastore /ds/unknown"},
        {"protection change from another peer", false, protect("/ds/a"),
         QEL_SM_PROTECTION_CHANGE_REPLY, 0, "ProcessChangeProtectMsg: Master cnx mismatch"},
        {"protection change of an unknown datastore", true, protect("/ds/unknown"),
         QEL_SM_PROTECTION_CHANGE_REPLY, 0,
         "Couldn't find datastore /ds/unknown so slave rejects the request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<FakeConnection> connection(c.fromMaster ? masterConnection : new FakeConnection);
        connection->sent.clear();
        KvxTest::LogCapture log;
        m.cm->ReadComplete(connection.GetPtr(), c.request.GetPtr());
        EXPECT_TRUE(log.Contains(c.logged)) << log.Get();
        if (c.replyType == 0) {
            EXPECT_TRUE(connection->sent.empty());
            continue;
        }
        ASSERT_EQ(connection->sent.size(), 1u);
        ASSERT_EQ(connection->sent[0].first, c.replyType);
        Ref<Msg> reply = Raw(c.replyType, connection->sent[0].second);
        if (c.replyType == QEL_SM_READ_HB_REPLY) {
            ReadHeartbeatReply decoded;
            ASSERT_TRUE(Decode(*reply, decoded).ok);
            EXPECT_EQ(decoded.status1, 0u);
            EXPECT_EQ(decoded.status2, 0u);
            ReadHeartbeatResult result;
            ASSERT_TRUE(ParseReadHeartbeatText(decoded.text, false, result).ok);
            EXPECT_EQ(FormatReadHeartbeatText(false, result), decoded.text);
            EXPECT_EQ(result.path, c.fromMaster ? "/ds/unknown" : "/ds/a");
        } else if (c.replyType == QEL_SM_ACQUIRE_DATASTORE_REPLY) {
            AcquireDatastoreReply decoded;
            ASSERT_TRUE(Decode(*reply, false, false, decoded).ok);
            EXPECT_EQ(decoded.status, c.status);
            EXPECT_TRUE(decoded.records.empty());
        } else {
            ProtectionChangeReply decoded;
            ASSERT_TRUE(Decode(*reply, decoded).ok);
            EXPECT_EQ(decoded.path, c.fromMaster ? "/ds/unknown" : "/ds/a");
            EXPECT_FALSE(decoded.allGood);
            EXPECT_EQ(decoded.error, 0);
            EXPECT_EQ(decoded.goodCount, 0);
        }
    }
    // A failure answer that cannot be sent is logged, and nothing else.
    Ref<FakeConnection> down(new FakeConnection);
    down->failSends = true;
    KvxTest::LogCapture log;
    m.cm->ReadComplete(down.GetPtr(), read("/ds/a").GetPtr());
    m.cm->ReadComplete(down.GetPtr(), acquire("/ds/a").GetPtr());
    EXPECT_TRUE(log.Contains("SendHbMsgReply Couldn't send reply: link down")) << log.Get();
    EXPECT_TRUE(log.Contains("SendFailedAcquire: Exception sending to master: link down"))
        << log.Get();
}

// A slave fetches a newer stored object from its master over the master's
// connection, once per pending version until the fetch time-out (2 s) has
// passed.
TEST(StoredObjectFetch, ASlaveAsksItsMasterOncePerPendingVersion) {
    Manager m;
    Ref<FakeConnection> masterConnection(new FakeConnection);
    m.cm->Membership().ChangeElectionState(9, ElectionState::Slave,
                                           new ClusterMaster("host-b", masterConnection));
    m.cm->Membership().MainLoopPass(2'000'000);
    m.cm->Store().VersionChange(3, 9, "host-x", "127.0.0.1", 1,
                                10'000'000);  // not a member
    m.cm->Store().VersionChange(3, 9, "host-b", "127.0.0.1", 1, 10'000'000);
    m.cm->Store().VersionChange(3, 8, "host-b", "127.0.0.1", 1,
                                11'000'000);  // older, still pending
    m.cm->Store().VersionChange(3, 9, "host-b", "127.0.0.1", 1,
                                13'000'000);  // timed out: again
    std::lock_guard<std::mutex> hold(masterConnection->lock);
    ASSERT_EQ(2u, masterConnection->sent.size());
    for (const auto& [type, payload] : masterConnection->sent) {
        EXPECT_EQ(QEL_FETCH_PERSISTENT_DATA_MSG, type);
        EXPECT_EQ(Bytes<uint32_t>(3) + std::string(4, '\0') + Bytes<uint64_t>(9), payload);
    }
}

// A version of the master this host follows is asked for over the master's
// connection alone: before the main loop has taken that connection up,
// nothing connects to the address and port the datagram named, and once it
// has, the fetch goes over it.
TEST(StoredObjectFetch, AVersionOfTheOwnMasterIsAskedForOverItsConnectionOnly) {
    Manager m;
    KvxTest::LogCapture log;
    m.cm->Store().VersionChange(3, 9, "host-b", "127.0.0.1", 9999, 10'000'000, true);
    EXPECT_FALSE(log.Contains("Attempting AsyncConnect")) << log.Get();
    EXPECT_FALSE(log.Contains("Fetching version[3] 9")) << log.Get();
    Ref<FakeConnection> masterConnection(new FakeConnection);
    m.cm->Membership().ChangeElectionState(9, ElectionState::Slave,
                                           new ClusterMaster("host-b", masterConnection));
    m.cm->Membership().MainLoopPass(2'000'000);
    m.cm->Store().VersionChange(3, 9, "host-b", "127.0.0.1", 9999, 10'500'000, true);
    std::lock_guard<std::mutex> hold(masterConnection->lock);
    ASSERT_EQ(1u, masterConnection->sent.size()) << log.Get();
    EXPECT_EQ(QEL_FETCH_PERSISTENT_DATA_MSG, masterConnection->sent[0].first);
    EXPECT_EQ(Bytes<uint32_t>(3) + std::string(4, '\0') + Bytes<uint64_t>(9),
              masterConnection->sent[0].second);
    EXPECT_FALSE(log.Contains("Attempting AsyncConnect")) << log.Get();
}

// A fetch request is answered for the master, a registered slave and, with
// TLS, a peer whose certificate belongs to a host of the host list (any
// member asks the peer that advertised a version); anyone else is closed.
TEST(StoredObjectFetch, RequestsAreAnsweredForMembersOnly) {
    KvxTest::ConfigPath();
    auto hosts = std::make_shared<ClusterHostList>(*ThreeHosts());
    hosts->hosts[2].sslThumbprint = "AA:BB";  // host-c
    const struct {
        const char* name;
        bool tls;
        const char* thumbprint;
        bool answered;
    } table[] = {
        {"a host of the list, TLS", true, "AA:BB", true},
        {"a certificate of no host, TLS", true, "CC:DD", false},
        {"no certificate, TLS", true, "", false},
        {"without TLS nobody is known", false, "AA:BB", false},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        ClusterSettings settings = TestSettings();
        settings.useSSL = row.tls;
        Ref<ClusterManagerImpl> cm(new ClusterManagerImpl(settings, 0));
        cm->SetHostId("host-a");
        cm->Initialize(hosts);
        Ref<FakeConnection> peer(new FakeConnection);
        peer->thumbprint = row.thumbprint;
        cm->ReadComplete(peer.GetPtr(),
                         Raw(QEL_FETCH_PERSISTENT_DATA_MSG,
                             Bytes<uint32_t>(1) + std::string(4, '\0') + Bytes<uint64_t>(1))
                             .GetPtr());
        std::lock_guard<std::mutex> hold(peer->lock);
        EXPECT_EQ(row.answered, peer->sent.size() == 1u);
        if (row.answered) {
            EXPECT_EQ(QEL_FETCH_PERSISTENT_DATA_REPLY, peer->sent[0].first);
        }
        EXPECT_EQ(!row.answered, peer->closed.load());
    }
    MsgLib::Init(false);
}

TEST(ClusterMainLoop, OneElectionChangeIsAppliedPerPassAndRepeatsChangeNothing) {
    Manager m;
    Ref<FakeConnection> connection(new FakeConnection);
    m.cm->Membership().ChangeElectionState(0, ElectionState::Startup, nullptr);
    m.cm->Membership().ChangeElectionState(5, ElectionState::Candidate, nullptr);
    m.cm->Membership().ChangeElectionState(5, ElectionState::Master, nullptr);
    m.cm->Membership().MainLoopPass(2'000'000);
    EXPECT_EQ(ElectionState::Startup, m.cm->GetCurState());
    m.cm->Membership().MainLoopPass(3'000'000);
    EXPECT_EQ(ElectionState::Candidate, m.cm->GetCurState());
    m.cm->Membership().MainLoopPass(4'000'000);
    EXPECT_EQ(ElectionState::Master, m.cm->GetCurState());
    // Every new election state is reported, Candidate as Startup.
    EXPECT_EQ((std::vector<ClusterState>{ClusterState::Startup, ClusterState::Startup,
                                         ClusterState::Master}),
              m.reported);

    // A repeat of the state acted on keeps it and reports nothing new.
    m.cm->Membership().ChangeElectionState(6, ElectionState::Master, nullptr);
    m.cm->Membership().MainLoopPass(5'000'000);
    EXPECT_EQ(ElectionState::Master, m.cm->GetCurState());
    EXPECT_EQ(3u, m.reported.size());

    // A slave's repeated Slave keeps its master record.
    Manager s;
    s.cm->Membership().ChangeElectionState(7, ElectionState::Slave,
                                           new ClusterMaster("host-b", connection));
    s.cm->Membership().ChangeElectionState(7, ElectionState::Slave, nullptr);
    s.cm->Membership().MainLoopPass(2'000'000);
    s.cm->Membership().MainLoopPass(3'000'000);
    Ref<ClusterMaster> master;
    s.cm->GetMaster(master);
    ASSERT_TRUE(master);
    EXPECT_EQ("host-b", master->hostId);
    EXPECT_FALSE(connection->closed);
}

TEST(ClusterMainLoop, ASlaveWithoutItsMastersConfirmNeverReportsSlave) {
    Manager m;
    Ref<FakeConnection> connection(new FakeConnection);
    m.cm->Membership().ChangeElectionState(7, ElectionState::Slave,
                                           new ClusterMaster("host-b", connection));
    KvxTest::LogCapture log;
    for (int pass = 0; pass < 3; ++pass)
        m.cm->Membership().MainLoopPass(2'000'000 + pass);
    EXPECT_TRUE(m.reported.empty());
    EXPECT_EQ(3u, log.Count("curState Slave lastState <unset>"));
}

// A confirm counts from the connection of the master the slave now has
// only: one that the master it is leaving sends late (after the slave has
// connected to the next) does not make it report Slave, and send its whole
// state, before the next master has taken it in.
TEST(ClusterMainLoop, ALateConfirmOfTheMasterLeftDoesNotConfirmTheNext) {
    Manager m;
    Ref<FakeConnection> left(new FakeConnection), next(new FakeConnection);
    m.cm->Membership().ChangeElectionState(7, ElectionState::Slave,
                                           new ClusterMaster("host-b", left));
    m.cm->Membership().MainLoopPass(2'000'000);
    m.cm->Membership().ChangeElectionState(8, ElectionState::Startup, nullptr);
    m.cm->Membership().ChangeElectionState(8, ElectionState::Slave,
                                           new ClusterMaster("host-c", next));
    m.cm->ReadComplete(left.GetPtr(), Raw(QEL_MS_SLAVE_CONFIRM_MSG, "").GetPtr());
    for (int pass = 0; pass < 3; ++pass) m.cm->Membership().MainLoopPass(3'000'000 + pass);
    const std::vector<ClusterState> startup{ClusterState::Startup};
    EXPECT_EQ(startup, m.reported);
    m.cm->ReadComplete(next.GetPtr(), Raw(QEL_MS_SLAVE_CONFIRM_MSG, "").GetPtr());
    m.cm->Membership().MainLoopPass(4'000'000);
    EXPECT_EQ((std::vector<ClusterState>{ClusterState::Startup, ClusterState::Slave}),
              m.reported);
}

TEST(ClusterMainLoop, LeavingSlaveClosesTheMastersConnectionAndLeavingMasterDropsSlaves) {
    Manager m;
    Ref<FakeConnection> masterConnection(new FakeConnection);
    m.cm->Membership().ChangeElectionState(7, ElectionState::Slave,
                                           new ClusterMaster("host-b", masterConnection));
    m.cm->Membership().MainLoopPass(2'000'000);
    m.cm->Membership().ChangeElectionState(0, ElectionState::Startup, nullptr);
    m.cm->Membership().MainLoopPass(3'000'000);
    for (int i = 0; i < 500 && !masterConnection->closed; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(masterConnection->closed);
    Ref<ClusterMaster> master;
    m.cm->GetMaster(master);
    EXPECT_FALSE(master);

    m.cm->Membership().ChangeElectionState(8, ElectionState::Master, nullptr);
    m.cm->Membership().MainLoopPass(4'000'000);
    Ref<FakeConnection> slaveConnection(new FakeConnection);
    std::string hello =
        Bytes<uint64_t>(8) + std::string(20, '\0') + Bytes<uint32_t>(6) + "host-b";
    m.cm->ReadComplete(slaveConnection.GetPtr(), Raw(QEL_SM_SLAVE_MSG, hello).GetPtr());
    m.cm->Membership().MainLoopPass(5'000'000);
    std::map<std::string, Ref<ClusterSlave>> slaves;
    m.cm->GetSlaves(slaves);
    EXPECT_EQ(1u, slaves.count("host-b"));
    ASSERT_FALSE(slaveConnection->sent.empty());
    EXPECT_EQ(QEL_MS_SLAVE_CONFIRM_MSG, slaveConnection->sent[0].first);

    m.cm->Membership().ChangeElectionState(0, ElectionState::Startup, nullptr);
    m.cm->Membership().MainLoopPass(6'000'000);
    EXPECT_TRUE(slaveConnection->closed);
    std::map<std::string, Ref<ClusterSlave>> untouched{{"x", nullptr}};
    KvxTest::LogCapture log;
    m.cm->GetSlaves(untouched);
    EXPECT_EQ(1u, untouched.size());
    EXPECT_TRUE(log.Contains("GetSlaves: I am not master"));
}

// A master that host-b, host-c and host-x (not in the host list) said hello
// to, each on a connection of its own, in that order.
std::vector<Ref<FakeConnection>> HelloFromThreeHosts(Manager& m) {
    m.cm->Membership().ChangeElectionState(8, ElectionState::Master, nullptr);
    m.cm->Membership().MainLoopPass(2'000'000);
    std::vector<Ref<FakeConnection>> connections;
    for (const char* id : {"host-b", "host-c", "host-x"}) {
        connections.emplace_back(new FakeConnection);
        std::string hello = Bytes<uint64_t>(8) + std::string(20, '\0') +
                            Bytes<uint32_t>(static_cast<uint32_t>(strlen(id))) + id;
        m.cm->ReadComplete(connections.back().GetPtr(),
                           Raw(QEL_SM_SLAVE_MSG, hello).GetPtr());
    }
    return connections;
}

// A master asks a slave that advertised a newer version over that slave's
// own connection: a datagram in the slave's name (its address, any port)
// makes this master connect nowhere, and the slave's agent answers.
TEST(StoredObjectFetch, AMasterAsksItsSlaveOverTheSlavesOwnConnection) {
    Manager m;
    std::vector<Ref<FakeConnection>> connections = HelloFromThreeHosts(m);
    m.cm->Membership().MainLoopPass(3'000'000);
    KvxTest::LogCapture log;
    m.cm->Store().VersionChange(0, 9, "host-b", "127.0.0.1", 1, 10'000'000);
    std::vector<std::string> fetches;
    {
        std::lock_guard<std::mutex> hold(connections[0]->lock);
        for (const auto& [type, payload] : connections[0]->sent)
            if (type == QEL_FETCH_PERSISTENT_DATA_MSG) fetches.push_back(payload);
    }
    EXPECT_EQ(std::vector<std::string>{Bytes<uint32_t>(0) + std::string(4, '\0') +
                                       Bytes<uint64_t>(9)},
              fetches)
        << log.Get();
    EXPECT_FALSE(log.Contains("Attempting AsyncConnect")) << log.Get();
}

TEST(CompleteClusterState, AMasterListsItsRecordedSlavesOnly) {
    Manager m;
    std::vector<Ref<FakeConnection>> connections = HelloFromThreeHosts(m);
    EXPECT_TRUE(connections[2]->closed);  // host-x is not in the host list
    m.cm->Membership().MainLoopPass(3'000'000);
    std::map<std::string, Ref<ClusterSlave>> slaves;
    m.cm->GetSlaves(slaves);
    ASSERT_EQ(2u, slaves.size());
    slaves["host-c"]->state = SlaveState::Dead;
    auto snapshot = m.cm->Membership().BuildCompleteClusterState();
    EXPECT_EQ(ClusterState::Master, snapshot.clusterState);
    EXPECT_EQ("host-a", snapshot.masterId);
    EXPECT_EQ(2u, snapshot.slaveStates.size());
    EXPECT_EQ(SlaveState::Live, snapshot.slaveStates.at("host-b"));
    EXPECT_EQ(SlaveState::Dead, snapshot.slaveStates.at("host-c"));
    EXPECT_TRUE(snapshot.hasLiveSlave);
    EXPECT_TRUE(m.cm->HasLiveSlave());

    Manager s;
    Ref<FakeConnection> connection(new FakeConnection);
    s.cm->Membership().ChangeElectionState(7, ElectionState::Slave,
                                           new ClusterMaster("host-b", connection));
    s.cm->Membership().MainLoopPass(2'000'000);
    snapshot = s.cm->Membership().BuildCompleteClusterState();
    EXPECT_EQ(ClusterState::Slave, snapshot.clusterState);
    EXPECT_EQ("host-b", snapshot.masterId);
    EXPECT_TRUE(snapshot.slaveStates.empty());
    EXPECT_FALSE(snapshot.hasLiveSlave);
}

// The id a slave's records are filed under comes from its own connection:
// never another slave's, none for a connection of no slave, and none once
// this host is no master.
TEST(SlaveHostId, EachConnectionNamesItsOwnSlaveOnlyWhileMaster) {
    Manager m;
    std::vector<Ref<FakeConnection>> connections = HelloFromThreeHosts(m);
    m.cm->Membership().MainLoopPass(3'000'000);
    Ref<FakeConnection> stranger(new FakeConnection);
    const std::pair<MsgConnection*, std::string> cases[] = {
        {connections[0].GetPtr(), "host-b"},
        {connections[1].GetPtr(), "host-c"},
        {connections[2].GetPtr(), ""},  // refused: not in the host list
        {stranger.GetPtr(), ""},
        {nullptr, ""},
    };
    for (const auto& [connection, expected] : cases)
        EXPECT_EQ(expected, m.cm->GetSlaveHostId(connection)) << expected;

    m.cm->Membership().ChangeElectionState(0, ElectionState::Startup, nullptr);
    m.cm->Membership().MainLoopPass(4'000'000);
    KvxTest::LogCapture log;
    EXPECT_EQ("", m.cm->GetSlaveHostId(connections[0].GetPtr()));
    EXPECT_TRUE(log.Contains("GetSlaves: I am not master"));
}

// The process's scheduler with a clock the test sets.// The process's scheduler with a clock the test sets.
class ClockScheduler : public KvxScheduler {
  public:
    ClockScheduler() : _previous(KvxScheduler_Set(this)) {}
    ~ClockScheduler() override { KvxScheduler_Set(nullptr); }
    void RunOnThread(Function f) override { _previous->RunOnThread(std::move(f)); }
    void RunWorkItem(const std::string& id, Function f) override {
        _previous->RunWorkItem(id, std::move(f));
    }
    std::shared_ptr<Timer> ScheduleTimer(Function f, int64_t delayUs) override {
        return _previous->ScheduleTimer(std::move(f), delayUs);
    }
    int64_t NowUs() override {
        std::lock_guard<std::mutex> hold(_readLock);
        _readers.insert(std::this_thread::get_id());
        _read.notify_all();
        return now;
    }
    // Waits at most timeout for thread to read the clock; false when it did
    // not.
    bool WaitForReadBy(std::thread::id thread, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> hold(_readLock);
        return _read.wait_for(hold, timeout, [&] { return _readers.count(thread) > 0; });
    }
    std::atomic<int64_t> now{0};

  private:
    KvxScheduler* _previous;
    std::mutex _readLock;
    std::condition_variable _read;
    std::set<std::thread::id> _readers;
};

// The manager's ICMP thread reads the scheduler's clock, and the manager can
// outlive the test (work waiting on its queues, which the test never starts,
// holds it): that thread ends before a test's clock does.
void StopPingThread(ClusterManagerImpl& cm) {
    if (std::shared_ptr<Brix::AgentPings> ping = cm.GetPingService()) ping->Shutdown();
}
class PingThreadStopper {
  public:
    explicit PingThreadStopper(const Ref<ClusterManagerImpl>& cm) : _cm(cm) {}
    ~PingThreadStopper() { StopPingThread(*_cm); }
    PingThreadStopper(const PingThreadStopper&) = delete;
    PingThreadStopper& operator=(const PingThreadStopper&) = delete;

  private:
    Ref<ClusterManagerImpl> _cm;
};

// Without ICMP pings a timed-out slave is dead at once.
ClusterSettings DeadAtOnceSettings() {
    ClusterSettings settings = TestSettings();
    settings.liveness.reread->icmpPingTimeoutUs = 0;
    return settings;
}

// host-a's manager over ThreeHosts without addresses, for a test's clock:
// hosts without addresses get no pinger, so no real ICMP echo from loopback
// answers for a host the test keeps silent.
Ref<ClusterManagerImpl> ClockedManager(const ClusterSettings& settings) {
    KvxTest::ConfigPath();
    Ref<ClusterManagerImpl> cm(new ClusterManagerImpl(settings, 0));
    cm->SetHostId("host-a");
    cm->Initialize(ThreeHosts(false));
    return cm;
}

// A hello with a cluster file-system UUID, when one is given, whose MAC is
// its last 6 bytes.
void SayHello(ClusterManagerImpl& cm, MsgConnection* connection, const std::string& id,
              const std::string& uuid = "") {
    std::string fields = uuid.empty() ? std::string(20, '\0')
                                      : "\1" + uuid + std::string(3, '\0');
    std::string payload = Bytes<uint64_t>(8) + fields +
                          Bytes<uint32_t>(static_cast<uint32_t>(id.size())) + id;
    cm.ReadComplete(connection, Raw(QEL_SM_SLAVE_MSG, payload).GetPtr());
}

// A slave's first records are part of its report, whenever the master's
// main loop takes its hello: those that come before are held and posted
// right after the slave's Live, in the order they came, and later ones at
// once. A connection of no slave posts nothing; one that sends more than
// the hold keeps is closed.
TEST(SlaveRecords, ThoseSentBeforeTheHelloIsTakenFollowTheSlavesLive) {
    Manager m;
    std::vector<std::string> posted;
    m.cm->SetSlaveStateSink([&](const std::string& host, SlaveState state, bool) {
        posted.push_back(host + (state == SlaveState::Live ? " live" : " not live"));
    });
    auto record = [&](MsgConnection* connection, const std::string& what) {
        return m.cm->PostSlaveRecord(connection, [&posted, what](const std::string& host) {
            posted.push_back(host + " " + what);
        });
    };
    std::vector<Ref<FakeConnection>> connections = HelloFromThreeHosts(m);
    Ref<FakeConnection> stranger(new FakeConnection);
    EXPECT_TRUE(record(connections[0].GetPtr(), "vm-1"));
    EXPECT_TRUE(record(connections[1].GetPtr(), "vm-2"));
    EXPECT_TRUE(record(connections[0].GetPtr(), "host"));
    EXPECT_FALSE(record(connections[2].GetPtr(), "vm-x"));  // not in the host list
    EXPECT_FALSE(record(stranger.GetPtr(), "vm-9"));
    EXPECT_TRUE(posted.empty());

    m.cm->Membership().MainLoopPass(3'000'000);
    EXPECT_TRUE(record(connections[1].GetPtr(), "host"));
    EXPECT_EQ((std::vector<std::string>{"host-b live", "host-b vm-1", "host-b host",
                                        "host-c live", "host-c vm-2", "host-c host"}),
              posted);

    Ref<FakeConnection> flood(new FakeConnection);
    SayHello(*m.cm, flood.GetPtr(), "host-d");
    for (size_t i = 0; i < ClusterSlave::kMaxHeldRecords; ++i)
        ASSERT_TRUE(record(flood.GetPtr(), "vm"));
    EXPECT_FALSE(flood->closed);
    KvxTest::LogCapture log;
    EXPECT_TRUE(record(flood.GetPtr(), "vm"));
    EXPECT_TRUE(flood->closed);
    EXPECT_TRUE(log.Contains("Slave host-d sent more than 20000 records before it was admitted"))
        << log.Get();
}

TEST(MasterLiveness, AdmissionsRepeatedHellosAndHostsThatNeverConnect) {
    ClockScheduler clock;
    KvxTest::ConfigPath();
    ClusterSettings settings = TestSettings();
    settings.liveness.reread->icmpPingTimeoutUs = 0;  // silent hosts are dead at once
    Ref<ClusterManagerImpl> cm(new ClusterManagerImpl(settings, 0));
    PingThreadStopper stopper(cm);
    cm->SetHostId("host-a");
    // Hosts without addresses get no pinger: a real ICMP echo from loopback
    // would make a dead host unreachable whenever it came in time.
    cm->Initialize(ThreeHosts(false));
    std::vector<std::string> reports;
    cm->SetSlaveStateSink([&](const std::string& host, SlaveState state, bool present) {
        reports.push_back(host + "=" + std::to_string(static_cast<int>(state)) +
                          (present ? "" : "-gone"));
    });
    auto pass = [&](int64_t seconds) {
        clock.now = seconds * 1'000'000;
        cm->Membership().MainLoopPass(clock.now);
    };
    auto hello = [&](FakeConnection* c, const std::string& id) {
        std::string payload = Bytes<uint64_t>(8) + std::string(20, '\0') +
                              Bytes<uint32_t>(static_cast<uint32_t>(id.size())) + id;
        cm->ReadComplete(c, Raw(QEL_SM_SLAVE_MSG, payload).GetPtr());
    };
    auto types = [](FakeConnection& c) {
        std::lock_guard<std::mutex> hold(c.lock);
        std::vector<uint32_t> out;
        for (auto& [type, payload] : c.sent) out.push_back(type);
        return out;
    };
    cm->Membership().ChangeElectionState(8, ElectionState::Master, nullptr);
    pass(1);
    Ref<FakeConnection> first(new FakeConnection), second(new FakeConnection);
    hello(first.GetPtr(), "host-b");
    pass(2);
    EXPECT_EQ((std::vector<std::string>{"host-b=0"}), reports);
    pass(3);  // the first check: a heartbeat and the clock
    EXPECT_EQ((std::vector<uint32_t>{QEL_MS_SLAVE_CONFIRM_MSG, QEL_MS_HEARTBEAT_MSG,
                                     QEL_TIMESTAMP_MSG}),
              types(*first));
    // A heartbeat reply on a connection that is not the slave's counts for
    // nothing.
    Ref<FakeConnection> stranger(new FakeConnection);
    stranger->SetName("host-b");
    cm->ReadComplete(stranger.GetPtr(), Raw(QEL_SM_HEARTBEAT_MSG, "").GetPtr());
    pass(4);
    EXPECT_EQ(3u, types(*first).size());  // still pending: no new heartbeat

    // The same host again: the old record is reported unreachable, never
    // dead (its host has just connected), and its connection is closed; the
    // new one is admitted.
    hello(second.GetPtr(), "host-b");
    pass(5);
    EXPECT_TRUE(first->closed);
    EXPECT_FALSE(second->closed);
    EXPECT_EQ((std::vector<std::string>{"host-b=0", "host-b=1", "host-b=0"}), reports);

    // host-c and host-d never connect: a host time-out after mastership
    // began they get records, dead without ICMP.
    for (int64_t t = 6; t <= 10; ++t) {
        cm->ReadComplete(second.GetPtr(), Raw(QEL_SM_HEARTBEAT_MSG, "").GetPtr());
        pass(t);
    }
    EXPECT_EQ(3u, reports.size());
    cm->ReadComplete(second.GetPtr(), Raw(QEL_SM_HEARTBEAT_MSG, "").GetPtr());
    pass(11);
    EXPECT_EQ((std::vector<std::string>{"host-b=0", "host-b=1", "host-b=0", "host-c=2",
                                        "host-d=2"}),
              reports);
    EXPECT_FALSE(second->closed);
    std::map<std::string, Ref<ClusterSlave>> slaves;
    cm->GetSlaves(slaves);
    EXPECT_EQ(SlaveState::Live, slaves.at("host-b")->state.load());
    EXPECT_FALSE(cm->SlavePartitionedOrIsolated());
    // Then host-b falls silent: after the host time-out it is dead too and
    // the master closes its connection.
    pass(23);
    EXPECT_TRUE(second->closed);
    EXPECT_EQ("host-b=2", reports.back());
    cm->Membership().ChangeElectionState(0, ElectionState::Startup, nullptr);
    pass(24);
}

// In a failover's burst a slave's heartbeat replies wait on the wire behind
// its other messages, which the master reads more slowly than they come: a
// slave whose other messages keep coming is heard, and gets a heartbeat on
// every pass so that it keeps its master, while one that sends nothing is
// timed out at the host time-out as before.
TEST(MasterLiveness, AnyMessageOfASlaveIsHeardThoughItsHeartbeatReplyWaits) {
    ClockScheduler clock;
    ClusterSettings settings = DeadAtOnceSettings();
    Ref<ClusterManagerImpl> cm = ClockedManager(settings);
    PingThreadStopper stopper(cm);
    std::map<std::string, int64_t> deadAt;
    cm->SetSlaveStateSink([&](const std::string& host, SlaveState state, bool) {
        if (state == SlaveState::Dead && !deadAt.count(host)) deadAt[host] = clock.now;
    });
    auto heartbeats = [](FakeConnection& c) {
        std::lock_guard<std::mutex> hold(c.lock);
        return std::count_if(c.sent.begin(), c.sent.end(),
                             [](const auto& m) { return m.first == QEL_MS_HEARTBEAT_MSG; });
    };
    cm->Membership().ChangeElectionState(8, ElectionState::Master, nullptr);
    clock.now = 1'000'000;
    cm->Membership().MainLoopPass(clock.now);
    Ref<FakeConnection> busy(new FakeConnection), silent(new FakeConnection);
    SayHello(*cm, busy.GetPtr(), "host-b");
    SayHello(*cm, silent.GetPtr(), "host-c");
    const int64_t lastPassUs = 1'000'000 + settings.liveness.hostTimeoutUs + 3'000'000;
    for (int64_t us = 2'000'000; us <= lastPassUs; us += 1'000'000) {
        clock.now = us;
        cm->Membership().MainLoopPass(us);
        clock.now = us + 500'000;
        // Read as the transport reads it: counted, then handed on.
        Ref<Msg> ping;
        Encode(Ping{static_cast<uint64_t>(clock.now), 1, 1}, 0, ping);
        busy->CountMessageRead();
        cm->ReadComplete(busy.GetPtr(), ping.GetPtr());
    }
    // Silent since its hello at 1 s: dead at the first pass past the
    // time-out.
    EXPECT_EQ(1'000'000 + settings.liveness.hostTimeoutUs + 1'000'000, deadAt["host-c"]);
    EXPECT_EQ(0u, deadAt.count("host-b"));
    EXPECT_FALSE(busy->closed);
    // One a pass from its first check on, though it answered none.
    EXPECT_EQ((lastPassUs - 3'000'000) / 1'000'000 + 1, heartbeats(*busy));
    cm->Membership().ChangeElectionState(0, ElectionState::Startup, nullptr);
    clock.now = lastPassUs + 1'000'000;
    cm->Membership().MainLoopPass(clock.now);
}

// A master's heartbeats may wait behind its other messages to the slave (a
// failover's commands): each pass of a slave counts any message read from
// its master since the pass before as heard then, as a heartbeat would be.
// Messages on other connections count for nothing, and a count never puts
// the deadline back.
TEST(ClusterMainLoop, ASlaveCountsAnyMessageOfItsMasterAsHeard) {
    ClockScheduler clock;
    Ref<ClusterManagerImpl> cm = ClockedManager(TestSettings());
    PingThreadStopper stopper(cm);
    auto pass = [&](int64_t us) {
        clock.now = us;
        cm->Membership().MainLoopPass(us);
    };
    Ref<FakeConnection> master(new FakeConnection), other(new FakeConnection);
    cm->Membership().ChangeElectionState(9, ElectionState::Slave,
                                         new ClusterMaster("host-b", master));
    ClusterElection* election = cm->GetElection();
    pass(2'000'000);
    clock.now = 2'500'000;
    master->CountMessageRead();
    cm->ReadComplete(master.GetPtr(), Raw(QEL_MS_HEARTBEAT_MSG, "").GetPtr());
    const int64_t timeoutUs = election->SlaveDeadlineUs() - 2'500'000;
    ASSERT_GT(timeoutUs, 0);
    pass(3'000'000);  // the heartbeat's count, from the pass at 2 s
    EXPECT_EQ(2'500'000 + timeoutUs, election->SlaveDeadlineUs());
    for (int64_t us = 4'000'000; us <= 20'000'000; us += 1'000'000) {
        master->CountMessageRead();
        pass(us);
    }
    EXPECT_EQ(19'000'000 + timeoutUs, election->SlaveDeadlineUs());
    other->CountMessageRead();
    pass(21'000'000);
    pass(22'000'000);
    EXPECT_EQ(19'000'000 + timeoutUs, election->SlaveDeadlineUs());
    cm->Membership().ChangeElectionState(0, ElectionState::Startup, nullptr);
    pass(23'000'000);
}

// A turn of the main loop checks its slaves at the time its wait ended: a
// slave still within the host time-out when the turn began, and beyond it
// once the wait is over, is timed out in that turn and not one turn later.
TEST(MasterLiveness, ATurnChecksTheSlavesAtTheTimeAfterItsWait) {
    ClockScheduler clock;
    ClusterSettings settings = DeadAtOnceSettings();
    settings.clusterPollIntervalMs = 10'000;          // the turn below is woken instead
    Ref<ClusterManagerImpl> cm = ClockedManager(settings);
    PingThreadStopper stopper(cm);
    int deadReports = 0;
    cm->SetSlaveStateSink([&](const std::string& host, SlaveState state, bool) {
        if (host == "host-b" && state == SlaveState::Dead) ++deadReports;
    });
    auto pass = [&](int64_t us) {
        clock.now = us;
        cm->Membership().MainLoopPass(us);
    };
    cm->Membership().ChangeElectionState(8, ElectionState::Master, nullptr);
    pass(1'000'000);
    Ref<FakeConnection> slave(new FakeConnection);
    SayHello(*cm, slave.GetPtr(), "host-b");
    pass(2'000'000);  // admitted
    pass(3'000'000);  // a heartbeat goes out
    cm->ReadComplete(slave.GetPtr(), Raw(QEL_SM_HEARTBEAT_MSG, "").GetPtr());

    // The turn begins exactly a host time-out after the reply: not yet late.
    clock.now = 3'000'000 + settings.liveness.hostTimeoutUs;
    std::thread turn([&] { cm->Membership().MainLoopTurn(); });
    // A turn that reads the clock before its wait does so at once; the
    // clock then moves on by a poll period and a (repeated) election change
    // ends the wait.
    EXPECT_FALSE(clock.WaitForReadBy(turn.get_id(), std::chrono::milliseconds(200)));
    clock.now = clock.now + 1'000'000;
    cm->Membership().ChangeElectionState(8, ElectionState::Master, nullptr);
    turn.join();
    EXPECT_EQ(1, deadReports);
    EXPECT_TRUE(slave->closed);
    cm->Membership().ChangeElectionState(0, ElectionState::Startup, nullptr);
    pass(20'000'000);
}

// A slave's host time-out that falls before the next poll ends the main
// loop's wait when it is up: the silent slave is timed out then, with no
// signal and long before the poll interval.
TEST(MasterLiveness, ATurnEndsItsWaitAtASlavesTimeout) {
    ClockScheduler clock;
    ClusterSettings settings = DeadAtOnceSettings();
    settings.clusterPollIntervalMs = 600'000;
    Ref<ClusterManagerImpl> cm = ClockedManager(settings);
    PingThreadStopper stopper(cm);
    int deadReports = 0;
    cm->SetSlaveStateSink([&](const std::string& host, SlaveState state, bool) {
        if (host == "host-b" && state == SlaveState::Dead) ++deadReports;
    });
    auto pass = [&](int64_t us) {
        clock.now = us;
        cm->Membership().MainLoopPass(us);
    };
    cm->Membership().ChangeElectionState(8, ElectionState::Master, nullptr);
    pass(1'000'000);
    Ref<FakeConnection> slave(new FakeConnection);
    SayHello(*cm, slave.GetPtr(), "host-b");
    pass(2'000'000);  // admitted
    pass(3'000'000);  // a heartbeat goes out and is answered
    cm->ReadComplete(slave.GetPtr(), Raw(QEL_SM_HEARTBEAT_MSG, "").GetPtr());
    const int64_t timeoutAt = 3'000'000 + settings.liveness.hostTimeoutUs;
    pass(timeoutAt - 50'000);  // the next one goes out, unanswered
    EXPECT_EQ(0, deadReports);

    clock.now = timeoutAt + 1;
    std::thread turn([&] { cm->Membership().MainLoopTurn(); });
    const bool woke = clock.WaitForReadBy(turn.get_id(), std::chrono::seconds(60));
    if (!woke) cm->Membership().ChangeElectionState(8, ElectionState::Master, nullptr);
    turn.join();
    EXPECT_TRUE(woke) << "the turn waited for the poll interval";
    EXPECT_EQ(1, deadReports);
    EXPECT_TRUE(slave->closed);
    cm->Membership().ChangeElectionState(0, ElectionState::Startup, nullptr);
    pass(timeoutAt + 20'000'000);
}

// A turn's wait goes through the agent's scheduler: on a simulated one it
// parks and lets the agent's other work run, and ends when that work wakes
// it, at the simulated time it did, instead of blocking the one thread for
// the poll interval.
TEST(MasterLiveness, ATurnWaitsOnTheAgentsSchedulerAndEndsWhenOtherWorkWakesIt) {
    Brix::SimulatedScheduler sim(11, 1'000'000);
    KvxScheduler& timers = sim.Agent("host-a");
    KvxTest::ConfigPath();
    ClusterFileIO::Init();
    ClusterSettings settings = TestSettings();
    settings.clusterPollIntervalMs = 2'000;
    Ref<ClusterManagerImpl> cm(new ClusterManagerImpl(
        settings, 0,
        new Brix::AgentContext(
            timers, [&sim] { return sim.UtcUs(); }, Brix::ProcessFileSystem())));
    PingThreadStopper stopper(cm);
    cm->SetHostId("host-a");
    cm->Initialize(ThreeHosts(false));
    cm->Membership().ChangeElectionState(8, ElectionState::Master, nullptr);
    cm->Membership().MainLoopPass(sim.NowUs());

    int64_t endedAt = -1;
    timers.RunWorkItem("", [&] {
        cm->Membership().MainLoopTurn();
        endedAt = sim.NowUs();
    });
    timers.ScheduleTimer(
        [&] { cm->Membership().ChangeElectionState(8, ElectionState::Master, nullptr); },
        500'000);
    sim.RunFor(1'000'000);
    EXPECT_EQ(1'500'000, endedAt);
    cm->Membership().ChangeElectionState(0, ElectionState::Startup, nullptr);
    cm->Membership().MainLoopPass(sim.NowUs());
}

// A master whose own agent did not run for a while (stopped, swapped out)
// neither asked its slaves nor heard them: its loop's late pass leaves that
// time out of their silence and of the watches begun before, and a slave
// that really went silent is still declared a whole host time-out after.
TEST(MasterLiveness, TheMastersOwnStallIsNoSilenceOfItsSlaves) {
    ClockScheduler clock;
    ClusterSettings settings = DeadAtOnceSettings();
    Ref<ClusterManagerImpl> cm = ClockedManager(settings);
    PingThreadStopper stopper(cm);
    std::vector<std::string> reports;
    cm->SetSlaveStateSink([&](const std::string& host, SlaveState state, bool) {
        if (host == "host-b") reports.push_back(host + "=" + std::to_string(static_cast<int>(state)));
    });
    constexpr int64_t kS = 1'000'000;
    auto pass = [&](int64_t us) {
        clock.now = us;
        cm->Membership().PacedPass(us);
    };
    cm->Membership().ChangeElectionState(8, ElectionState::Master, nullptr);
    pass(1 * kS);
    Ref<FakeConnection> slave(new FakeConnection);
    SayHello(*cm, slave.GetPtr(), "host-b");
    pass(2 * kS);  // admitted
    pass(3 * kS);  // a heartbeat goes out
    cm->ReadComplete(slave.GetPtr(), Raw(QEL_SM_HEARTBEAT_MSG, "").GetPtr());
    pass(4 * kS);  // and the next

    // Overdue, the loop's lateness counts as not run for the watches that
    // look before it does; on time it does not.
    EXPECT_EQ(0, cm->NotRunUsSince(0, 5 * kS + kS / 2));
    EXPECT_EQ(20 * kS, cm->NotRunUsSince(0, 25 * kS));
    EXPECT_EQ(15 * kS, cm->NotRunUsSince(10 * kS, 25 * kS));

    // Stopped 21 s, twice the host time-out: the slave is not timed out.
    KvxTest::LogCapture log;
    pass(25 * kS);
    EXPECT_TRUE(log.Contains("Main loop ran 20000 ms late")) << log.Get();
    EXPECT_FALSE(log.Contains("Timeout for slave @ host-b")) << log.Get();
    EXPECT_FALSE(slave->closed);
    EXPECT_EQ(20 * kS, cm->NotRunUsSince(0, 25 * kS));
    EXPECT_EQ(15 * kS, cm->NotRunUsSince(10 * kS, 26 * kS));
    EXPECT_EQ(0, cm->NotRunUsSince(25 * kS, 26 * kS));

    // Its reply does not come: a host time-out of the master's running
    // after the last reply (3 s, and 20 s not run) it is dead.
    for (int64_t t = 26; t <= 33; ++t) pass(t * kS);
    EXPECT_EQ((std::vector<std::string>{"host-b=0"}), reports);
    pass(34 * kS);
    EXPECT_EQ((std::vector<std::string>{"host-b=0", "host-b=2"}), reports);
    EXPECT_TRUE(slave->closed);
    cm->Membership().ChangeElectionState(0, ElectionState::Startup, nullptr);
    pass(35 * kS);
}

// A master pass that runs long (one notification naming thousands of VMs)
// keeps the loop from its slaves' replies: they wait unread, and the next
// pass may follow at once (another slave's time-out is due), too soon to
// count as late. The pass's own time is not the slaves' silence; a slave
// that really went silent is timed out that much later and no more, and a
// pass within its budget moves nothing.
TEST(MasterLiveness, ALongPassIsNoSilenceOfItsSlaves) {
    constexpr int64_t kS = 1'000'000;
    struct Case {
        const char* name;
        uint32_t pollMs;
        int64_t passUs;    // how long the pass at 5 s takes
        bool replies;      // the slave's reply came during it, read after it
        int64_t deadAtUs;  // 0: not timed out
    };
    const Case cases[] = {
        {"1.44 s over the notifications, the next pass at once", 1000, 1'440'000, true,
         0},
        {"longer than the host time-out, less than two polls", 2000, 3'500'000, true, 0},
        {"the slave silent: timed out a time-out after its reply and the pass", 1000,
         1'440'000, false, 3 * kS + 1'440'000 + 3 * kS + 1},
        {"a pass within the budget leaves the time-out where it was", 1000, 200'000,
         false, 6 * kS + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClockScheduler clock;
        KvxTest::ConfigPath();
        ClusterSettings settings = TestSettings();
        settings.liveness.reread->icmpPingTimeoutUs =
            0;  // a timed-out slave is dead at once
        settings.hostTimeoutUs = settings.liveness.hostTimeoutUs = 3 * kS;
        settings.clusterPollIntervalMs = c.pollMs;
        Ref<ClusterManagerImpl> cm(new ClusterManagerImpl(settings, 0));
        PingThreadStopper stopper(cm);
        cm->SetHostId("host-a");
        cm->Initialize(ThreeHosts(false));
        int64_t deadAt = 0;
        cm->SetSlaveStateSink([&](const std::string& host, SlaveState state, bool) {
            if (host == "host-b" && state == SlaveState::Dead && !deadAt)
                deadAt = clock.now;
        });
        // A pass begun at us that the clock has left at endUs when it ends.
        auto pass = [&](int64_t us, int64_t endUs) {
            clock.now = endUs;
            cm->Membership().PacedPass(us);
        };
        Ref<FakeConnection> slave(new FakeConnection);
        auto reply = [&] {
            cm->ReadComplete(slave.GetPtr(), Raw(QEL_SM_HEARTBEAT_MSG, "").GetPtr());
        };
        cm->Membership().ChangeElectionState(8, ElectionState::Master, nullptr);
        pass(1 * kS, 1 * kS);
        SayHello(*cm, slave.GetPtr(), "host-b");
        pass(2 * kS, 2 * kS);  // admitted
        pass(3 * kS, 3 * kS);  // a heartbeat goes out
        reply();
        pass(4 * kS, 4 * kS);  // and the next, answered only during the long pass

        KvxTest::LogCapture log;
        const int64_t endUs = 5 * kS + c.passUs;
        pass(5 * kS, endUs);
        pass(endUs, endUs);
        if (c.replies) reply();
        // A slave that replied goes on answering every heartbeat.
        for (int64_t t = endUs + 1; t <= 12 * kS && !deadAt; t += kS / 10) {
            pass(t, t);
            if (c.replies) reply();
        }
        if (!c.deadAtUs) {
            EXPECT_FALSE(log.Contains("Timeout for slave @ host-b")) << log.Get();
            EXPECT_EQ(0, deadAt);
            EXPECT_FALSE(slave->closed);
        } else {
            EXPECT_TRUE(log.Contains("Timeout for slave @ host-b")) << log.Get();
            // Polled every 0.1 s: the first poll past the time-out.
            EXPECT_LE(c.deadAtUs, deadAt);
            EXPECT_GT(c.deadAtUs + kS / 10, deadAt);
        }
        cm->Membership().ChangeElectionState(0, ElectionState::Startup, nullptr);
        pass(20 * kS, 20 * kS);
    }
}

// In a failover's burst the slaves' heartbeat replies wait behind their
// other messages, and under load every pass of the master may run long or
// come late: what the transport reads from a slave keeps answering its
// heartbeats through any number of such passes in a row, while a slave
// that sends nothing is still timed out.
TEST(MasterLiveness, ASlaveReadAcrossLongAndLatePassesStaysLive) {
    constexpr int64_t kS = 1'000'000;
    struct Case {
        const char* name;
        int64_t everyUs, passUs;  // a pass begins every everyUs and takes passUs
    };
    const Case cases[] = {
        {"every pass runs 0.5 s, over the notifications' budget", 1'500'000, 500'000},
        {"every pass comes 1.5 s late", 2'500'000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClockScheduler clock;
        ClusterSettings settings = DeadAtOnceSettings();
        settings.hostTimeoutUs = settings.liveness.hostTimeoutUs = 3 * kS;
        settings.clusterPollIntervalMs = 1000;
        Ref<ClusterManagerImpl> cm = ClockedManager(settings);
        PingThreadStopper stopper(cm);
        std::map<std::string, int64_t> deadAt;
        cm->SetSlaveStateSink([&](const std::string& host, SlaveState state, bool) {
            if (state == SlaveState::Dead && !deadAt.count(host)) deadAt[host] = clock.now;
        });
        auto pass = [&](int64_t us) {
            clock.now = us + c.passUs;
            cm->Membership().PacedPass(us);
        };
        Ref<FakeConnection> busy(new FakeConnection), silent(new FakeConnection);
        cm->Membership().ChangeElectionState(8, ElectionState::Master, nullptr);
        pass(1 * kS);
        SayHello(*cm, busy.GetPtr(), "host-b");
        SayHello(*cm, silent.GetPtr(), "host-c");
        KvxTest::LogCapture log;
        for (int64_t us = 2 * kS; us <= 40 * kS; us += c.everyUs) {
            pass(us);
            // Read between the passes, none of them a heartbeat reply.
            busy->CountMessageRead();
        }
        EXPECT_TRUE(log.Contains(c.passUs ? "Main loop pass took 500 ms" : "Main loop ran 1500 ms late"))
            << log.Get();
        EXPECT_EQ(0u, deadAt.count("host-b"));
        EXPECT_FALSE(busy->closed);
        EXPECT_EQ(1u, deadAt.count("host-c"));
        cm->Membership().ChangeElectionState(0, ElectionState::Startup, nullptr);
        pass(41 * kS);
    }
}

// The master's time stamp is its agent's UTC clock, not the system's.
TEST(MasterLiveness, TheTimestampASlaveIsSentIsTheAgentsUtcClock) {
    KvxTest::ConfigPath();
    Brix::SteppableScheduler clock(5'000'000, 1'600'000'000'000'000);
    Ref<FakeConnection> connection(new FakeConnection);
    Ref<ClusterSlave> slave(new ClusterSlave(3, "host-b", connection, 0, clock.NowUs(),
                                             [&clock] { return clock.UtcUs(); }));
    clock.Step(1'000'000);
    slave->CheckSlave(clock.NowUs());
    std::lock_guard<std::mutex> hold(connection->lock);
    ASSERT_EQ(2u, connection->messages.size());
    EXPECT_EQ(QEL_TIMESTAMP_MSG, connection->messages[1]->GetType());
    Timestamp sent;
    ASSERT_TRUE(Decode(*connection->messages[1], sent).ok);
    EXPECT_EQ(1'600'000'006'000'000u, sent.timeUs);
}

TEST(CompleteClusterState, ElectionStatesMapToClusterStates) {
    const ClusterState expected[] = {
        ClusterState::Uninitialized, ClusterState::Startup, ClusterState::Startup,
        ClusterState::Startup,       ClusterState::Slave,   ClusterState::Startup,
        ClusterState::Master,        ClusterState::Startup, ClusterState::Startup};
    for (uint32_t state = 0; state < 9; ++state)
        EXPECT_EQ(expected[state], ToClusterState(state)) << state;
}

// The section of a state dump, through the notification a dump publishes:
// the module line, this host and its election state, the powered-on VMs of
// a full dump only, the host list, the role's lines, and the election's, the
// ping engine's and the transport's own sections after it.
TEST(ClusterDump, TheSectionFollowsTheRoleAndTheDumpsKind) {
    Manager m;
    m.cm->Datastores().UpdateLocallyPoweredOnVms({{"/vm/a.tqx", true}}, false);
    Ref<FakeConnection> masterConnection(new FakeConnection);
    m.cm->Membership().ChangeElectionState(7, ElectionState::Slave,
                                           new ClusterMaster("host-b", masterConnection));
    m.cm->Membership().MainLoopPass(2'000'000);
    Ref<Brix::Notifications::NotificationHandler<Brix::Notifications::DumpStateChange>>
        handler = m.cm->MakeDumpHandler();
    struct Case {
        uint32_t kind;
        bool listsVms;
    } cases[] = {{0, true}, {3, false}};
    for (const Case& c : cases) {
        Ref<Quillet::StringWriterImpl> out(new Quillet::StringWriterImpl());
        Brix::Notifications::Notification<Brix::Notifications::DumpStateChange> n(
            new Brix::Notifications::DumpStateChange(out.GetPtr(), c.kind));
        handler->Handle(&n);
        const std::string text = out->GetString();
        SCOPED_TRACE(text);
        EXPECT_EQ(text.rfind("\nMODULE=ClusterManager\n\thostId=host-a\n"
                             "\tElectionInfo: state=Slave id=7\n",
                             0),
                  0u);
        for (const char* expected :
             {"\tqelTcpPort=", "\t_ioWorkQueue\n", "\t_ioRetryWorkQueue\n",
              "\tpoweredOnSetVersion=",
              "\tHostList: version=4 faultDomainId=domain-1 hosts=4\n",
              "\t\thost-b name=host-b addresses=127.0.0.1\n",
              "\tclusterConfig version=0\n", "\tvmMetadata version=0\n",
              "\tMaster: hostid=host-b ",
              "\treceivedMasterConfirm=", "\tDatastores (0):\n", "ClusterElection:"})
            EXPECT_NE(text.find(expected), std::string::npos) << expected;
        EXPECT_EQ(
            text.find("\tLocally powered-on vms\n\t/vm/a.tqx\n") != std::string::npos,
            c.listsVms);
        EXPECT_EQ(text.find("Slaves ("), std::string::npos);
        // The ping engine's section (with the privilege for raw sockets)
        // comes before the transport's.
        const size_t ping = text.find("\tClusterPing:\n\t    ipv4Pending=");
        EXPECT_EQ(ping != std::string::npos, m.cm->GetPingService() != nullptr);
        if (ping != std::string::npos) {
            EXPECT_LT(ping, text.find("\tMsgLib:\n"));
        }
    }
}

TEST(ClusterServices, PathBuildersAndThePoweredOnSet) {
    std::string path;
    PowerOnFilePath("/ds/.qel", "", path);
    EXPECT_EQ("/ds/.qel/-poweron", path);
    HeartbeatFilePath("/ds/.qel", "host-1", path);
    EXPECT_EQ("/ds/.qel/host-1-hb", path);

    Manager m;
    bool isolated = true;
    std::set<std::string> vms;
    uint64_t version = 0;
    m.cm->Datastores().UpdateLocallyPoweredOnVms(
        {{"/vm/a.tqx", true}, {"/vm/b.tqx", true}}, false);
    ASSERT_TRUE(m.cm->Datastores().GetPoweredOnSetIfChanged(0, isolated, vms, version));
    EXPECT_FALSE(isolated);
    EXPECT_EQ(2u, vms.size());
    EXPECT_FALSE(
        m.cm->Datastores().GetPoweredOnSetIfChanged(version, isolated, vms, version));
    m.cm->Datastores().UpdateLocallyPoweredOnVms({{"/vm/a.tqx", false}}, false);
    m.cm->Datastores().UpdateLocallyPoweredOnVms({{"/vm/b.tqx", false}}, false);
    uint64_t next = 0;
    ASSERT_TRUE(
        m.cm->Datastores().GetPoweredOnSetIfChanged(version, isolated, vms, next));
    EXPECT_EQ(version + 1, next);  // raised once until the writer took it
    EXPECT_TRUE(vms.empty());
}

// The agent directory on a datastore: made with its parent when asked, one
// already named taken as it is, and on a ZEZ-capable host another cluster's
// storage (kind 3) never given an HA directory of this agent's making.
TEST(ClusterServices, TheAgentDirectoryTable) {
    Manager m;
    bool zez = false;
    ClusterManagerImpl::ProtectionSink sink;
    sink.isZezSupported = [&] { return zez; };
    m.cm->Datastores().SetProtectionSink(sink);
    struct Case {
        const char* name;
        bool zez;
        uint32_t kind;
        bool create;
        int layout;  // 0 bare datastore, 1 HA directory there, 2 a file in its place
        bool named;  // the caller passes the expected path in
        int32_t error;
        bool made;
        const char* log;
    };
    const std::vector<Case> cases = {
        {"made with its parent", false, 0, true, 0, false, 0, true, nullptr},
        {"made under an existing parent", true, 3, true, 1, false, 0, true, nullptr},
        {"another cluster's, without ZEZ", false, 3, true, 0, false, 0, true, nullptr},
        {"another cluster's", true, 3, true, 0, false, EIO, false,
         "failed: Converting ENOENT to EIO"},
        {"the cluster's own on a ZEZ host", true, 2, true, 0, false, 0, true, nullptr},
        {"looked at only", false, 0, false, 0, false, ENOENT, false, nullptr},
        {"another cluster's looked at only", true, 3, false, 0, false, ENOENT, false,
         "failed with ENOENT"},
        {"a file for the parent", false, 0, true, 2, false, ENOTDIR, false, "stat("},
        {"already named", false, 0, true, 0, true, 0, false, "Match for "},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zez = c.zez;
        const std::string datastore = KvxTest::TempDir() + "/agentdir-" + std::to_string(++n);
        ASSERT_EQ(::mkdir(datastore.c_str(), 0755), 0);
        const std::string parent = datastore + "/.Nimbara-HA", expected = parent + "/QEL-fd1";
        if (c.layout == 1) {
            ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0);
        }
        if (c.layout == 2) std::ofstream(parent) << "x";
        std::string path = c.named ? expected : "";
        KvxTest::LogCapture log;
        EXPECT_EQ(m.cm->Datastores().EnsureDatastoreDirectory(datastore, "fd1", c.create,
                                                              path, c.kind),
                  c.error);
        EXPECT_EQ(path, expected);
        struct stat info;
        const bool made = ::stat(expected.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        EXPECT_EQ(made, c.made);
        if (made) {
            EXPECT_EQ(info.st_mode & 077, 0u);  // the agent's alone
        }
        if (c.log) {
            EXPECT_TRUE(log.Contains(c.log)) << log.Get();
        }
        QelTest::TempDirDetail::RemoveTree(datastore);
    }
}

// The accessors of the manager's own state: the host list by id, the stored
// objects' versions, this host's heartbeat datastores, and the datastores it
// locked lately (a lock stays remembered after its release).
TEST(ClusterServices, AccessorsOfTheManagersState) {
    Manager m;
    std::unordered_map<std::string, ClusterHostEntry> index;
    index["stale"] = ClusterHostEntry();
    m.cm->GetHostIndex(index);
    EXPECT_EQ(index.size(), 4u);
    EXPECT_EQ(index.count("stale"), 0u);
    EXPECT_EQ(index["host-c"].hostName, "host-c");
    EXPECT_EQ(m.cm->GetClusterConfigVersion(), 0);
    EXPECT_EQ(m.cm->GetVmMetadataVersion(), 0);
    uint32_t total = 9, active = 9;
    m.cm->GetHbDatastoreCounts(total, active);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(active, 0u);

    // Another cluster's storage, as the inventory reports it on a ZEZ host.
    ClusterManagerImpl::ProtectionSink sink;
    sink.isZezSupported = [] { return true; };
    m.cm->Datastores().SetProtectionSink(sink);
    using Change = Brix::Notifications::DsStateChange;
    for (const auto& [path, kind] : {std::pair<const char*, int32_t>{"/vol/rd1", 3}, {"/vol/dr1", 2}}) {
        Ref<Change> added(new Change(path, Change::Added, Change::Dralo, {}));
        added->accessible = true;
        added->draloDsType = kind;
        m.cm->Datastores().QueueDsNotification(
            new Brix::Notifications::Notification<Change>(added.GetPtr()));
    }
    m.cm->Datastores().ProcessDsNotifications();
    ASSERT_TRUE(m.cm->Datastores().FindDatastore("/vol/rd1"));
    EXPECT_TRUE(m.cm->Datastores().IsRemoteDraloDatastore("/vol/rd1"));
    EXPECT_FALSE(m.cm->Datastores().IsRemoteDraloDatastore("/vol/dr1"));
    EXPECT_FALSE(m.cm->Datastores().IsRemoteDraloDatastore("/vol/none"));

    EXPECT_FALSE(m.cm->IsInTemporalCache("/vol/ds1"));
    m.cm->Datastores().DatastoreLockState("/vol/ds1", ClusterDatastore::LockedByUs, {},
                                          {});
    m.cm->Datastores().DatastoreLockState("/vol/ds1", ClusterDatastore::NotLocked, {},
                                          {});
    m.cm->Datastores().DatastoreLockState("/vol/ds2", ClusterDatastore::LockedByOther, {},
                                          {});
    EXPECT_FALSE(m.cm->Datastores().IsLockReleasePending("/vol/ds1"));
    EXPECT_TRUE(m.cm->IsInTemporalCache("/vol/ds1"));
    EXPECT_FALSE(m.cm->IsInTemporalCache("/vol/ds2"));
}

// Each addition removes its key one lifetime later, even when the key was
// added again meanwhile.
TEST(ClusterServices, ATemporalCacheKeyLivesOneLifetimeFromItsEarliestAddition) {
    std::vector<std::pair<int64_t, std::function<void()>>> timers;
    Ref<TemporalObjectCache<std::string>> cache(new TemporalObjectCache<std::string>(
        30, [&](std::function<void()> f, int64_t delayUs) { timers.emplace_back(delayUs, f); }));
    cache->Add("a");
    cache->Add("a");
    cache->Add("b");
    ASSERT_EQ(timers.size(), 3u);
    for (const auto& timer : timers) EXPECT_EQ(timer.first, 30);
    EXPECT_TRUE(cache->Contains("a"));
    timers[0].second();
    EXPECT_FALSE(cache->Contains("a"));
    EXPECT_TRUE(cache->Contains("b"));
    timers[1].second();
    timers[2].second();
    EXPECT_FALSE(cache->Contains("b"));
    // A timer firing after the cache went finds nothing to touch.
    cache->Add("c");
    auto late = timers.back().second;
    cache = nullptr;
    late();
}

}  // namespace

namespace {

TEST(ClusterModule, TheProgramsRowsFollowTheTaskSettings) {
    QelModules_AddRows(Brix::Cluster::ClusterModuleRows(Brix::MakeProcessAgentContext()));
    const QelModuleTable table = QelModules_Table();
    std::vector<std::string> names;
    for (const QelModuleRow& row : table.rest) names.push_back(row.name);
    // After the profiler's rows and the event manager; the election starts
    // after the ports are read, and the SOAP layer's rows close the table.
    EXPECT_EQ((std::vector<std::string>{"profiler managed object", "profiling service",
                                        "profile manager", "event manager", "cluster manager",
                                        "SOAP and browser ports", "cluster manager run",
                                        "service object run", "log service registration",
                                        "SOAP adapter, access checker and object browser"}),
              names);
    EXPECT_EQ(QelModuleRow::OnFailure::Silent, table.rest[4].onFailure);
    EXPECT_EQ(QelModuleRow::OnFailure::NoResult, table.rest[6].onFailure);
}

}  // namespace

namespace {

TEST(TarvoUtils, TheHostUuidComesFromTheKernelLibrarysStandIn) {
    GetClusterLogger()->SetLevel(Quillet::Service::Level::Verbose);
    KvxTest::ConfigPath();
    Brix::Cluster::TarvoUtils::Init();
    Brix::Cluster::TarvoUtils* tarvo = Brix::Cluster::TarvoUtils::GetInstance();
    Brix::Cluster::HostUuid uuid;
    EXPECT_EQ(ENOENT, tarvo->GetHostUUID(uuid));  // not loaded yet

    const std::string file = KvxTest::TempDir() + "/hostuuid";
    {
        std::ofstream out(file);
        out << "01000000 02000000 0300 0a1b2c3d4e5f\n";
    }
    ::setenv("ZUKUSER_HOST_UUID_FILE", file.c_str(), 1);
    Brix::Cluster::TarvoUtils::SetLibraryPath(QEL_TEST_ZUKUSER_LIBRARY);
    KvxTest::LogCapture log;
    // Until the host management service has told the host's product, the
    // library waits; the next connection tries again.
    for (bool reported : {false, true}) {
        Brix::Cluster::TarvoUtils::SetProductSource(
            [reported](std::string& version, std::string& build) {
                version = "7.0.1";
                build = "4711";
                return reported;
            });
        tarvo->LoadLibrary();
    }
    EXPECT_EQ(log.Count("Product is NULL"), 1u) << log.Get();
    EXPECT_EQ(log.Count("Host Version 7.0.1 Build 4711"), 1u) << log.Get();
    EXPECT_EQ(log.Count("Looking up 8 functions"), 1u) << log.Get();
    EXPECT_TRUE(log.Contains("Mac addr in UUID for localhost 0a:1b:2c:3d:4e:5f"))
        << log.Get();
    ASSERT_EQ(0, tarvo->GetHostUUID(uuid));
    EXPECT_EQ(0x0a, uuid.bytes[10]);
    std::string mac;
    ASSERT_EQ(0, tarvo->GetMacAddr(uuid, mac));
    EXPECT_EQ("0a:1b:2c:3d:4e:5f", mac);
    Ref<Quillet::StringWriter> text;
    Quillet::CreateStringWriter(text);
    tarvo->PrintHostUUID(uuid, *text, "  ");
    EXPECT_EQ("  HostUUID: timestamp 1.2 rand 3 mac 0a:1b:2c:3d:4e:5f\n",
              text->GetString());

    // A file the library cannot read is its failure, reported as an errno.
    ::setenv("ZUKUSER_HOST_UUID_FILE", (file + ".missing").c_str(), 1);
    EXPECT_EQ(ENOENT, tarvo->GetHostUUID(uuid));
    EXPECT_TRUE(log.Contains("ZukuserTARVO_GetHostUUID returned error"));
    ::unsetenv("ZUKUSER_HOST_UUID_FILE");
}

// Agents of one process (the simulation's): each loads the library once its
// own host's product is known, from its own source, and answers the
// identifier of its own host; one made after another's load is not ready
// before its own.
TEST(TarvoUtils, EachAgentOfAProcessLoadsForItsOwnHostAndAnswersItsOwnIdentifier) {
    using Brix::Cluster::TarvoUtils;
    KvxTest::ConfigPath();
    TarvoUtils::SetLibraryPath(QEL_TEST_ZUKUSER_LIBRARY);
    TarvoUtils::SetProductSource(nullptr);
    Brix::SteppableScheduler clock;
    std::vector<Ref<TarvoUtils>> agents;
    auto known = std::make_shared<std::vector<bool>>(2, false);
    for (size_t i = 0; i < 2; ++i) {
        Ref<Brix::AgentContext> context(
            new Brix::AgentContext(clock, [&clock] { return clock.UtcUs(); }, nullptr));
        TarvoUtils::Init(context);
        agents.emplace_back(context->Peers().Tarvo());
        Brix::Cluster::HostUuid uuid;
        uuid.bytes[15] = static_cast<uint8_t>(0x0a + i);
        agents[i]->AnswerHostUuid(uuid);
        agents[i]->TakeProductFrom([known, i](std::string& version, std::string& build) {
            version = "7.0";
            build = "1";
            return (*known)[i];
        });
    }
    (*known)[0] = true;
    for (const Ref<TarvoUtils>& agent : agents) agent->LoadLibrary();
    auto mac = [](TarvoUtils& agent) {
        Brix::Cluster::HostUuid uuid;
        std::string text;
        if (int32_t error = agent.GetHostUUID(uuid)) return std::to_string(error);
        agent.GetMacAddr(uuid, text);
        return text;
    };
    EXPECT_EQ("00:00:00:00:00:0a", mac(*agents[0]));
    EXPECT_EQ(std::to_string(ENOENT), mac(*agents[1]));  // its host's product not yet known
    (*known)[1] = true;
    agents[1]->LoadLibrary();
    EXPECT_EQ("00:00:00:00:00:0b", mac(*agents[1]));
    EXPECT_EQ("00:00:00:00:00:0a", mac(*agents[0]));
    agents.clear();
    TarvoUtils::Init();
}

// The stand-in's active-host iterator reads the heartbeat region a volume
// carries in ".hbregion": only slots in use count, a watched host whose
// counter moved is reported, and a volume without a region has no moved
// hosts. A volume path that is no directory is the library's error.
TEST(TarvoUtils, ActiveHostsComeFromTheStandInsHeartbeatRegion) {
    KvxTest::ConfigPath();
    Brix::Cluster::TarvoUtils::Init();
    Brix::Cluster::TarvoUtils::SetLibraryPath(QEL_TEST_ZUKUSER_LIBRARY);
    Brix::Cluster::TarvoUtils::SetProductSource([](std::string& v, std::string& b) { v = "7.0"; b = "1"; return true; });
    Brix::Cluster::TarvoUtils* tarvo = Brix::Cluster::TarvoUtils::GetInstance();
    tarvo->LoadLibrary();
    const std::string volume = KvxTest::TempDir() + "/volume";
    ASSERT_EQ(0, std::system(("rm -rf '" + volume + "' && mkdir -p '" + volume + "'").c_str()));
    using Counters = Brix::Cluster::TarvoUtils::HostCounters;
    const Counters watched = {{"00:00:00:00:00:0a", 1}, {"00:00:00:00:00:0b", 7}};
    Counters changed;
    EXPECT_EQ(0, tarvo->GetActiveHosts(volume, "", watched, changed));
    EXPECT_TRUE(changed.empty());

    struct Slot {
        uint32_t magic;
        uint64_t counter;
        uint8_t mac;
    };
    std::string region;
    for (const Slot& slot : {Slot{0xABCDEF02, 5, 0x0a}, Slot{0xABCDEF01, 9, 0x0b},
                             Slot{0xABCDEF04, 7, 0x0b}}) {
        std::string bytes(512, '\0');
        std::memcpy(&bytes[0], &slot.magic, 4);
        std::memcpy(&bytes[20], &slot.counter, 8);
        bytes[28 + 10 + 5] = static_cast<char>(slot.mac);
        region += bytes;
    }
    std::ofstream(volume + "/.hbregion", std::ios::binary) << region + std::string(100, 'x');
    EXPECT_EQ(0, tarvo->GetActiveHosts(volume, "", watched, changed));
    EXPECT_EQ(changed, (Counters{{"00:00:00:00:00:0a", 5}}));

    KvxTest::LogCapture log;
    changed.clear();
    EXPECT_EQ(ENOTDIR, tarvo->GetActiveHosts(volume + "/.hbregion", "", watched, changed));
    EXPECT_EQ(ENOENT, tarvo->GetActiveHosts(volume + "/none", "", watched, changed));
    EXPECT_TRUE(log.Contains("ZukuserTARVO_ActiveHostIterBegin returned error")) << log.Get();
    EXPECT_TRUE(changed.empty());
}

}  // namespace

namespace {

TEST(ClusterSettings, LongDurationsInSecondsDoNotWrapWhenScaledToMicroseconds) {
    KvxTest::ConfigPath();
    KvxTest::SetConfig("qel/electionTimeout", "5000");
    KvxTest::SetConfig("qel/masterVerifyTimeout", "4295");
    KvxTest::SetConfig("qel/datastoreAcquireThreshold", "10");
    const ClusterSettings settings = ClusterSettings::Read(*Brix::ProcessSettings());
    KvxTest::SetConfig("qel/electionTimeout", "");
    KvxTest::SetConfig("qel/masterVerifyTimeout", "");
    KvxTest::SetConfig("qel/datastoreAcquireThreshold", "");
    EXPECT_EQ(5'000'000'000, settings.election.electionTimeoutUs);
    EXPECT_EQ(4'295'000'000, settings.election.masterVerifyTimeoutUs);
    EXPECT_EQ(30'000'000,
              settings.datastoreAcquireThresholdUs);  // below 30 s counts as 30
    EXPECT_EQ(5'000'000, settings.election.startupTimeoutUs);
}

// Two agents in one process read their own settings, not the process's
// configuration, down to the datastores' and the store's settings.
TEST(ClusterSettings, EachAgentReadsItsOwnSettings) {
    KvxTest::ConfigPath();
    KvxTest::SetConfig("qel/electionTimeout", "5000");
    KvxTest::SetConfig("qel/hostTimeout", "77");
    Quillet::Ref<Brix::MemorySettings> a(new Brix::MemorySettings("/agent-a"));
    Quillet::Ref<Brix::MemorySettings> b(new Brix::MemorySettings("/agent-b/"));
    a->Set("qel.electionTimeout", "7");
    a->Set("qel.hostTimeout", "12");
    a->Set("qel.useSSL", "false");
    a->Set("qel.datastoreHeartbeatWriteInterval", "2");
    a->Set("qel.datastoreLockIOTimeout", "3");
    a->Set("qel.forceHBCheckSlaveConnectTime", "4");
    a->Set("qel.ioThreads", "many");  // invalid: the default
    a->Set("qel.stateLogInterval", "30");
    b->Set("qel.electionTimeout", "9");
    b->Set("qel.kvstorefilename", "kv-b");
    KvxTest::LogCapture log;
    const ClusterSettings fromA = ClusterSettings::Read(*a);
    const ClusterSettings fromB = ClusterSettings::Read(*b);
    KvxTest::SetConfig("qel/electionTimeout", "");
    KvxTest::SetConfig("qel/hostTimeout", "");
    EXPECT_EQ(fromA.election.electionTimeoutUs, 7'000'000);
    EXPECT_EQ(fromB.election.electionTimeoutUs, 9'000'000);
    EXPECT_EQ(fromA.hostTimeoutUs, 12'000'000);
    EXPECT_EQ(fromA.liveness.hostTimeoutUs, 12'000'000);
    EXPECT_EQ(fromB.hostTimeoutUs, 10'000'000);
    EXPECT_FALSE(fromA.useSSL);
    EXPECT_TRUE(fromB.useSSL);
    EXPECT_EQ(fromA.heartbeat.writeIntervalUs, 2'000'000);
    EXPECT_EQ(fromB.heartbeat.writeIntervalUs, 5'000'000);
    EXPECT_EQ(fromA.lock.lockIOTimeoutUs, 3'000'000);
    EXPECT_EQ(fromA.hbCheck.forceCheckSlaveConnectUs, 4'000'000);
    EXPECT_EQ(fromA.ioThreads, 20);
    EXPECT_EQ(fromA.stateLogIntervalUs, 30'000'000);
    EXPECT_EQ(fromB.stateLogIntervalUs, 600'000'000);
    EXPECT_TRUE(log.Contains("[KvxConfig] Invalid long property: qel.ioThreads"))
        << log.Get();
    EXPECT_EQ(fromA.kvStoreFileName, "kvstore");
    EXPECT_EQ(fromB.kvStoreFileName, "kv-b");
    EXPECT_EQ(fromA.configDirectory, "/agent-a/");
    EXPECT_EQ(fromB.configDirectory, "/agent-b/");

    // A host time-out the agent cannot work with (0: every peer silent at
    // once, a master deposed each pass) is the default, and said once.
    Quillet::Ref<Brix::MemorySettings> c(new Brix::MemorySettings("/agent-c/"));
    c->Set("qel.hostTimeout", "0");
    const ClusterSettings fromC = ClusterSettings::Read(*c);
    ClusterSettings::Read(*c);
    EXPECT_EQ(fromC.hostTimeoutUs, 10'000'000);
    EXPECT_EQ(fromC.election.masterTimeoutUs, 10'000'000);
    EXPECT_EQ(log.Count("Ignoring qel.hostTimeout = 0 from the agent's settings"), 1u)
        << log.Get();
}

}  // namespace

namespace {

using QelElectionTest::FreeUdpPort;
using QelElectionTest::WaitUntil;

// Both ends of a verification in one process over loopback TCP: the request
// (type 26) reaches the election's listener, which answers as the master it
// is; the reply (type 27) reaches the verifying side.
TEST(ElectionVerify, AVerificationOverTheTransportAnswersForTheElectionAsked) {
    KvxTest::ConfigPath();
    Quillet::Service::GetDefaultLogger()->SetLevel(Quillet::Service::Level::Trivia);
    MsgLib::Init(false);
    ElectionSettings settings;
    settings.udpPort = FreeUdpPort();
    settings.msgFrequencyUs = 100'000;
    auto list = std::make_shared<ClusterHostList>();
    list->version = 1;
    // host-b's datagrams land in a socket that nobody reads (every 127/8
    // address is this machine, so the election's own socket would get them);
    // its verification port is this process's acceptor.
    list->hosts = {{"host-a", "a", {"127.0.0.1"}, "", false, {}, {}, {}, {}},
                   {"host-b", "b", {"127.0.0.2"}, "", false, {}, {}, {}, {}}};
    const int sink = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int one = 1;
    ::setsockopt(sink, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sinkAddress{};
    sinkAddress.sin_family = AF_INET;
    sinkAddress.sin_addr.s_addr = htonl(0x7f000002);
    sinkAddress.sin_port = htons(static_cast<uint16_t>(settings.udpPort));
    ASSERT_EQ(
        0, ::bind(sink, reinterpret_cast<sockaddr*>(&sinkAddress), sizeof sinkAddress));
    QelElectionTest::RecordingOwner owner;
    ElectionUdp::Hooks hooks;
    hooks.nowUs = [] { return Brix::ProcessTimers().NowUs(); };
    auto udp = std::make_unique<ElectionUdp>(settings, std::move(hooks));
    udp->Init(owner, list, "host-a");
    ClusterElection* election = udp->GetElection();
    election->HostAgentConnectionChanged(2);
    election->ClearUninitializedReason(kReasonTcpSockets);
    election->UpdateDatastoreCount(1);
    election->ForceMaster();
    KvxTest::LogCapture startLog;
    udp->Start();
    ASSERT_TRUE(WaitUntil([&] { return election->GetState() == ElectionState::Master; }))
        << startLog.Get();

    uint32_t port = 0;
    Ref<MsgLib::Acceptor> acceptor;
    MsgLib::Bind(
        "127.0.0.1", port,
        [](MsgLib::Acceptor*, MsgConnection*, MsgLib::DeadConnectionCallback& dead) {
            dead = [](MsgConnection*) {};
        },
        acceptor, Brix::ProcessTimers());
    KvxTest::LogCapture log;
    udp->StartVerification("host-b", "", "127.0.0.1", port, election->GetElectionId());
    EXPECT_TRUE(WaitUntil([&] { return log.Contains("Master host-b is valid"); }))
        << log.Get();
    udp->StartVerification("host-b", "", "127.0.0.1", port,
                           election->GetElectionId() + 1);
    EXPECT_TRUE(WaitUntil([&] { return log.Contains("Master host-b is invalid"); }))
        << log.Get();
    EXPECT_FALSE(log.Contains("Connection to master host-b died"));
    udp->Stop();
    acceptor->Close();
    ::close(sink);
}

}  // namespace

namespace {

bool WaitForFile(const std::string& path, bool present) {
    for (int i = 0; i < 500; ++i) {
        struct stat info;
        if ((::lstat(path.c_str(), &info) == 0) == present) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

// A datastore change of this host (empty host id) or another.
void QueueDsChange(ClusterManagerImpl& cm, const std::string& path, int32_t type,
                   std::optional<bool> accessible, const std::string& hostId = "",
                   bool fullList = false) {
    using Change = Brix::Notifications::DsStateChange;
    Ref<Change> change(new Change(path, type, 1, {}));
    change->hostId = hostId;
    if (accessible) change->accessible = *accessible;
    Ref<Brix::Notifications::Notification<Change>> notification(
        new Brix::Notifications::Notification<Change>(change.GetPtr()));
    notification->fullList = fullList;
    cm.Datastores().QueueDsNotification(notification);
}

// Heartbeating starts with the first pass as slave or master, on the
// datastores of this host's entry that it mounts, and a datastore dropped
// from the entry, or a host that left the list, takes its files with it.
TEST(ClusterHeartbeat, TheMainLoopHeartbeatsTheMountedDatastoresOfThisHost) {
    GetClusterLogger()->SetLevel(Quillet::Service::Level::Verbose);
    QelTest::TempDir temp("qel-hbmgr-");
    ASSERT_FALSE(temp.path().empty());
    const std::string root = temp.path(), mounted = root + "/ds1", unmounted = root + "/ds2";
    ASSERT_EQ(::mkdir(mounted.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(unmounted.c_str(), 0755), 0);
    auto list = std::make_shared<ClusterHostList>(*ThreeHosts());
    list->hosts[0].heartbeatDatastores = {mounted, unmounted};
    KvxTest::ConfigPath();
    struct {
        Ref<ClusterManagerImpl> cm;
    } m{new ClusterManagerImpl(TestSettings(), 1'000'000)};
    m.cm->SetHostId("host-a");
    m.cm->Initialize(list);
    QueueDsChange(*m.cm, mounted, Brix::Notifications::DsStateChange::Added, true);
    m.cm->GetIoWorkQueue()->Start(false);
    m.cm->GetIoRetryWorkQueue()->Start(false);
    const std::string hb = mounted + "/.Nimbara-HA/QEL-domain-1/host-a-hb";
    m.cm->Membership().MainLoopPass(2'000'000);
    m.cm->GetIoWorkQueue()->WaitIdle(5000);
    struct stat info;
    EXPECT_NE(::lstat(hb.c_str(), &info), 0);  // not yet in the cluster
    m.cm->Membership().ChangeElectionState(8, ElectionState::Master, nullptr);
    {
        KvxTest::LogCapture log;
        m.cm->Membership().MainLoopPass(3'000'000);
        EXPECT_TRUE(log.Contains("UpdateLocalHeartbeatInfo: Adding hb datastore " + unmounted));
    }
    EXPECT_TRUE(WaitForFile(hb, true));
    EXPECT_EQ(m.cm->Datastores().GetHbDatastores().size(), 2u);
    EXPECT_NE(::lstat((unmounted + "/.Nimbara-HA").c_str(), &info), 0);
    // The datastore leaves this host's entry.
    auto fewer = std::make_shared<ClusterHostList>(*list);
    fewer->hosts[0].heartbeatDatastores = {unmounted};
    {
        KvxTest::LogCapture log;
        m.cm->Datastores().HeartbeatDatastores(4'000'000, fewer);
        EXPECT_TRUE(log.Contains("UpdateLocalHeartbeatInfo: Removing hb datastore " + mounted));
    }
    EXPECT_TRUE(WaitForFile(hb, false));
    EXPECT_EQ(m.cm->Datastores().GetHbDatastores().size(), 1u);
    m.cm->Datastores().HeartbeatDatastores(5'000'000, list);
    EXPECT_TRUE(WaitForFile(hb, true));
    // This host leaves the list.
    auto without = std::make_shared<ClusterHostList>(*list);
    without->hosts.erase(without->hosts.begin());
    {
        KvxTest::LogCapture log;
        m.cm->Datastores().HeartbeatDatastores(6'000'000, without);
        EXPECT_TRUE(
            log.Contains("UpdateLocalHeartbeatInfo: local host host-a not in cluster list"));
    }
    EXPECT_TRUE(WaitForFile(hb, false));
    EXPECT_TRUE(m.cm->Datastores().GetHbDatastores().empty());
    m.cm->GetIoWorkQueue()->WaitIdle(5000);
}

// The heartbeat file stops moving on a datastore that is disabled for
// maintenance, unreachable or gone, and its file stays; access regained
// starts it again.
TEST(ClusterHeartbeat, NoHeartbeatIoOnADatastoreDisabledUnreachableOrGone) {
    using Change = Brix::Notifications::DsStateChange;
    struct Case {
        const char* name;
        int32_t type;
        std::optional<bool> accessible;
        bool comesBack;  // an Updated record with access follows
    };
    const std::vector<Case> cases = {
        {"disabled for maintenance", Change::Disabled, std::nullopt, false},
        {"removed", Change::Removed, std::nullopt, false},
        {"unreachable", Change::Updated, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QelTest::TempDir temp("qel-hbstop-");
        ASSERT_FALSE(temp.path().empty());
        const std::string ds = temp.path() + "/ds1";
        ASSERT_EQ(::mkdir(ds.c_str(), 0755), 0);
        auto list = std::make_shared<ClusterHostList>(*ThreeHosts());
        list->hosts[0].heartbeatDatastores = {ds};
        KvxTest::ConfigPath();
        ClusterSettings settings = TestSettings();
        settings.heartbeat.writeIntervalUs = 0;  // every pass writes
        Ref<ClusterManagerImpl> cm(new ClusterManagerImpl(settings, 1'000'000));
        cm->SetHostId("host-a");
        cm->Initialize(list);
        // The inventory still knows a datastore disabled or unreachable.
        cm->Datastores().SetDatastoreTypeLookup(
            [&](const std::string& path, uint32_t& type) {
                type = 1;
                return path == ds;
            });
        cm->GetIoWorkQueue()->Start(false);
        cm->GetIoRetryWorkQueue()->Start(false);
        cm->Membership().ChangeElectionState(8, ElectionState::Master, nullptr);
        const std::string hb = ds + "/.Nimbara-HA/QEL-domain-1/host-a-hb";
        int64_t second = 2;
        // Whether a pass rewrote the file: its time is set far back first.
        auto passWrites = [&] {
            const struct timespec old[2] = {{1000, 0}, {1000, 0}};
            if (::utimensat(AT_FDCWD, hb.c_str(), old, 0) != 0) return false;
            for (int i = 0; i < 2; ++i) {
                cm->Membership().MainLoopPass(second++ * 1'000'000);
                cm->GetIoWorkQueue()->WaitIdle(5000);
            }
            struct stat info;
            return ::stat(hb.c_str(), &info) == 0 && info.st_mtim.tv_sec != 1000;
        };
        // A master's pass heartbeats before it reads the changes.
        auto change = [&](int32_t type, std::optional<bool> accessible) {
            QueueDsChange(*cm, ds, type, accessible);
            cm->Membership().MainLoopPass(second++ * 1'000'000);
            cm->GetIoWorkQueue()->WaitIdle(5000);
        };
        change(Change::Added, true);
        cm->Membership().MainLoopPass(second++ * 1'000'000);
        ASSERT_TRUE(WaitForFile(hb, true));
        cm->GetIoWorkQueue()->WaitIdle(5000);
        EXPECT_TRUE(passWrites());
        change(c.type, c.accessible);
        EXPECT_FALSE(passWrites());
        EXPECT_TRUE(WaitForFile(hb, true));
        EXPECT_FALSE(cm->Datastores().IsHeartbeatDatastore(ds));
        if (c.comesBack) {
            change(Change::Updated, true);
            EXPECT_TRUE(passWrites());
        }
        cm->GetIoWorkQueue()->WaitIdle(5000);
    }
}

namespace {
// Silent hosts are dead at once unless watched on storage, which is read on
// every pass.
ClusterSettings StorageSettings() {
    ClusterSettings settings = TestSettings();
    settings.liveness.reread->icmpPingTimeoutUs = 0;
    settings.hbCheck.checkIntervalUs = 0;
    return settings;
}

std::string UuidWithMac(uint8_t last) {
    std::string uuid(16, '\0');
    uuid[0] = 1;
    uuid[15] = static_cast<char>(last);
    return uuid;
}

// A cluster file-system volume's heartbeat region as the stand-in library
// reads it: slot magic at 0, counter at 20, the owner's UUID at 28.
void WriteRegion(const std::string& volume,
                 const std::vector<std::pair<std::string, uint64_t>>& slots) {
    std::string region;
    for (const auto& [uuid, counter] : slots) {
        std::string slot(512, '\0');
        const uint32_t magic = 0xABCDEF02;
        std::memcpy(&slot[0], &magic, 4);
        std::memcpy(&slot[20], &counter, 8);
        slot.replace(28, 16, uuid);
        region += slot;
    }
    std::ofstream(volume + "/.hbregion", std::ios::binary | std::ios::trunc) << region;
}

// A master of host-a whose one heartbeat datastore, of the given type, it
// mounts; the slaves' answers never come, and passes run at chosen seconds.
class StorageMaster {
  public:
    explicit StorageMaster(uint32_t dsType, const ClusterSettings& settings = StorageSettings())
        : _dsType(dsType) {
        char pattern[] = "/tmp/qel-hbcheck-XXXXXX";
        if (!::mkdtemp(pattern)) ADD_FAILURE() << "mkdtemp";
        root = pattern;
        ds = root + "/ds1";
        dir = ds + "/.Nimbara-HA/QEL-domain-1";
        for (const std::string& path : {ds, ds + "/.Nimbara-HA", dir})
            EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
        KvxTest::ConfigPath();
        cm = new ClusterManagerImpl(settings, 0);
        cm->SetHostId("host-a");
    }
    ~StorageMaster() {
        cm->GetIoWorkQueue()->WaitIdle(5000);
        StopPingThread(*cm);
        std::system(("rm -rf '" + root + "'").c_str());
    }
    // The hosts of ThreeHosts, any more added, all beating on ds.
    std::shared_ptr<ClusterHostList> Hosts(size_t count) {
        auto list = std::make_shared<ClusterHostList>(*ThreeHosts(false));
        list->hosts.resize(count);
        for (size_t i = 1; i < count; ++i) {
            if (list->hosts[i].hostId.empty())
                list->hosts[i].hostId = list->hosts[i].hostName =
                    std::string("host-") + static_cast<char>('a' + i);
            list->hosts[i].heartbeatDatastores = {ds};
        }
        return list;
    }
    void Start(HostListRef list) {
        cm->Initialize(std::move(list));
        cm->Datastores().SetDatastoreTypeLookup(
            [this](const std::string& path, uint32_t& type) {
                type = _dsType;
                return path == ds;
            });
        cm->GetIoWorkQueue()->Start(false);
        cm->GetIoRetryWorkQueue()->Start(false);
        cm->SetSlaveStateSink([this](const std::string& host, SlaveState state, bool) {
            states[host] = state;
        });
        cm->Membership().ChangeElectionState(8, ElectionState::Master, nullptr);
        Pass(1);
    }
    void Hello(const std::string& id, const std::string& uuid = "") {
        connections.emplace_back(new FakeConnection);
        SayHello(*cm, connections.back().GetPtr(), id, uuid);
    }
    void Pass(int64_t seconds) {
        clock.now = seconds * 1'000'000;
        cm->Membership().MainLoopPass(clock.now);
        cm->GetIoWorkQueue()->WaitIdle(5000);
    }
    // This host (empty id) or a slave mounts path, accessible; the next pass
    // takes it.
    void Mount(const std::string& path, const std::string& host) {
        QueueDsChange(*cm, path, Brix::Notifications::DsStateChange::Added, true, host);
    }

    ClockScheduler clock;
    Ref<ClusterManagerImpl> cm;
    std::string root, ds, dir;
    std::map<std::string, SlaveState> states;
    std::vector<Ref<FakeConnection>> connections;

  private:
    const uint32_t _dsType;
};
}  // namespace

// Two slaves stop answering the master's heartbeats. The master reads their
// heartbeat files on a datastore it mounts: the one whose file still moves
// on is Partitioned, the one whose file stands still is Dead once the
// datastore check has waited its time.
TEST(ClusterHeartbeat, AStillHeartbeatingSlaveIsPartitionedAndASilentOneDead) {
    Quillet::Service::GetDefaultLogger()->SetLevel(Quillet::Service::Level::Trivia);
    KvxTest::LogCapture log;
    StorageMaster m(1);
    auto beat = [&](const std::string& host, time_t seconds) {
        const std::string path = m.dir + "/" + host + "-hb";
        std::ofstream(path) << "12345678";
        timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    beat("host-b", 100);
    beat("host-c", 100);
    m.Start(m.Hosts(3));
    m.Hello("host-b");
    m.Hello("host-c");
    m.Pass(2);
    m.Pass(3);  // heartbeats go out and are never answered
    for (int64_t second = 4; second <= 9; ++second) {
        beat("host-b", 100 + second);
        m.Pass(second);
    }
    m.Pass(10);
    EXPECT_EQ(m.states["host-b"], SlaveState::Partitioned) << log.Get();
    EXPECT_EQ(m.states["host-c"], SlaveState::Live);
    for (int64_t second = 11; second <= 25; ++second) {
        beat("host-b", 100 + second);
        m.Pass(second);
    }
    EXPECT_EQ(m.states["host-b"], SlaveState::Partitioned);
    EXPECT_EQ(m.states["host-c"], SlaveState::Dead);
}

// A host list that moves a silent slave's heartbeats to another datastore
// moves the master's watch with them: the file that goes on beating there
// keeps the slave Partitioned, where the old datastore's silence would have
// declared it Dead.
TEST(ClusterHeartbeat, ANewHostListMovesTheWatchToTheSlavesNewHeartbeatDatastores) {
    Quillet::Service::GetDefaultLogger()->SetLevel(Quillet::Service::Level::Trivia);
    KvxTest::LogCapture log;
    StorageMaster m(1);
    auto beat = [&](time_t seconds) {
        const std::string path = m.dir + "/host-b-hb";
        std::ofstream(path) << "12345678";
        timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    auto list = m.Hosts(2);
    list->hosts[1].heartbeatDatastores = {m.root + "/elsewhere"};
    m.Start(list);
    m.Hello("host-b");
    m.Pass(2);
    m.Pass(3);  // heartbeats go out and are never answered
    for (int64_t second = 4; second <= 25; ++second) {
        if (second == 5) {
            ClusterHostList next = *list;
            ++next.version;
            next.hosts[1].heartbeatDatastores = {m.ds};
            ClusterTest::PushHostList(*m.cm, next);
            ASSERT_EQ(m.cm->GetHostListVersion(), next.version);
        }
        beat(100 + second);
        m.Pass(second);
    }
    EXPECT_TRUE(log.Contains("Heartbeat datastores of slave host-b changed")) << log.Get();
    EXPECT_EQ(m.states["host-b"], SlaveState::Partitioned) << log.Get();
}

// A partitioned slave's power-on list is read again at every check while
// the partition lasts: each reading reaches the inventory's sink with what
// the slave wrote, its isolation flag too, and the readings do not pile up.
TEST(ClusterHeartbeat, APartitionedSlavesPowerOnListsReachTheInventoryAndDoNotPileUp) {
    Quillet::Service::GetDefaultLogger()->SetLevel(Quillet::Service::Level::Trivia);
    ClusterSettings settings = StorageSettings();
    settings.hbCheck.powerOnListCheckIntervalUs = 0;
    StorageMaster m(1, settings);
    std::vector<PartitionedHostStateChange> seen;
    m.cm->Datastores().SetPartitionedHostSink(
        [&seen](const PartitionedHostStateChange& change) { seen.push_back(change); });
    auto touch = [&](const std::string& name, time_t seconds) {
        const std::string path = m.dir + "/" + name;
        timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    std::ofstream(m.dir + "/host-b-hb") << "12345678";
    touch("host-b-hb", 100);
    std::ostringstream list;
    list << "7\n1\n2\n";
    Brix::WriteString("/vol/ds1/a/a.tqx", list);
    Brix::WriteString("/vol/ds1/b/b.tqx", list);
    std::ofstream(m.dir + "/host-b-poweron") << list.str();
    touch("host-b-poweron", 100);
    m.Start(m.Hosts(2));
    m.Hello("host-b");
    for (int64_t second = 2; second <= 40; ++second) {
        touch("host-b-hb", 100 + second);
        touch("host-b-poweron", 100 + second);  // read again at each check
        m.Pass(second);
    }
    ASSERT_EQ(m.states["host-b"], SlaveState::Partitioned);
    // At most the reading of the last check waits for the next pass.
    EXPECT_LE(m.cm->Datastores().TakePartitionedPowerOnLists().size(), 1u);
    ASSERT_GE(seen.size(), 10u);
    for (const PartitionedHostStateChange& change : seen) {
        EXPECT_EQ(change.hostId, "host-b");
        EXPECT_TRUE(change.isolated);
        EXPECT_EQ(change.version, 7u);
        EXPECT_EQ(change.vms, (std::set<std::string>{"/vol/ds1/a/a.tqx", "/vol/ds1/b/b.tqx"}));
    }
    // Readings that reach a host no longer master are dropped.
    PowerOnListRecord late;
    late.hostId = "host-b";
    for (int i = 0; i < 3; ++i) m.cm->Datastores().PowerOnListRead(nullptr, late);
    m.cm->Membership().ChangeElectionState(9, ElectionState::Startup, nullptr);
    const size_t before = seen.size();
    m.Pass(41);
    EXPECT_TRUE(m.cm->Datastores().TakePartitionedPowerOnLists().empty());
    EXPECT_EQ(seen.size(), before);
}

// The same on a cluster file system, where the master watches the
// volume's heartbeat slots by MAC address: host-b's MAC comes from the
// UUID of its hello, host-c's two from the host list (its second one
// beats), host-d's from the host list too, and its slot stands still.
// host-e's listed MAC has no slot until a new host list gives it one that
// beats. A slot of a host nobody watches changes nothing.
TEST(ClusterHeartbeat, OnAClusterFileSystemTheSlotsOfEachHostsMacsTellTheLivingFromTheDead) {
    GetClusterLogger()->SetLevel(Quillet::Service::Level::Verbose);
    KvxTest::LogCapture log;
    StorageMaster m(3);
    TarvoUtils::SetLibraryPath(QEL_TEST_ZUKUSER_LIBRARY);
    auto list = m.Hosts(5);
    list->hosts[1].macs = {"00:00:00:00:00:99"};  // not what its UUID says
    list->hosts[2].macs = {"00:00:00:00:00:0c", "00:00:00:00:00:cc"};
    list->hosts[3].macs = {"00:00:00:00:00:0d", "bad mac"};
    list->hosts[4].macs = {"00:00:00:00:00:0f"};
    auto beat = [&](uint64_t counter) {
        WriteRegion(m.ds, {{UuidWithMac(0x0b), counter},
                           {UuidWithMac(0x0c), 3},
                           {UuidWithMac(0xcc), counter},
                           {UuidWithMac(0x0d), 5},
                           {UuidWithMac(0x0e), counter},
                           {UuidWithMac(0xee), counter}});
    };
    beat(1);
    m.Start(list);
    TarvoUtils::SetProductSource([](std::string& v, std::string& b) { v = "7.0"; b = "1"; return true; });
    TarvoUtils::GetInstance()->LoadLibrary();
    m.Hello("host-b", UuidWithMac(0x0b));
    for (const char* id : {"host-c", "host-d", "host-e"}) m.Hello(id);
    m.Pass(2);
    m.Pass(3);  // heartbeats go out and are never answered
    for (int64_t second = 4; second <= 25; ++second) {
        if (second == 8) {
            // The same hosts, now with addresses, and host-e's new MAC.
            ClusterHostList next = *list;
            ++next.version;
            next.hosts[4].macs = {"00:00:00:00:00:ee"};
            ClusterTest::PushHostList(*m.cm, next);
            ASSERT_EQ(m.cm->GetHostListVersion(), next.version);
        }
        beat(static_cast<uint64_t>(second));
        m.Pass(second);
    }
    EXPECT_TRUE(log.Contains("mac addr in UUID for host host-b is 00:00:00:00:00:0b"))
        << log.Get();
    EXPECT_TRUE(log.Contains("No UUID for host host-c"));
    EXPECT_TRUE(log.Contains("slave host-b uuid.mac 00:00:00:00:00:0b"));
    EXPECT_TRUE(log.Contains("Slave host-c mac 00:00:00:00:00:cc"));
    EXPECT_TRUE(log.Contains("Mac 00:00:00:00:00:0f not present in new mac list"));
    EXPECT_EQ(m.states["host-b"], SlaveState::Partitioned);
    EXPECT_EQ(m.states["host-c"], SlaveState::Partitioned);
    EXPECT_EQ(m.states["host-d"], SlaveState::Dead);
    EXPECT_EQ(m.states["host-e"], SlaveState::Partitioned);
}

// A master that stops being master lets its datastores go in that pass:
// the protected list it held is free for whoever is master next, a
// datastore only a slave mounted is forgotten, and the release is not
// reported to the inventory of a host that no longer masters. Master again,
// it takes the list once more.
TEST(ClusterMainLoop, LeavingMasterReleasesTheDatastoresItHeld) {
    StorageMaster m(1);
    m.Start(m.Hosts(2));
    std::vector<std::pair<std::string, int32_t>> lockStates;
    ClusterManagerImpl::ProtectionSink sink;
    sink.lockStates = [&](const std::map<std::string, int32_t>& states) {
        for (const auto& entry : states) lockStates.push_back(entry);
    };
    m.cm->Datastores().SetProtectionSink(sink);
    m.Hello("host-b");
    const std::string remote = "/tarvo/volumes/only-on-b";
    m.Mount(m.ds, "");
    m.Pass(2);
    m.Mount(remote, "host-b");
    m.Pass(3);
    Ref<ClusterDatastore> held = m.cm->Datastores().FindDatastore(m.ds);
    ASSERT_TRUE(held);
    ASSERT_TRUE(m.cm->Datastores().FindDatastore(remote));
    Ref<ClusterDatastore::QvpProtectList> server(new ClusterDatastore::QvpProtectList);
    server->version = 1;
    server->fullUpdate = true;
    server->entries[m.ds + "/vm1/vm1.cfg"] = true;
    held->NewQvpProtectList(server, false);
    int64_t second = 4;
    auto passes = [&](int count) {
        for (int i = 0; i < count; ++i) {
            m.cm->ReadComplete(m.connections[0].GetPtr(), Raw(QEL_SM_HEARTBEAT_MSG, "").GetPtr());
            m.Pass(second++);
        }
    };
    passes(12);  // two datastore checks: the list is taken and written
    ASSERT_TRUE(held->Locked());
    ASSERT_EQ((std::vector<std::pair<std::string, int32_t>>{{m.ds, ClusterManager::LockedByUs}}),
              lockStates);

    m.cm->Membership().ChangeElectionState(0, ElectionState::Startup, nullptr);
    passes(1);
    EXPECT_FALSE(held->Locked());
    EXPECT_EQ(held, m.cm->Datastores().FindDatastore(m.ds));
    EXPECT_FALSE(m.cm->Datastores().FindDatastore(remote));
    Ref<ClusterDatastore> next(new ClusterDatastore(m.cm->Datastores(), m.ds, 1, 0));
    ClusterDatastore::QELAcquireStatus status = ClusterDatastore::AcquireBusy;
    if (!next->AcquireLocal(false, false, status)) next->AcquireLocal(true, false, status);
    EXPECT_EQ(ClusterDatastore::AcquireOk, status);
    next->Release();
    m.cm->GetIoWorkQueue()->WaitIdle(5000);
    passes(6);
    EXPECT_EQ(1u, lockStates.size());

    m.cm->Membership().ChangeElectionState(9, ElectionState::Master, nullptr);
    passes(12);
    EXPECT_TRUE(held->Locked());
    m.cm->Membership().ChangeElectionState(0, ElectionState::Startup, nullptr);
    passes(1);
}

// A host taken out of the host list mounts nothing for the master any more:
// a datastore only it mounted leaves the table, so no acquire or heartbeat
// read is sent through its connection; one another slave still mounts
// stays. The host is sent the new list, as a fetch's answer, so that it
// learns it is out (not a master lost, to stand for the old list); its
// connection is closed once it closes its end or a host time-out passed.
TEST(ClusterMainLoop, AHostLeavingTheHostListTakesItsDatastoreMountsWithIt) {
    StorageMaster m(1);
    auto list = m.Hosts(3);
    m.Start(list);
    m.Hello("host-b");
    m.Hello("host-c");
    m.Pass(2);
    const std::string onlyB = "/tarvo/volumes/only-on-b", shared = "/tarvo/volumes/b-and-c";
    m.Mount(onlyB, "host-b");
    m.Mount(shared, "host-b");
    m.Mount(shared, "host-c");
    m.Pass(3);
    ASSERT_TRUE(m.cm->Datastores().FindDatastore(onlyB));
    ASSERT_TRUE(m.cm->Datastores().FindDatastore(shared));
    ASSERT_EQ(2u, m.cm->Datastores().FindDatastore(shared)->GetMountHostCount());

    ClusterHostList next = *list;
    ++next.version;
    next.hosts.erase(next.hosts.begin() + 1);  // host-b
    ClusterTest::PushHostList(*m.cm, next);
    ASSERT_EQ(m.cm->GetHostListVersion(), next.version);
    m.Pass(4);
    std::map<std::string, Ref<ClusterSlave>> slaves;
    m.cm->GetSlaves(slaves);
    EXPECT_EQ(0u, slaves.count("host-b"));
    auto& removed = *m.connections[0];
    {
        std::lock_guard<std::mutex> hold(removed.lock);
        ASSERT_FALSE(removed.messages.empty());
        FetchPersistentDataReply told;
        ASSERT_TRUE(Decode(*removed.messages.back(), told).ok);
        EXPECT_EQ(ClusterPersistence::HostList, told.persistenceType);
        EXPECT_EQ(static_cast<uint64_t>(next.version), told.versionHeld);
        EXPECT_EQ(std::string::npos, told.data.find("host-b"));
        EXPECT_NE(std::string::npos, told.data.find("host-c"));
    }
    EXPECT_FALSE(removed.closed);
    EXPECT_FALSE(m.cm->Datastores().FindDatastore(onlyB));
    Ref<ClusterDatastore> kept = m.cm->Datastores().FindDatastore(shared);
    ASSERT_TRUE(kept);
    EXPECT_EQ(1u, kept->GetMountHostCount());
    m.Pass(4 + TestSettings().hostTimeoutUs / 1'000'000);
    EXPECT_TRUE(removed.closed);
}

// A host taken out of the list while it could not be reached hears of it
// from its master on a connection the master makes, not its own: a newer
// list that leaves it out is taken from a listed peer, and the host leaves
// the election; a list that still names it, sent so, is no removal and
// changes nothing.
TEST(ClusterMainLoop, AHostTakesFromAListedPeerOnlyANewerListThatLeavesItOut) {
    for (const bool leavesOut : {true, false}) {
        SCOPED_TRACE(leavesOut ? "a list without it" : "a list with it");
        Manager removed;  // host-a
        Manager master;   // where the list's text comes from
        ClusterHostList next = *ThreeHosts();
        next.version += 3;
        if (leavesOut)
            std::erase_if(next.hosts, [](const ClusterHostEntry& host) {
                return host.hostId == "host-a";
            });
        ClusterTest::PushHostList(*master.cm, next);
        ASSERT_EQ(next.version, master.cm->GetHostListVersion());
        FetchPersistentDataReply told;
        told.persistenceType = ClusterPersistence::HostList;
        told.versionRequested = told.versionHeld = static_cast<uint64_t>(next.version);
        told.data = master.cm->GetHostListText();
        Ref<MsgLib::Msg> msg;
        Encode(told, msg);
        Ref<FakeConnection> accepted(new FakeConnection);
        const int64_t held = removed.cm->GetHostListVersion();
        removed.cm->ReadComplete(accepted.GetPtr(), msg.GetPtr());
        ClusterHostEntry own;
        EXPECT_EQ(leavesOut ? next.version : held, removed.cm->GetHostListVersion());
        EXPECT_EQ(!leavesOut, removed.cm->GetHostInfo("host-a", own));
    }
}

// A slave that stops answering (cut off, partitioned) mounts nothing for the
// master any more, as one that left the host list: a datastore only it
// mounted leaves the table, and one another slave mounts keeps that slave's
// entry only. A lock the master held through it is let go, so that the
// master takes it again through a host that answers instead of believing it
// held while the silent slave, on losing its master, closes the file.
TEST(ClusterMainLoop, ASlaveThatStopsAnsweringTakesItsDatastoreMountsWithIt) {
    StorageMaster m(1);
    m.Start(m.Hosts(3));
    m.Hello("host-b");
    m.Hello("host-c");
    m.Pass(2);
    const std::string onlyB = "/tarvo/volumes/only-on-b", shared = "/tarvo/volumes/b-and-c";
    m.Mount(onlyB, "host-b");
    m.Mount(shared, "host-b");
    m.Mount(shared, "host-c");
    m.Pass(3);
    ASSERT_TRUE(m.cm->Datastores().FindDatastore(onlyB));
    ASSERT_EQ(2u, m.cm->Datastores().FindDatastore(shared)->GetMountHostCount());

    // Only host-c answers its heartbeats from now on.
    for (int64_t second = 4; second <= 30 && m.states["host-b"] == SlaveState::Live; ++second) {
        m.cm->ReadComplete(m.connections[1].GetPtr(), Raw(QEL_SM_HEARTBEAT_MSG, "").GetPtr());
        m.Pass(second);
    }
    ASSERT_NE(m.states["host-b"], SlaveState::Live);
    EXPECT_EQ(m.states["host-c"], SlaveState::Live);
    EXPECT_FALSE(m.cm->Datastores().FindDatastore(onlyB));
    Ref<ClusterDatastore> kept = m.cm->Datastores().FindDatastore(shared);
    ASSERT_TRUE(kept);
    EXPECT_EQ(1u, kept->GetMountHostCount());
}

// A second hello replaces the slave's record: the old record's mounts go
// with it, before the new one reports its own.
TEST(ClusterMainLoop, AReplacedSlaveRecordTakesItsDatastoreMountsWithIt) {
    StorageMaster m(1);
    m.Start(m.Hosts(3));
    m.Hello("host-b");
    m.Pass(2);
    const std::string onlyB = "/tarvo/volumes/only-on-b";
    m.Mount(onlyB, "host-b");
    m.Pass(3);
    ASSERT_TRUE(m.cm->Datastores().FindDatastore(onlyB));
    m.Hello("host-b");
    m.Pass(4);
    EXPECT_FALSE(m.cm->Datastores().FindDatastore(onlyB));
}

// A master's heartbeat-read reply names its datastore first: one without a
// path, or for a datastore the master does not know, is dropped with a
// warning.
TEST(ClusterSwitch, HeartbeatReadRepliesWithoutAKnownDatastoreAreDropped) {
    Manager m;
    m.cm->Membership().ChangeElectionState(8, ElectionState::Master, nullptr);
    m.cm->Membership().MainLoopPass(2'000'000);
    Ref<FakeConnection> b(new FakeConnection);
    SayHello(*m.cm, b.GetPtr(), "host-b");
    m.cm->Membership().MainLoopPass(3'000'000);
    const ReadHeartbeatResult unknown{"/ds/unknown", {}, {}};
    struct Case {
        std::string text;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"", "ProcessReadHBReply: No datastore path"},
        {FormatReadHeartbeatText(false, unknown),
         "ProcessReadHBReply: Couldn't find datastore /ds/unknown"},
    };
    for (const Case& c : cases) {
        KvxTest::LogCapture log;
        Ref<Msg> reply;
        Encode(ReadHeartbeatReply{0, 0, c.text}, reply);
        m.cm->ReadComplete(b.GetPtr(), reply.GetPtr());
        std::istringstream lines(log.Get());
        std::string line, found;
        while (std::getline(lines, line))
            if (line.find(c.logged) != std::string::npos) found = line;
        EXPECT_NE(found.find(" warning "), std::string::npos) << log.Get();
        EXPECT_FALSE(b->closed);
    }
}

namespace {
// A monotonic clock that moves on by 150 ms at every read, past the
// notifications' budget at the second read of a pass.
class ReadAdvancedClock : public Brix::ForwardingScheduler {
  public:
    int64_t NowUs() override { return now += 150'000; }
    std::atomic<int64_t> now{0};
};
}  // namespace

// The datastore changes are applied within the pass's budget: what is left
// waits, in order, for the next pass, and every pass applies at least one.
TEST(ClusterDatastoreChanges, APassSpendsItsBudgetAndDefersTheRestInOrder) {
    ReadAdvancedClock clock;
    ClusterFileIO::Init();  // the file I/O that the context holds
    Manager m(new Brix::AgentContext(clock, Brix::SystemUtcUs, Brix::ProcessFileSystem()));
    using Change = Brix::Notifications::DsStateChange;
    for (const char* path : {"/ds/a", "/ds/b", "/ds/c"})
        m.cm->Datastores().QueueDsNotification(
            new Brix::Notifications::Notification<Change>(
                new Change(path, Change::Added, 1, {})));
    KvxTest::LogCapture log;
    m.cm->Datastores().ProcessDsNotifications();
    EXPECT_TRUE(log.Contains("processing DsVm notifications - deferring 2 more")) << log.Get();
    EXPECT_EQ(m.cm->Datastores().PendingDsNotifications(), 2u);
    EXPECT_TRUE(m.cm->Datastores().FindDatastore("/ds/a"));
    EXPECT_FALSE(m.cm->Datastores().FindDatastore("/ds/b"));
    m.cm->Datastores().ProcessDsNotifications();
    EXPECT_TRUE(m.cm->Datastores().FindDatastore("/ds/b"));
    EXPECT_FALSE(m.cm->Datastores().FindDatastore("/ds/c"));
    m.cm->Datastores().ProcessDsNotifications();
    EXPECT_TRUE(m.cm->Datastores().FindDatastore("/ds/c"));
    EXPECT_EQ(m.cm->Datastores().PendingDsNotifications(), 0u);
}

// The queue keeps what it needs of each VM change, not the change: a burst's
// records are let go once every listener has them. Deferred over several
// passes, the changes still apply in their order and none is lost.
TEST(ClusterDatastoreChanges, QueuedVmChangesHoldNoRecordAndKeepTheirOrder) {
    ReadAdvancedClock clock;  // one notification a pass
    ClusterFileIO::Init();
    Manager m(new Brix::AgentContext(clock, Brix::SystemUtcUs, Brix::ProcessFileSystem()));
    using Change = Brix::Notifications::VmStateChange;
    std::vector<Ref<Change>> records;
    auto queue = [&](const char* id, std::optional<bool> here) {
        Ref<Change> change(new Change(id));
        if (here) change->pwrLocalHost = *here;
        change->memRes.Set(64);
        m.cm->Datastores().QueueVmNotification(
            new Brix::Notifications::Notification<Change>(change.GetPtr()));
        records.push_back(change);
    };
    queue("/ds/a/a.tqx", true);
    queue("/ds/b/b.tqx", true);
    queue("/ds/c/c.tqx", std::nullopt);
    queue("/ds/a/a.tqx", false);
    queue("/ds/c/c.tqx", true);
    for (const Ref<Change>& record : records) EXPECT_EQ(record->GetRefCount(), 1) << record->id;
    EXPECT_EQ(m.cm->Datastores().PendingDsNotifications(), 5u);
    for (int pass = 0; pass < 10 && m.cm->Datastores().PendingDsNotifications() != 0; ++pass)
        m.cm->Datastores().ProcessDsNotifications();
    EXPECT_EQ(m.cm->Datastores().PendingDsNotifications(), 0u);
    bool isolated = false;
    std::set<std::string> vms;
    uint64_t version = 0;
    ASSERT_TRUE(m.cm->Datastores().GetPoweredOnSetIfChanged(0, isolated, vms, version));
    EXPECT_EQ(vms, (std::set<std::string>{"/ds/b/b.tqx", "/ds/c/c.tqx"}));
}

// One notification of many VMs is worked off within the pass's budget too,
// the rest of it deferred ahead of what came after it; the set of VMs
// powered on here changes once, when the whole of it has been applied, as a
// full list says.
TEST(ClusterDatastoreChanges, ALongVmNotificationIsSpreadOverPassesAndAppliedWhole) {
    ReadAdvancedClock clock;  // one change a pass
    ClusterFileIO::Init();
    Manager m(
        new Brix::AgentContext(clock, Brix::SystemUtcUs, Brix::ProcessFileSystem()));
    using Change = Brix::Notifications::VmStateChange;
    using Note = Brix::Notifications::Notification<Change>;
    Ref<Change> before(new Change("/ds/z/z.tqx"));
    before->pwrLocalHost = true;
    m.cm->Datastores().QueueVmNotification(new Note(before.GetPtr()));
    m.cm->Datastores().ProcessDsNotifications();
    bool isolated = false;
    std::set<std::string> vms;
    uint64_t version = 0;
    ASSERT_TRUE(m.cm->Datastores().GetPoweredOnSetIfChanged(0, isolated, vms, version));

    Ref<Note> all(new Note());
    for (const char* id : {"/ds/a/a.tqx", "/ds/b/b.tqx", "/ds/c/c.tqx"}) {
        Ref<Change> change(new Change(id));
        change->pwrLocalHost = true;
        all->changes.push_back(change);
    }
    all->fullList = true;
    m.cm->Datastores().QueueVmNotification(all);
    Ref<Change> after(new Change("/ds/d/d.tqx"));
    after->pwrLocalHost = true;
    m.cm->Datastores().QueueVmNotification(new Note(after.GetPtr()));
    for (int pass = 0; pass < 2; ++pass) {
        KvxTest::LogCapture log;
        m.cm->Datastores().ProcessDsNotifications();
        EXPECT_TRUE(log.Contains("processing DsVm notifications - deferring 2 more"))
            << log.Get();
        EXPECT_EQ(m.cm->Datastores().PendingDsNotifications(), 2u);
        EXPECT_FALSE(
            m.cm->Datastores().GetPoweredOnSetIfChanged(version, isolated, vms, version))
            << "pass " << pass;
    }
    m.cm->Datastores().ProcessDsNotifications();  // its last change
    ASSERT_TRUE(
        m.cm->Datastores().GetPoweredOnSetIfChanged(version, isolated, vms, version));
    EXPECT_EQ(vms, (std::set<std::string>{"/ds/a/a.tqx", "/ds/b/b.tqx", "/ds/c/c.tqx"}));
    EXPECT_EQ(m.cm->Datastores().PendingDsNotifications(), 1u);
    m.cm->Datastores().ProcessDsNotifications();
    ASSERT_TRUE(
        m.cm->Datastores().GetPoweredOnSetIfChanged(version, isolated, vms, version));
    EXPECT_EQ(vms, (std::set<std::string>{"/ds/a/a.tqx", "/ds/b/b.tqx", "/ds/c/c.tqx",
                                          "/ds/d/d.tqx"}));
    EXPECT_EQ(m.cm->Datastores().PendingDsNotifications(), 0u);
}

// VM changes queued with the datastore changes keep the set of VMs powered
// on here, on a host that is not master too; changes that do not say where
// a VM runs leave it alone.
TEST(ClusterDatastoreChanges, VmChangesKeepTheLocallyPoweredOnSet) {
    Manager m;
    using Change = Brix::Notifications::VmStateChange;
    auto queue = [&](const char* id, std::optional<bool> here) {
        Ref<Change> change(new Change(id));
        if (here) change->pwrLocalHost = *here;
        m.cm->Datastores().QueueVmNotification(
            new Brix::Notifications::Notification<Change>(change.GetPtr()));
    };
    queue("/ds/a/a.tqx", true);
    queue("/ds/b/b.tqx", true);
    queue("/ds/c/c.tqx", std::nullopt);
    m.cm->Datastores().ProcessDsNotifications();
    bool isolated = false;
    std::set<std::string> vms;
    uint64_t version = 0;
    ASSERT_TRUE(m.cm->Datastores().GetPoweredOnSetIfChanged(0, isolated, vms, version));
    EXPECT_EQ(vms, (std::set<std::string>{"/ds/a/a.tqx", "/ds/b/b.tqx"}));
    queue("/ds/a/a.tqx", false);
    m.cm->Datastores().ProcessDsNotifications();
    ASSERT_TRUE(
        m.cm->Datastores().GetPoweredOnSetIfChanged(version, isolated, vms, version));
    EXPECT_EQ(vms, (std::set<std::string>{"/ds/b/b.tqx"}));
    // A full list names every VM: /ds/b/b.tqx, left out, runs here no more.
    Ref<Change> full(new Change("/ds/d/d.tqx"));
    full->pwrLocalHost = true;
    Ref<Brix::Notifications::Notification<Change>> all(
        new Brix::Notifications::Notification<Change>(full.GetPtr()));
    all->fullList = true;
    m.cm->Datastores().QueueVmNotification(all);
    m.cm->Datastores().ProcessDsNotifications();
    ASSERT_TRUE(
        m.cm->Datastores().GetPoweredOnSetIfChanged(version, isolated, vms, version));
    EXPECT_EQ(vms, (std::set<std::string>{"/ds/d/d.tqx"}));
}

// A full list of this host's datastores (after lumd was out of reach, or
// with the complete state) drops the local ones it leaves out, and only
// those: a datastore that a slave mounts stays the master's.
TEST(ClusterDatastoreChanges, AFullListDropsTheLocalDatastoresItLeavesOut) {
    GetClusterLogger()->SetLevel(Quillet::Service::Level::Verbose);
    using Change = Brix::Notifications::DsStateChange;
    ClockScheduler clock;
    KvxTest::ConfigPath();
    Ref<ClusterManagerImpl> cm(new ClusterManagerImpl(StorageSettings(), 0));
    PingThreadStopper stopper(cm);
    cm->SetHostId("host-a");
    cm->Initialize(ThreeHosts());
    cm->Membership().ChangeElectionState(8, ElectionState::Master, nullptr);
    clock.now = 1'000'000;
    cm->Membership().MainLoopPass(clock.now);
    Ref<FakeConnection> b(new FakeConnection);
    SayHello(*cm, b.GetPtr(), "host-b");
    clock.now = 2'000'000;
    cm->Membership().MainLoopPass(clock.now);
    for (const char* path : {"/ds/kept", "/ds/lost", "/ds/shared"})
        QueueDsChange(*cm, path, Change::Added, true);
    QueueDsChange(*cm, "/ds/on-b", Change::Added, true, "host-b");
    QueueDsChange(*cm, "/ds/shared", Change::Added, true, "host-b");
    cm->Datastores().ProcessDsNotifications();
    for (const char* path : {"/ds/kept", "/ds/lost", "/ds/shared", "/ds/on-b"})
        ASSERT_TRUE(cm->Datastores().FindDatastore(path)) << path;
    // A list that is not full says nothing of the others.
    QueueDsChange(*cm, "/ds/kept", Change::Added, true);
    cm->Datastores().ProcessDsNotifications();
    EXPECT_TRUE(cm->Datastores().FindDatastore("/ds/lost"));

    KvxTest::LogCapture log;
    QueueDsChange(*cm, "/ds/kept", Change::Added, true, "", true);
    cm->Datastores().ProcessDsNotifications();
    EXPECT_TRUE(log.Contains("Deleting old datastore /ds/lost")) << log.Get();
    EXPECT_TRUE(cm->Datastores().FindDatastore("/ds/kept"));
    EXPECT_FALSE(cm->Datastores().FindDatastore("/ds/lost"));
    EXPECT_TRUE(cm->Datastores().FindDatastore("/ds/on-b"));
    ASSERT_TRUE(cm->Datastores().FindDatastore("/ds/shared"));
    EXPECT_FALSE(cm->Datastores().FindDatastore("/ds/shared")->MountedLocally());
    EXPECT_FALSE(log.Contains("Deleting old datastore /ds/on-b")) << log.Get();
}

// A removal of a datastore the manager does not know, from this host or
// from one without a slave record, still wakes a disable for maintenance
// that waits for this host to let go of it.
TEST(ClusterDatastoreChanges, ARemovalOfAnUnknownDatastoreWakesADisablingWait) {
    using Change = Brix::Notifications::DsStateChange;
    Manager m;
    std::vector<std::string> released;
    m.cm->Datastores().SetDatastoreReleasedSink(
        [&](const std::string& path) { released.push_back(path); });
    KvxTest::LogCapture log;
    QueueDsChange(*m.cm, "/ds/unknown", Change::Disabled, std::nullopt);
    QueueDsChange(*m.cm, "/ds/gone", Change::Removed, std::nullopt, "host-c");
    m.cm->Datastores().ProcessDsNotifications();
    EXPECT_TRUE(log.Contains("Invoke DatastoreUnlockedLocally for removal notification "
                             "path=/ds/unknown"))
        << log.Get();
    EXPECT_EQ(released, (std::vector<std::string>{"/ds/unknown", "/ds/gone"}));
}

namespace {

// Counts the word that the compatibility list may have changed.
struct CompatCounter
    : Brix::Notifications::NotificationHandler<Brix::Notifications::CompatListChange>,
      Quillet::ObjectImpl {
    void Handle(
        const Brix::Notifications::Notification<Brix::Notifications::CompatListChange>*) override {
        ++count;
    }
    int count = 0;
};

}  // namespace

// A datastore added as reachable tells the listeners of the compatibility
// list; one added unreachable, or without saying, does not.
TEST(ClusterDatastoreChanges, AReachableDatastoreAddedTellsTheCompatibilityListenersTable) {
    using Change = Brix::Notifications::DsStateChange;
    using Compat = Brix::Notifications::CompatListChange;
    struct Case {
        const char* name;
        std::optional<bool> accessible;
        int notified;
    };
    const std::vector<Case> cases = {
        {"reachable", true, 1}, {"unreachable", false, 0}, {"not said", std::nullopt, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Manager m;
        Ref<CompatCounter> counter(new CompatCounter);
        ASSERT_TRUE(Brix::Notifications::Notification<Compat>::AddListener(counter.GetPtr()));
        Ref<Change> added(new Change("/ds/a", Change::Added, 1, {}));
        if (c.accessible) added->accessible = *c.accessible;
        m.cm->Datastores().QueueDsNotification(
            new Brix::Notifications::Notification<Change>(added.GetPtr()));
        m.cm->Datastores().ProcessDsNotifications();
        Brix::Notifications::Notification<Compat>::RemoveListener(counter.GetPtr());
        EXPECT_TRUE(m.cm->Datastores().FindDatastore("/ds/a"));
        EXPECT_EQ(counter->count, c.notified);
    }
}

// A datastore added without saying whether it is reachable counts as
// unreachable: the access reported afterwards is access regained.
TEST(ClusterDatastoreChanges, ADatastoreAddedWithoutItsAccessCountsAsUnreachable) {
    using Change = Brix::Notifications::DsStateChange;
    using Compat = Brix::Notifications::CompatListChange;
    Manager m;
    Ref<CompatCounter> counter(new CompatCounter);
    ASSERT_TRUE(Brix::Notifications::Notification<Compat>::AddListener(counter.GetPtr()));
    m.cm->Datastores().QueueDsNotification(new Brix::Notifications::Notification<Change>(
        new Change("/ds/a", Change::Added, 1, {})));
    Ref<Change> reached(new Change("/ds/a", Change::Updated, 1, {}));
    reached->accessible = true;
    m.cm->Datastores().QueueDsNotification(
        new Brix::Notifications::Notification<Change>(reached.GetPtr()));
    m.cm->Datastores().ProcessDsNotifications();
    Brix::Notifications::Notification<Compat>::RemoveListener(counter.GetPtr());
    EXPECT_EQ(counter->count, 1);
}

// Two agents' managers in one process: the word goes out on the bus of the
// manager that reached the datastore, and on no other.
TEST(ClusterDatastoreChanges, AReachableDatastoreIsToldOnTheManagersOwnBusOnly) {
    using Brix::Notifications::Bus;
    using Change = Brix::Notifications::DsStateChange;
    using Compat = Brix::Notifications::CompatListChange;
    ClusterFileIO::Init();  // the file I/O that the contexts hold
    auto on = [](const Ref<Bus>& bus) {
        return Ref<Brix::AgentContext>(new Brix::AgentContext(
            Brix::ProcessTimers(), Brix::SystemUtcUs,
            Brix::ProcessFileSystem(), bus));
    };
    Ref<Bus> busA(new Bus), busB(new Bus);
    Manager a(on(busA)), b(on(busB));
    Ref<CompatCounter> onA(new CompatCounter), onB(new CompatCounter),
        onProcess(new CompatCounter);
    ASSERT_TRUE(busA->AddListener<Compat>(onA.GetPtr()));
    ASSERT_TRUE(busB->AddListener<Compat>(onB.GetPtr()));
    ASSERT_TRUE(Brix::Notifications::Notification<Compat>::AddListener(onProcess.GetPtr()));
    Ref<Change> added(new Change("/ds/a", Change::Added, 1, {}));
    added->accessible = true;
    a.cm->Datastores().QueueDsNotification(
        new Brix::Notifications::Notification<Change>(added.GetPtr()));
    a.cm->Datastores().ProcessDsNotifications();
    Brix::Notifications::Notification<Compat>::RemoveListener(onProcess.GetPtr());
    EXPECT_EQ(onA->count, 1);
    EXPECT_EQ(onB->count, 0);
    EXPECT_EQ(onProcess->count, 0);
}

// The suspend-to-memory check asks the datastore of the VMs: nothing to
// check passes, a datastore the manager does not know fails, and one it
// knows but has not locked fails.
TEST(ClusterDatastoreChanges, VerifyProtectionLooksUpTheDatastore) {
    Manager m;
    EXPECT_EQ(m.cm->VerifyProtection({}, "/ds/none", 1, std::nullopt), 1u);
    EXPECT_EQ(m.cm->VerifyProtection({"/ds/none/a.tqx"}, "/ds/none", 1, std::nullopt), 0u);
    using Change = Brix::Notifications::DsStateChange;
    m.cm->Datastores().QueueDsNotification(new Brix::Notifications::Notification<Change>(
        new Change("/ds/a", Change::Added, 1, {})));
    m.cm->Datastores().ProcessDsNotifications();
    ASSERT_TRUE(m.cm->Datastores().FindDatastore("/ds/a"));
    EXPECT_EQ(m.cm->VerifyProtection({"/ds/a/a.tqx"}, "/ds/a", 1, std::nullopt), 0u);
}

// The master does not mount the datastore on which a silent slave
// heartbeats: it asks another slave that reports the datastore mounted, and
// that slave's replies show the silent one still alive on storage.
TEST(ClusterDatastoreChanges, TheMasterReadsHeartbeatsThroughASlaveThatMountsTheDatastore) {
    ClockScheduler clock;
    KvxTest::ConfigPath();
    Ref<ClusterManagerImpl> cm(new ClusterManagerImpl(StorageSettings(), 0));
    PingThreadStopper stopper(cm);
    cm->SetHostId("host-a");
    auto list = std::make_shared<ClusterHostList>(*ThreeHosts(false));
    list->hosts.resize(3);
    const std::string ds = "/tarvo/volumes/shared-1";
    list->hosts[2].heartbeatDatastores = {ds};
    cm->Initialize(list);
    std::map<std::string, SlaveState> states;
    cm->SetSlaveStateSink([&](const std::string& host, SlaveState state, bool) {
        states[host] = state;
    });
    auto pass = [&](int64_t seconds) {
        clock.now = seconds * 1'000'000;
        cm->Membership().MainLoopPass(clock.now);
    };
    cm->Membership().ChangeElectionState(8, ElectionState::Master, nullptr);
    pass(1);
    Ref<FakeConnection> b(new FakeConnection), c(new FakeConnection);
    SayHello(*cm, b.GetPtr(), "host-b");
    SayHello(*cm, c.GetPtr(), "host-c");
    pass(2);
    using Change = Brix::Notifications::DsStateChange;
    Ref<Change> mounted(new Change(ds, Change::Added, 1, {}));
    mounted->hostId = "host-b";
    mounted->accessible = true;
    cm->Datastores().QueueDsNotification(
        new Brix::Notifications::Notification<Change>(mounted.GetPtr()));
    auto requests = [&] {
        std::vector<std::string> out;
        std::lock_guard<std::mutex> hold(b->lock);
        for (auto& [type, payload] : b->sent)
            if (type == QEL_MS_READ_HB_MSG) out.push_back(payload);
        return out;
    };
    uint64_t value = 100;
    size_t answered = 0;
    for (int64_t second = 3; second <= 12; ++second) {
        cm->ReadComplete(b.GetPtr(), Raw(QEL_SM_HEARTBEAT_MSG, "").GetPtr());
        pass(second);
        const auto sent = requests();
        for (; answered < sent.size(); ++answered) {
            ReadHeartbeatRequest request;
            ASSERT_TRUE(Decode(*Raw(QEL_MS_READ_HB_MSG, sent[answered]), request).ok);
            ASSERT_EQ(request.path, ds);
            ASSERT_EQ(request.values.size(), 1u);
            EXPECT_EQ(request.values[0].key, "host-c");
            ReadHeartbeatResult result{ds, {{"host-c", value += 10}}, {}};
            Ref<MsgLib::Msg> reply;
            Encode(ReadHeartbeatReply{1, 0, FormatReadHeartbeatText(true, result)}, reply);
            cm->ReadComplete(b.GetPtr(), reply.GetPtr());
        }
    }
    EXPECT_GE(answered, 2u);
    EXPECT_EQ(states["host-b"], SlaveState::Live);
    EXPECT_EQ(states["host-c"], SlaveState::Partitioned);
}

// A datastore only a slave mounts is added by the master alone, and only
// through a slave that is alive; a local one is skipped when the setting
// says to read every datastore as a remote one.
TEST(ClusterDatastoreChanges, AddingADatastoreNeedsItsMountHostAlive) {
    GetClusterLogger()->SetLevel(Quillet::Service::Level::Verbose);
    ClockScheduler clock;
    KvxTest::ConfigPath();
    Ref<ClusterManagerImpl> cm(new ClusterManagerImpl(StorageSettings(), 0));
    PingThreadStopper stopper(cm);
    cm->SetHostId("host-a");
    cm->Initialize(ThreeHosts());
    auto pass = [&](int64_t seconds) {
        clock.now = seconds * 1'000'000;
        cm->Membership().MainLoopPass(clock.now);
    };
    using Change = Brix::Notifications::DsStateChange;
    auto add = [&](const std::string& path, const std::string& host) {
        Ref<Change> change(new Change(path, Change::Added, 1, {}));
        change->hostId = host;
        change->accessible = true;
        cm->Datastores().QueueDsNotification(
            new Brix::Notifications::Notification<Change>(change.GetPtr()));
        KvxTest::LogCapture log;
        cm->Datastores().ProcessDsNotifications();
        return log.Get();
    };
    std::string log = add("/ds/on-b", "host-b");
    EXPECT_NE(log.find("Adding Datastore : path=/ds/on-b mountHost=host-b type=1 accessible=true"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Ignoring remote datastore when !master"), std::string::npos) << log;
    EXPECT_FALSE(cm->Datastores().FindDatastore("/ds/on-b"));

    cm->Membership().ChangeElectionState(8, ElectionState::Master, nullptr);
    pass(1);
    Ref<FakeConnection> b(new FakeConnection);
    SayHello(*cm, b.GetPtr(), "host-b");
    pass(2);
    log = add("/ds/on-c", "host-c");
    EXPECT_NE(log.find("Can't find host host-c while adding datastore /ds/on-c"),
              std::string::npos)
        << log;
    EXPECT_FALSE(cm->Datastores().FindDatastore("/ds/on-c"));
    log = add("/ds/on-b", "host-b");
    EXPECT_NE(log.find("Adding remote datastore /ds/on-b"), std::string::npos) << log;
    EXPECT_TRUE(cm->Datastores().FindDatastore("/ds/on-b"));

    // Silent past the host timeout, host-b is no longer Live.
    pass(14);
    log = add("/ds/late-b", "host-b");
    EXPECT_NE(log.find("Host host-b isn't alive while adding datastore /ds/late-b"),
              std::string::npos)
        << log;
    EXPECT_FALSE(cm->Datastores().FindDatastore("/ds/late-b"));

    KvxTest::SetConfig("qel/forceRemoteDatastore", "true");
    log = add("/ds/here", "");
    KvxTest::SetConfig("qel/forceRemoteDatastore", "");
    EXPECT_NE(log.find("Skipping local datastore /ds/here"), std::string::npos) << log;
    EXPECT_FALSE(cm->Datastores().FindDatastore("/ds/here"));
    log = add("/ds/here", "");
    EXPECT_NE(log.find("Adding local datastore /ds/here"), std::string::npos) << log;
    EXPECT_TRUE(cm->Datastores().FindDatastore("/ds/here"));
}

// The master's dump gives each slave's address, state and the signs of
// life its state is judged by.
TEST(ClusterDump, TheMasterDumpsEachSlavesLiveness) {
    ClockScheduler clock;
    KvxTest::ConfigPath();
    Ref<ClusterManagerImpl> cm(new ClusterManagerImpl(TestSettings(), 0));
    PingThreadStopper stopper(cm);
    cm->SetHostId("host-a");
    cm->Initialize(ThreeHosts());
    auto pass = [&](int64_t seconds) {
        clock.now = seconds * 1'000'000;
        cm->Membership().MainLoopPass(clock.now);
    };
    cm->Membership().ChangeElectionState(8, ElectionState::Master, nullptr);
    pass(1);
    Ref<FakeConnection> b(new FakeConnection);
    SayHello(*cm, b.GetPtr(), "host-b");
    pass(2);
    auto dump = [&] {
        Ref<Quillet::StringWriterImpl> out(new Quillet::StringWriterImpl());
        cm->DumpState(*out, false);
        return out->GetString();
    };
    std::string text = dump();
    EXPECT_NE(text.find("\t\tSlave @ hostId=host-b"), std::string::npos) << text;
    EXPECT_NE(text.find("\t\tstate=Live electionId=8\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\t\tnetHeartbeat: timeSinceLastReply="), std::string::npos) << text;
    pass(14);
    text = dump();
    EXPECT_NE(text.find("\t\tstate=QELUnreachable electionId=8\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("\t\ticmpPing: timeSinceLastReply="), std::string::npos) << text;
    EXPECT_EQ(text.find("netHeartbeat:"), std::string::npos) << text;
}

TEST(IsolationAddresses, TheOptionsAndTheDefaultGatewaysMakeTheSet) {
    using Gateways = ClusterManagerImpl::DefaultGateways;
    using Source = ClusterManagerImpl::GatewaySource;
    const Source both = [] { return std::optional<Gateways>({"10.251.0.254", "fd00::fe"}); };
    struct Case {
        const char* name;
        std::set<std::string> configured;
        bool useDefault;
        Source source;
        std::set<std::string> expected;
        const char* line;
    };
    std::set<std::string> eleven;
    for (int i = 10; i <= 20; ++i) eleven.insert("10.0.0." + std::to_string(i));
    std::set<std::string> firstTen = eleven;
    firstTen.erase("10.0.0.20");
    const Case cases[] = {
        {"none configured takes both gateways", {}, false, both,
         {"10.251.0.254", "fd00::fe"}, "Adding isolation address fd00::fe"},
        {"configured only", {"10.1.1.1"}, false, both, {"10.1.1.1"}, ""},
        {"configured and the gateways", {"10.1.1.1"}, true, both,
         {"10.1.1.1", "10.251.0.254", "fd00::fe"}, ""},
        {"an IPv4 gateway only", {}, true,
         [] { return std::optional<Gateways>({"10.251.0.254", ""}); }, {"10.251.0.254"}, ""},
        {"no route configuration", {"10.1.1.1"}, true, [] { return std::optional<Gateways>(); },
         {}, "HAL layer returned null ip route config. Can not update isolation address"},
        {"the host agent fails", {}, true,
         []() -> std::optional<Gateways> { throw Quillet::IOException(); }, {},
         "Exception getting default isolation address: IO error"},
        {"no host abstraction", {}, true, nullptr, {},
         "Exception getting default isolation address: Not Supported"},
        {"a gateway that is no address", {}, true,
         [] { return std::optional<Gateways>({"gateway", ""}); }, {},
         "Isolation address gateway is not currently valid! Skipped!"},
        {"at most ten, in text order", eleven, false, both, firstTen, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Manager m;
        m.cm->SetGatewaySource(c.source);
        Brix::HovaOptions options;
        options.isolationAddresses = c.configured;
        options.useDefaultIsolationAddress = c.useDefault;
        KvxTest::LogCapture log;
        m.cm->Membership().UpdateIsolationAddresses(options);
        m.cm->Membership().CreateIsolationPinger();
        std::set<std::string> got;
        m.cm->GetIsolationAddresses(got);
        EXPECT_EQ(got, c.expected);
        if (*c.line) {
            EXPECT_TRUE(log.Contains(c.line)) << log.Get();
        }
        if (c.expected.empty()) {
            EXPECT_TRUE(log.Contains("No isolation addresses! Isolation detection disabled"));
        }
    }
}

TEST(IsolationAddresses, TheHostAgentsConnectionAsksForTheGateways) {
    Manager m;
    int asked = 0;
    m.cm->SetGatewaySource([&asked] {
        ++asked;
        return std::optional<ClusterManagerImpl::DefaultGateways>({"10.251.0.254", ""});
    });
    std::set<std::string> got;
    m.cm->GetIsolationAddresses(got);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(asked, 0);
    m.cm->HostAgentConnectionChanged(2);
    m.cm->GetIsolationAddresses(got);
    EXPECT_EQ(got, std::set<std::string>{"10.251.0.254"});
    EXPECT_EQ(asked, 1);
    // A lost connection keeps the addresses and asks nothing.
    m.cm->HostAgentConnectionChanged(0);
    EXPECT_EQ(asked, 1);
}

namespace {

// A VM on a datastore this host does not know: every power-off request and
// lock check is answered at once and no callback comes.
TEST(ClusterPowerOffFiles, RequestsForAnUnknownDatastoreAreRefused) {
    Manager m;
    bool called = false;
    auto callback = [&](const std::string&, ClusterDatastore::PowerOffFileOpStatus) {
        called = true;
    };
    const std::string vm = "/volumes/nowhere/vm1/vm1.cfg";
    KvxTest::LogCapture log;
    EXPECT_FALSE(m.cm->CreatePowerOffFile(vm, callback));
    EXPECT_EQ(m.cm->CancelPowerOffFile(vm), 1u);
    EXPECT_FALSE(m.cm->CheckPowerOffFile(vm, callback));
    ClusterManager& cluster = *m.cm;
    EXPECT_FALSE(cluster.CheckIfPowerOffFileExists(
        vm, [&](const std::string&, uint32_t) { called = true; }));
    EXPECT_FALSE(m.cm->RemovePowerOffFile(vm));
    EXPECT_FALSE(called);
    EXPECT_TRUE(log.Contains("CreatePowerOffFile: Couldn't find datastore")) << log.Get();
    EXPECT_TRUE(log.Contains("so file not removed")) << log.Get();
    // Nor is the lock of an unknown datastore checked.
    EXPECT_FALSE(m.cm->CheckDatastoreLock(
        "/volumes/nowhere", [&](const std::string&, ClusterManager::LockState) { called = true; }));
    EXPECT_FALSE(called);
    EXPECT_TRUE(log.Contains("/volumes/nowhere not found during datastore lock check")) << log.Get();
}

}  // namespace
