// The slave and master roles over loopback against the python fake members
// of qelwire.py: a fake master drives a real slave, a fake slave a real
// master.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "bindings/SchemaRegistration.h"
#include "bindings/brix/brix.h"
#include "brix/qel/cluster/ClusterManagerImpl.h"
#include "kvx/common/KvxObjectText.h"
#include "brix/qel/transport/MsgLib.h"
#include "brix/qel/transport/QelMsgs.h"
#include "kvx/common/KvxCommon.h"
#include "kvx/common/KvxScheduler.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "quillet/crypto/test/OpensslTool.h"
#include "quillet/system/Logger.h"

namespace {

using namespace Brix::Cluster;
using Quillet::Ref;

const std::string kPeer = std::string(QEL_SOURCE_DIR) + "/tests/peers/qelwire.py";
constexpr int64_t S = 1'000'000;

// host-a (this host), host-b and host-c, with these thumbprints.
HostListRef Hosts(const std::vector<std::string>& thumbprints = {"", "", ""}) {
    auto list = std::make_shared<ClusterHostList>();
    list->version = 1;
    int i = 0;
    for (const char* id : {"host-a", "host-b", "host-c"})
        list->hosts.push_back({id, id, {"127.0.0.1"}, thumbprints[i++], false, {}, {}, {}, {}});
    return list;
}

struct Member {
    explicit Member(HostListRef hosts = Hosts(), bool useSSL = false) {
        KvxTest::ConfigPath();
        Quillet::Service::GetDefaultLogger()->SetLevel(Quillet::Service::Level::Trivia);
        ClusterSettings settings;
        settings.useSSL = useSSL;
        settings.ioThreads = settings.ioRetryThreads = 1;
        settings.stateLogIntervalUs = 0;  // the state line every pass
        settings.hostTimeoutUs = settings.liveness.hostTimeoutUs = 2 * S;
        cm = new ClusterManagerImpl(settings, KvxScheduler_Get().NowUs());
        cm->SetHostId("host-a");
        cm->Initialize(hosts);
        cm->SetClusterStateSink([this](ClusterState state) {
            std::lock_guard<std::mutex> hold(lock);
            clusterStates.push_back(state);
        });
        cm->SetSlaveStateSink([this](const std::string& host, SlaveState state, bool) {
            std::lock_guard<std::mutex> hold(lock);
            if (host == "host-b") slaveStates.push_back(state);
        });
    }
    void Pass() { cm->Membership().MainLoopPass(KvxScheduler_Get().NowUs()); }
    bool Reported(ClusterState state) {
        std::lock_guard<std::mutex> hold(lock);
        return std::find(clusterStates.begin(), clusterStates.end(), state) !=
               clusterStates.end();
    }
    // Passes every 50 ms until the condition holds (at most ten seconds).
    bool PassUntil(const std::function<bool()>& condition) {
        for (int i = 0; i < 200; ++i) {
            Pass();
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    Ref<ClusterManagerImpl> cm;
    std::mutex lock;
    std::vector<ClusterState> clusterStates;
    std::vector<SlaveState> slaveStates;
};

// Main-loop passes every 50 ms on a thread of their own while it lives.
class PassLoop {
  public:
    explicit PassLoop(Member& m)
        : _thread([this, &m] {
              while (!_stop) {
                  m.Pass();
                  std::this_thread::sleep_for(std::chrono::milliseconds(50));
              }
          }) {}
    ~PassLoop() {
        _stop = true;
        _thread.join();
    }

  private:
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

// The manager's acceptor on a free loopback port.
Ref<MsgLib::Acceptor> Listen(const Ref<ClusterManagerImpl>& cm, uint32_t& port) {
    Ref<MsgLib::Acceptor> acceptor;
    MsgLib::Bind(
        "127.0.0.1", port,
        [cm](MsgLib::Acceptor*, MsgConnection* c, MsgLib::DeadConnectionCallback& dead) {
            cm->Membership().AcceptComplete(c, dead);
        },
        acceptor, Brix::ProcessTimers());
    return acceptor;
}

// A fake member of qelwire.py in the mode given (with its arguments): it
// prints to dir/out and takes lines on its standard input; port is the one
// it listens on, empty when it wrote none within ten seconds.
FILE* StartPeer(const std::string& mode, const QelTest::ScratchDir& dir, std::string& port) {
    const std::string portFile = dir / "port";
    FILE* peer = ::popen(
        ("python3 " + kPeer + " " + mode + " --port-file " + portFile + " > " + (dir / "out"))
            .c_str(),
        "w");
    for (int i = 0; peer && i < 200 && port.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        port = QelTest::ReadFile(portFile);
    }
    return peer;
}

TEST(SlaveRole, AFakeMasterDrivesARealSlave) {
    MsgLib::Init(false);
    Member m;
    QelTest::ScratchDir dir;
    const std::string out = dir / "out";
    // The fake master's clock is 3000 s behind: more than a 32-bit
    // difference in microseconds holds.
    std::string port;
    FILE* master = StartPeer("fake-master --clock-offset -3000", dir, port);
    ASSERT_NE(nullptr, master);
    ASSERT_FALSE(port.empty());
    Ref<Quillet::Object> record;
    ASSERT_TRUE(m.cm->Membership().ConnectToMaster(
        "127.0.0.1", static_cast<uint32_t>(std::stoi(port)), 77, "host-b", record));
    KvxTest::LogCapture log;
    m.cm->Membership().ChangeElectionState(77, ElectionState::Slave, record);
    EXPECT_TRUE(m.PassUntil([&] { return log.Contains("slv-mst-tdiff-sec=3000"); }))
        << log.Get() << QelTest::ReadFile(out);
    // Heartbeats answered and the clock taken, but no confirm yet: the
    // slave still reports Startup.
    EXPECT_NE(std::string::npos, QelTest::ReadFile(out).find("HEARTBEAT ANSWERED"));
    EXPECT_FALSE(m.Reported(ClusterState::Slave));
    std::fputs("confirm\n", master);
    std::fflush(master);
    EXPECT_TRUE(m.PassUntil([&] { return m.Reported(ClusterState::Slave); }));
    EXPECT_TRUE(m.PassUntil([&] {
        return QelTest::ReadFile(out).find("CONFIRMED") != std::string::npos;
    })) << QelTest::ReadFile(out);
    std::fputs("\n", master);
    EXPECT_EQ(0, ::pclose(master));
    const std::string printed = QelTest::ReadFile(out);
    EXPECT_NE(std::string::npos, printed.find("HELLO 77 0 host-a")) << printed;
    EXPECT_EQ(std::string::npos, printed.find("FAIL")) << printed;
    m.cm->Membership().ChangeElectionState(0, ElectionState::Startup, nullptr);
    m.Pass();
}

// A master admits a slave at once and sends its only confirm, its first
// heartbeat and its first timestamp right after the hello, before the
// slave's main loop has taken the connection as its master's: the heartbeat
// is answered then (the master sends the next one only after that answer),
// the slave still reports Slave and shows the master's clock (the next
// timestamp would come only ten minutes later).
TEST(SlaveRole, AConfirmAndAHeartbeatThatComeBeforeTheMainLoopsPassCount) {
    MsgLib::Init(false);
    Member m;
    QelTest::ScratchDir dir;
    const std::string out = dir / "out";
    std::string port;
    FILE* master = StartPeer("fake-master-confirming-at-once --clock-offset -3000", dir, port);
    ASSERT_NE(nullptr, master);
    ASSERT_FALSE(port.empty());
    Ref<Quillet::Object> record;
    ASSERT_TRUE(m.cm->Membership().ConnectToMaster(
        "127.0.0.1", static_cast<uint32_t>(std::stoi(port)), 78, "host-b", record));
    bool read = false;
    for (int i = 0; i < 200 && !read; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        read = QelTest::ReadFile(out).find("CONFIRM READ") != std::string::npos;
    }
    ASSERT_TRUE(read) << QelTest::ReadFile(out);
    EXPECT_NE(std::string::npos, QelTest::ReadFile(out).find("HEARTBEAT ANSWERED"));
    // The master's commands count on it too (the execution manager asks).
    auto* masterRecord = dynamic_cast<ClusterMaster*>(record.GetPtr());
    ASSERT_NE(nullptr, masterRecord);
    EXPECT_TRUE(m.cm->IsFromMaster(masterRecord->connection.GetPtr()));
    KvxTest::LogCapture log;
    m.cm->Membership().ChangeElectionState(78, ElectionState::Slave, record);
    EXPECT_TRUE(m.PassUntil([&] { return m.Reported(ClusterState::Slave); }));
    EXPECT_TRUE(log.Contains("slv-mst-tdiff-sec=3000")) << log.Get();
    std::fputs("\n", master);
    EXPECT_EQ(0, ::pclose(master));
    m.cm->Membership().ChangeElectionState(0, ElectionState::Startup, nullptr);
    m.Pass();
}

TEST(MasterRole, AFakeSlaveDrivesARealMaster) {
    MsgLib::Init(false);
    Member m;
    m.cm->Membership().ChangeElectionState(8, ElectionState::Master, nullptr);
    m.Pass();
    uint32_t port = 0;
    Ref<MsgLib::Acceptor> acceptor = Listen(m.cm, port);
    auto loop = std::make_unique<PassLoop>(m);
    // Three heartbeats answered (and a spoofed master heartbeat sent), then
    // silence until the master gives the slave up and closes.
    const std::string printed = QelTest::Shell("python3 " + kPeer +
                                               " fake-slave --host-id host-b --election-id 8"
                                               " --answers 3 --port " +
                                               std::to_string(port) + " 2>&1");
    loop.reset();
    acceptor->Close();
    EXPECT_NE(std::string::npos,
              printed.find("CONFIRMS 1 HEARTBEATS 3 TIMESTAMPS 1 SPOOF-ANSWERS 0"))
        << printed;
    EXPECT_NE(std::string::npos, printed.find("CLOSED")) << printed;
    std::lock_guard<std::mutex> hold(m.lock);
    ASSERT_GE(m.slaveStates.size(), 2u);
    EXPECT_EQ(SlaveState::Live, m.slaveStates[0]);
    EXPECT_EQ(SlaveState::QELUnreachable, m.slaveStates[1]);
}

// The election has made this host master, but the main loop has not yet
// taken that up when a slave's hello comes: the slave is admitted at the
// loop's next pass, not closed (which it would take for its master's loss).
TEST(MasterRole, AHelloThatComesBeforeTheMainLoopTakesUpMasterIsAdmitted) {
    MsgLib::Init(false);
    Member m;
    m.cm->Membership().ChangeElectionState(8, ElectionState::Candidate, nullptr);
    m.Pass();
    m.cm->Membership().ChangeElectionState(8, ElectionState::Master, nullptr);
    uint32_t port = 0;
    Ref<MsgLib::Acceptor> acceptor = Listen(m.cm, port);
    KvxTest::LogCapture log;
    std::string printed;
    std::thread slave([&printed, port] {
        printed = QelTest::Shell("python3 " + kPeer +
                                 " fake-slave --host-id host-b --election-id 8"
                                 " --answers 1 --port " + std::to_string(port) + " 2>&1");
    });
    for (int i = 0; i < 200 && !log.Contains("QEL_SM_SLAVE_MSG with id host-b"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ElectionState::Candidate, m.cm->Membership().GetCurState());
    auto loop = std::make_unique<PassLoop>(m);
    slave.join();
    loop.reset();
    acceptor->Close();
    EXPECT_NE(std::string::npos, printed.find("CONFIRMS 1 HEARTBEATS 1")) << printed;
    std::lock_guard<std::mutex> hold(m.lock);
    ASSERT_FALSE(m.slaveStates.empty());
    EXPECT_EQ(SlaveState::Live, m.slaveStates[0]);
}

// With TLS every member presents this process's one certificate; the host
// list says whose it is.
TEST(MemberTrust, AMemberPresentingAnotherMembersCertificateIsRefused) {
    QelTest::ScratchDir dir;
    QelTest::Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=host-b "
                   "-keyout " + dir / "ozo.key" + " -out " + dir / "ozo.crt");
    KvxCommon_InitSsl(dir.Path().string());
    KvxCommon_CreateSslContexts();
    const std::string ours = QelTest::Value(
        QelTest::Shell("openssl x509 -noout -fingerprint -sha1 -in " + dir / "ozo.crt"));
    const std::string other = "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33";
    const HostListRef hosts = Hosts({other, ours, other});
    auto hello = [&](Member& m, const std::string& as) {
        uint32_t port = 0;
        Ref<MsgLib::Acceptor> acceptor = Listen(m.cm, port);
        Ref<MsgConnection> connection;
        MsgLib::Connect("host-a", ours, "127.0.0.1", port, {}, 10000, nullptr, connection);
        Ref<MsgLib::Msg> msg;
        Encode(SlaveHello{8, false, {}, as}, msg);
        try {
            connection->Send(msg.GetPtr());
        } catch (const std::exception&) {
        }
        return std::make_pair(acceptor, connection);
    };
    {
        Member m(hosts, true);
        MsgLib::Start();
        m.cm->Membership().ChangeElectionState(8, ElectionState::Master, nullptr);
        m.Pass();
        KvxTest::LogCapture log;
        auto [acceptor, connection] = hello(m, "host-c");
        EXPECT_TRUE(m.PassUntil(
            [&] { return log.Contains("QEL_SM_SLAVE_MSG from host-c with a certificate"); }))
            << log.Get();
        std::map<std::string, Ref<ClusterSlave>> slaves;
        m.cm->GetSlaves(slaves);
        EXPECT_EQ(0u, slaves.count("host-c"));
        // The same certificate under its own name is admitted.
        auto [acceptor2, connection2] = hello(m, "host-b");
        EXPECT_TRUE(m.PassUntil([&] {
            std::map<std::string, Ref<ClusterSlave>> now;
            m.cm->GetSlaves(now);
            return now.count("host-b") == 1;
        }));
        acceptor->Close();
        acceptor2->Close();
        connection2->Close();
    }
    {
        // A certificate of no host at all: refused at accept, address barred;
        // the line names the certificate's subject, as no host is known.
        Member m(Hosts({other, other, other}), true);
        MsgLib::Start();
        KvxTest::LogCapture log;
        auto [acceptor, connection] = hello(m, "host-b");
        EXPECT_TRUE(m.PassUntil([&] { return log.Contains("Failed to verify host"); }))
            << log.Get();
        EXPECT_TRUE(log.Contains(
            "Failed to verify host /CN=host-b (127.0.0.1) - closing connection"))
            << log.Get();
        uint32_t reason = 9;
        EXPECT_TRUE(m.cm->Membership().IsBadIp("127.0.0.1", 0, reason));
        EXPECT_EQ(0u, reason);
        acceptor->Close();
    }
    {
        // The certificate of a host of the list, from an address of another
        // host: refused at accept as well.
        auto list = std::make_shared<ClusterHostList>(*Hosts({other, ours, other}));
        list->hosts[1].addresses = {"127.0.0.2"};
        Member m(list, true);
        MsgLib::Start();
        KvxTest::LogCapture log;
        auto [acceptor, connection] = hello(m, "host-b");
        EXPECT_TRUE(m.PassUntil([&] { return log.Contains("Failed to verify host"); }))
            << log.Get();
        // The lines name the host whose certificate it is, and say why.
        EXPECT_TRUE(log.Contains("Untrusted thumbprint (" + ours +
                                 ") for host host-b (127.0.0.1)- failing verify"))
            << log.Get();
        EXPECT_TRUE(
            log.Contains("Failed to verify host host-b (127.0.0.1) - closing connection"))
            << log.Get();
        EXPECT_TRUE(log.Contains("Refusing the connection of host host-b from 127.0.0.1: its "
                                 "host-list entry lists 127.0.0.2"))
            << log.Get();
        acceptor->Close();
    }
    {
        // The refused host says why too: its connection left from an
        // address its own entry lacks (the one listed is not this
        // machine's, so the connection cannot be bound to it), and the
        // master closed it before any confirm.
        auto list = std::make_shared<ClusterHostList>(*Hosts({ours, ours, other}));
        list->hosts[0].addresses = {"192.0.2.7"};
        Member m(list, true);
        MsgLib::Start();
        Ref<MsgLib::ListenerTable> masterSide(new MsgLib::ListenerTable);
        masterSide->Register(QEL_SM_SLAVE_MSG, [](MsgConnection* c, MsgLib::Msg*) { c->Close(); });
        uint32_t port = 0;
        Ref<MsgLib::Acceptor> acceptor;
        MsgLib::Bind(
            "127.0.0.1", port,
            [](MsgLib::Acceptor*, MsgConnection*, MsgLib::DeadConnectionCallback& dead) {
                dead = [](MsgConnection*) {};
            },
            acceptor, Brix::ProcessTimers(), *masterSide);
        KvxTest::LogCapture log;
        Ref<Quillet::Object> record;
        ASSERT_TRUE(m.cm->Membership().ConnectToMaster("127.0.0.1", port, 8, "host-b", record));
        EXPECT_TRUE(m.PassUntil([&] {
            return log.Contains("The master refused this host's connection from 127.0.0.1: its "
                                "host-list entry lists 192.0.2.7");
        })) << log.Get();
        acceptor->Close();
    }
    MsgLib::Init(false);
}

}  // namespace

namespace {

// A registered slave fetches the master's key-value store over a real
// connection; an unregistered connection is closed unanswered.
TEST(StoredObjectFetch, AnsweredForRegisteredSlavesOnly) {
    MsgLib::Init(false);
    Bindings::RegisterAllSchemaModules();
    Member m;
    Ref<Brix::KvStore> store(new Brix::KvStore());
    store->version = 7;
    std::string xml;
    Ostik::SerializeToString(xml, store.GetPtr());
    Ref<QELData> data;
    ASSERT_TRUE(ClusterPersistence::CompressData(xml, data));
    ASSERT_TRUE(m.cm->Store().UpdateStoredObject(3, store.GetPtr(), data, true));
    m.cm->Membership().ChangeElectionState(8, ElectionState::Master, nullptr);
    m.Pass();
    uint32_t port = 0;
    Ref<MsgLib::Acceptor> acceptor = Listen(m.cm, port);
    auto loop = std::make_unique<PassLoop>(m);
    const std::string fetch = "python3 " + kPeer + " fetch --port " + std::to_string(port);
    const std::string registered =
        QelTest::Shell(fetch + " --type 3 --version 7 --host-id host-b --election-id 8 2>&1");
    const std::string older = QelTest::Shell(fetch + " --type 3 --version 8 --host-id host-c "
                                             "--election-id 8 2>&1");
    const std::string stranger = QelTest::Shell(fetch + " --type 3 --version 7 2>&1");
    loop.reset();
    acceptor->Close();
    EXPECT_NE(registered.find("REPLY 3 7 7 " + std::to_string(data->Length()) + " " +
                              std::to_string(xml.size())),
              std::string::npos)
        << registered;
    EXPECT_NE(registered.find("TEXT " + xml), std::string::npos) << registered;
    // Asked for a version newer than held: an answer without data.
    EXPECT_NE(older.find("REPLY 3 8 0 0 0"), std::string::npos) << older;
    EXPECT_NE(stranger.find("CLOSED"), std::string::npos) << stranger;
}

}  // namespace
