// The stored cluster objects between real members over loopback: a slave
// fetching a newer host list and configuration from a python master, and a
// master's key-value writes acknowledged (or not) by python slaves.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "bindings/SchemaRegistration.h"
#include "bindings/brix/brix.h"
#include "bindings/zund/zund.cluster.h"
#include "bindings/zund/zund.option.h"
#include "brix/qel/cluster/ClusterLoggers.h"
#include "brix/qel/cluster/ClusterManagerImpl.h"
#include "brix/qel/transport/MsgLib.h"
#include "kvx/common/KvxObjectText.h"
#include "kvx/common/KvxScheduler.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "ostik/typeSystem/Values.h"
#include "quillet/crypto/test/OpensslTool.h"
#include "quillet/system/Logger.h"

namespace {

using namespace Brix::Cluster;
using Quillet::Ref;

const std::string kPeer = std::string(QEL_SOURCE_DIR) + "/tests/peers/qelwire.py";

Ref<Brix::HostList> HostList(int64_t version, const std::vector<std::string>& ids) {
    Ref<Brix::HostList> list(new Brix::HostList());
    list->faultDomainId = "domain-1";
    list->version = version;
    for (const std::string& id : ids) {
        Ref<Brix::HostInfo> info(new Brix::HostInfo());
        info->hostId = id;
        info->hostName = id + ".example";
        info->GetIpAddress()->elements.push_back("127.0.0.1");
        list->GetHost()->elements.push_back(info);
    }
    return list;
}

std::string Text(const Ostik::DataObject* object) {
    std::string xml;
    Ostik::SerializeToString(xml, object);
    return xml;
}

Ref<Brix::KvStore> Store(int64_t version, const std::map<std::string, std::string>& values) {
    Ref<Brix::KvStore> store(new Brix::KvStore());
    store->faultDomainId = "domain-1";
    store->version = version;
    for (const auto& [key, value] : values) {
        Ref<Brix::KeyValue> entry(new Brix::KeyValue());
        entry->key = key;
        entry->value = value;
        store->GetKeyValues()->elements.push_back(entry);
    }
    return store;
}

constexpr int64_t V(uint32_t high, uint32_t low) {
    return static_cast<int64_t>((uint64_t(high) << 32) | low);
}

class ObjectsWire : public ::testing::Test {
  public:
    static void SetUpTestSuite() {
        KvxTest::ConfigPath();
        Bindings::RegisterAllSchemaModules();
        GetClusterLogger()->SetLevel(Quillet::Service::Level::Trivia);
        MsgLib::Init(false);
    }
    void SetUp() override {
        settings.useSSL = false;
        settings.ioThreads = settings.ioRetryThreads = 1;
        settings.stateLogIntervalUs = 0;
        settings.quorumTimeoutUs = 2'000'000;
        settings.configDirectory = dir.Path().string() + "/";
        settings.tcpPort = 0;  // a taken host list makes the manager listen: any free port
        cm = new ClusterManagerImpl(settings, KvxScheduler_Get().NowUs());
        cm->SetHostId("host-a");
        cm->Initialize(MakeClusterHostList(*HostList(1, {"host-a", "host-b", "host-c"})));
        cm->GetIoWorkQueue()->Start(false);
    }
    void TearDown() override {
        loop.reset();
        cm->Stop();
        // A store still under way would write into dir while it is removed,
        // and leave it behind.
        cm->GetIoWorkQueue()->WaitIdle(5000);
        cm->GetIoRetryWorkQueue()->WaitIdle(5000);
    }
    void Pass() { cm->Membership().MainLoopPass(KvxScheduler_Get().NowUs()); }
    bool Until(const std::function<bool()>& condition) {
        for (int i = 0; i < 200; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Main-loop passes every 50 ms while it lives.
    struct Loop {
        explicit Loop(ObjectsWire& t)
            : thread([this, &t] {
                  while (!stop) {
                      t.Pass();
                      std::this_thread::sleep_for(std::chrono::milliseconds(50));
                  }
              }) {}
        ~Loop() {
            stop = true;
            thread.join();
        }
        std::atomic<bool> stop{false};
        std::thread thread;
    };
    uint32_t Reasons() { return cm->GetElection()->GetUninitializedReasons(); }
    // Connects to the python master announcing its port in portFile and
    // takes it as this host's master (host-b, election 77).
    bool BecomeSlaveOf(const std::string& portFile, Ref<Quillet::Object>& record) {
        std::string port;
        if (!Until([&] { return !(port = QelTest::ReadFile(portFile)).empty(); })) return false;
        if (!cm->Membership().ConnectToMaster("127.0.0.1",
                                              static_cast<uint32_t>(std::stoi(port)), 77,
                                              "host-b", record))
            return false;
        cm->Membership().ChangeElectionState(77, ElectionState::Slave, record);
        Pass();
        return true;
    }

    QelTest::ScratchDir dir;
    ClusterSettings settings;
    Ref<ClusterManagerImpl> cm;
    std::unique_ptr<Loop> loop;
};

// A configuration of the given version with one isolation address.
void WriteConfig(const std::string& path, int64_t version, const std::string& address) {
    Ref<Brix::ConfigInfoEx> config(new Brix::ConfigInfoEx());
    config->faultDomainId = "domain-1";
    config->version = version;
    config->vmSwapPlacement = "vmDirectory";
    config->hovaConfig = new Zund::Cluster::HovaConfigInfo();
    config->vantleConfig = new Zund::Cluster::VantleConfigInfo();
    Ref<Zund::Option::OptionValue> option(new Zund::Option::OptionValue());
    option->key = "hova.isolationAddress1";
    option->value = Ostik::Primitive<std::string>::Create(address);
    config->hovaConfig->GetOption()->elements.push_back(option);
    std::ofstream(path) << Text(config.GetPtr());
}

TEST_F(ObjectsWire, ASlaveFetchesANewerHostListAndConfigurationFromItsMaster) {
    const std::string hostsFile = dir / "served-hostlist", configFile = dir / "served-config";
    std::ofstream(hostsFile) << Text(HostList(9, {"host-a", "host-b", "host-c", "host-d"}).GetPtr());
    WriteConfig(configFile, 12, "127.0.0.9");

    const std::string portFile = dir / "port", out = dir / "out";
    FILE* master = ::popen(("python3 " + kPeer + " serve-objects --port-file " + portFile +
                            " --object 0:9:" + hostsFile + " --object 1:12:" + configFile +
                            " > " + out + " 2>&1")
                               .c_str(),
                           "r");
    ASSERT_NE(nullptr, master);
    Ref<Quillet::Object> record;
    ASSERT_TRUE(BecomeSlaveOf(portFile, record));
    // The election saw the master advertise both newer versions. The store
    // takes a configuration's version before it applies its options.
    const int64_t now = KvxScheduler_Get().NowUs();
    cm->Store().VersionChange(0, 9, "host-b", "127.0.0.1", 0, now);
    cm->Store().VersionChange(1, 12, "host-b", "127.0.0.1", 0, now);
    EXPECT_TRUE(Until([&] {
        return cm->GetHostListVersion() == 9 && cm->GetPersistedVersion(1) == 12 &&
               cm->GetHovaOptions().isolationAddresses.count("127.0.0.9") == 1;
    })) << QelTest::ReadFile(out);
    EXPECT_TRUE(cm->GetHostList()->Find("host-d"));
    ASSERT_TRUE(cm->GetIoWorkQueue()->WaitIdle(5000));
    // Both rewritten: the host list behind the local host id.
    const std::string stored = QelTest::ReadFile(dir / "hostlist");
    EXPECT_EQ(stored.rfind("host-a\n", 0), 0u) << stored;
    EXPECT_NE(stored.find("host-d"), std::string::npos);
    EXPECT_FALSE(QelTest::ReadFile(dir / "clusterconfig").empty());
    EXPECT_EQ(Reasons() & kReasonLocalStore, 0u);

    // A proposal from anyone but the master is not answered nor applied.
    uint32_t slavePort = 0;
    Ref<MsgLib::Acceptor> acceptor;
    Ref<ClusterManagerImpl> self = cm;
    MsgLib::Bind(
        "127.0.0.1", slavePort,
        [self](MsgLib::Acceptor*, MsgConnection* c, MsgLib::DeadConnectionCallback& d) {
            self->Membership().AcceptComplete(c, d);
        },
        acceptor, Brix::ProcessTimers());
    std::string proposal = Text(Store(1, {{"s", "1"}}).GetPtr());
    const std::string answer =
        QelTest::Shell("python3 " + kPeer + " kv-stranger --version 1 --port " +
                       std::to_string(slavePort) + " --text '" + proposal + "'");
    acceptor->Close();
    EXPECT_NE(answer.find("NO REPLY"), std::string::npos) << answer;
    std::string value;
    EXPECT_FALSE(cm->LookupKvStore("s", value));
    EXPECT_EQ(cm->GetPersistedVersion(3), 0);

    cm->Membership().ChangeElectionState(0, ElectionState::Startup, nullptr);
    Pass();
    record = nullptr;
    EXPECT_EQ(0, ::pclose(master));
    const std::string printed = QelTest::ReadFile(out);
    EXPECT_NE(printed.find("SERVED 0 9"), std::string::npos) << printed;
    EXPECT_NE(printed.find("SERVED 1 12"), std::string::npos) << printed;
}

// A master whose slaves are python peers answering every proposal with
// the given acks. They stay until Stop() ends their stdin (and they have
// answered the given number of proposals), so that no answer is cut off by
// a peer leaving; Stop() waits for them and returns what they printed.
struct KvSlaves {
    KvSlaves(ObjectsWire& t, const std::vector<std::pair<std::string, int>>& slaves,
             int proposals) {
        t.cm->Membership().ChangeElectionState(8, ElectionState::Master, nullptr);
        t.Pass();
        Ref<ClusterManagerImpl> cm = t.cm;
        MsgLib::Bind(
            "127.0.0.1", port,
            [cm](MsgLib::Acceptor*, MsgConnection* c, MsgLib::DeadConnectionCallback& d) {
                cm->Membership().AcceptComplete(c, d);
            },
            acceptor, Brix::ProcessTimers());
        t.loop = std::make_unique<ObjectsWire::Loop>(t);
        for (const auto& [host, ack] : slaves) {
            outs.push_back(t.dir / ("out-" + host));
            peers.push_back(::popen(("python3 " + kPeer + " kv-slave --port " +
                                     std::to_string(port) + " --host-id " + host +
                                     " --election-id 8 --ack " + std::to_string(ack) +
                                     " --proposals " + std::to_string(proposals) + " > " +
                                     outs.back() + " 2>&1")
                                        .c_str(),
                                    "w"));
        }
        const size_t count = slaves.size();
        admitted = t.Until([&] {
            std::map<std::string, Ref<ClusterSlave>> held;
            cm->GetSlaves(held);
            // The live-slave flag follows the complete state.
            cm->Membership().BuildCompleteClusterState();
            return held.size() == count && cm->HasLiveSlave();
        });
    }
    std::string Stop() {
        std::string printed;
        for (size_t i = 0; i < peers.size(); ++i) {
            if (peers[i]) ::pclose(peers[i]);
            printed += QelTest::ReadFile(outs[i]);
        }
        peers.clear();
        if (acceptor) acceptor->Close();
        return printed;
    }
    ~KvSlaves() { Stop(); }
    Ref<MsgLib::Acceptor> acceptor;
    std::vector<FILE*> peers;
    std::vector<std::string> outs;
    bool admitted = false;
    uint32_t port = 0;
};

// One slave answering 0 and one answering 1: every write is accepted, and
// a successful write leaves the local store accessible.
TEST_F(ObjectsWire, AQuorumNeedsOnePositiveAnswer) {
    KvSlaves slaves(*this, {{"host-b", 0}, {"host-c", 1}}, 3);
    ASSERT_TRUE(slaves.admitted);
    KvxTest::LogCapture log;
    EXPECT_TRUE(cm->SetKvStore(Store(V(5, 7), {{"a", "1"}, {"gone", "x"}}), "", false));
    EXPECT_TRUE(cm->SetKey("b", "2"));
    EXPECT_TRUE(cm->DeleteKey("gone"));
    std::string value;
    EXPECT_TRUE(cm->LookupKvStore("b", value));
    EXPECT_EQ(value, "2");
    EXPECT_FALSE(cm->LookupKvStore("gone", value));
    EXPECT_EQ(cm->GetPersistedVersion(3), V(5, 9));
    EXPECT_FALSE(log.Contains("No quorum")) << log.Get();
    ASSERT_TRUE(cm->GetIoWorkQueue()->WaitIdle(5000));
    EXPECT_EQ(Reasons() & kReasonLocalStore, 0u);
    const std::string printed = slaves.Stop();
    // Both slaves saw the full store, the delta and the deletion.
    for (const std::string& line :
         {"PROPOSAL " + std::to_string(V(5, 7)) + " 0 0 ",
          "PROPOSAL " + std::to_string(V(5, 8)) + " 0 1 ",
          "PROPOSAL " + std::to_string(V(5, 9)) + " 1 1 "}) {
        size_t first = printed.find(line);
        ASSERT_NE(first, std::string::npos) << line << "\n" << printed;
        EXPECT_NE(printed.find(line, first + 1), std::string::npos) << line;
    }
}

TEST_F(ObjectsWire, OnlyNegativeAnswersTimeOutAndKeepTheLocalUpdate) {
    KvSlaves slaves(*this, {{"host-b", 0}}, 1);
    ASSERT_TRUE(slaves.admitted);
    // A connection that never said hello acknowledges the version all the
    // while: only an admitted slave's answer counts.
    FILE* stranger = ::popen(("python3 " + kPeer + " kv-stranger --seconds 3 --version " +
                              std::to_string(V(5, 7)) + " --port " + std::to_string(slaves.port))
                                 .c_str(),
                             "r");
    ASSERT_NE(stranger, nullptr);
    KvxTest::LogCapture log;
    EXPECT_FALSE(cm->SetKvStore(Store(V(5, 7), {{"a", "1"}}), "", false));
    ::pclose(stranger);
    EXPECT_TRUE(log.Contains("Key value store ack from unregistered connection")) << log.Get();
    EXPECT_TRUE(log.Contains("Timed out awaiting quorum"));
    EXPECT_TRUE(log.Contains("No quorum to accept the proposal"));
    std::string value;
    EXPECT_TRUE(cm->LookupKvStore("a", value));
    EXPECT_EQ(cm->GetPersistedVersion(3), V(5, 7));
    slaves.Stop();
}

}  // namespace

namespace {

// A slave at {5, 7} and its master's proposals in turn: one it holds is
// acknowledged without storing, one that directly follows is applied, one
// that does not is left unanswered (the slave fetches the store instead).
TEST_F(ObjectsWire, SlaveOrderTable) {
    // Without slaves the store is only taken locally.
    EXPECT_FALSE(cm->SetKvStore(Store(V(5, 7), {{"a", "1"}}), "", false));
    struct Case {
        int64_t version;
        bool isDelete, isUpdate;
        std::map<std::string, std::string> values;
        const char* answer;  // printed by the master
    } cases[] = {
        {V(5, 7), false, true, {{"a", "9"}}, "ACK %1 1"},
        {V(5, 9), false, true, {{"b", "2"}}, "NO ANSWER %1"},
        {V(6, 9), false, true, {{"b", "2"}}, "NO ANSWER %1"},
        {V(6, 8), false, true, {{"b", "2"}}, "ACK %1 1"},
        {V(6, 9), true, true, {{"a", ""}}, "ACK %1 1"},
        {V(6, 10), false, false, {{"c", "3"}}, "ACK %1 1"},
    };
    std::string args;
    int i = 0;
    for (const Case& c : cases) {
        const std::string file = dir / ("proposal-" + std::to_string(i++));
        std::ofstream(file) << Text(Store(c.version, c.values).GetPtr());
        args += " --propose " + std::to_string(c.version) + ":" + (c.isDelete ? "1" : "0") + ":" +
                (c.isUpdate ? "1" : "0") + ":" + file;
    }
    const std::string portFile = dir / "port", out = dir / "out";
    FILE* master = ::popen(("python3 " + kPeer + " kv-master --port-file " + portFile + args +
                            " > " + out + " 2>&1")
                               .c_str(),
                           "w");
    ASSERT_NE(nullptr, master);
    Ref<Quillet::Object> record;
    ASSERT_TRUE(BecomeSlaveOf(portFile, record));
    std::fputs("go\n", master);
    std::fflush(master);
    EXPECT_EQ(0, ::pclose(master));
    const std::string printed = QelTest::ReadFile(out);
    size_t at = 0;
    for (const Case& c : cases) {
        std::string line = c.answer;
        line.replace(line.find("%1"), 2, std::to_string(c.version));
        const size_t found = printed.find(line + "\n", at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << printed;
        at = found + line.size();
    }
    // The final full store replaced the map.
    EXPECT_EQ(cm->GetPersistedVersion(3), V(6, 10));
    std::string value;
    EXPECT_TRUE(cm->LookupKvStore("c", value));
    EXPECT_FALSE(cm->LookupKvStore("a", value));
    EXPECT_FALSE(cm->LookupKvStore("b", value));
    cm->Membership().ChangeElectionState(0, ElectionState::Startup, nullptr);
    Pass();
}

// A member that is not this host's master is asked on a connection of the
// fetch's own, which is closed once the reply came; a peer that refuses the
// connection frees the fetch, so the next version change asks again, and
// its address stays good: the port came in a datagram anyone could send in
// the peer's name, and a bad address would have the election drop the
// peer's own datagrams.
TEST_F(ObjectsWire, AFetchFromAPeerThatIsNotTheMaster) {
    const std::string configFile = dir / "served-config", portFile = dir / "port",
                      out = dir / "out";
    WriteConfig(configFile, 12, "127.0.0.8");
    FILE* peer = ::popen(("python3 " + kPeer + " serve-objects --peer --port-file " + portFile +
                          " --object 1:12:" + configFile + " > " + out + " 2>&1")
                             .c_str(),
                         "r");
    ASSERT_NE(nullptr, peer);
    std::string port;
    ASSERT_TRUE(Until([&] { return !(port = QelTest::ReadFile(portFile)).empty(); }));
    cm->Store().VersionChange(1, 12, "host-c", "127.0.0.1",
                              static_cast<uint32_t>(std::stoi(port)),
                              KvxScheduler_Get().NowUs());
    EXPECT_TRUE(Until([&] {
        return cm->GetPersistedVersion(1) == 12 &&
               cm->GetHovaOptions().isolationAddresses.count("127.0.0.8") == 1;
    })) << QelTest::ReadFile(out);
    EXPECT_TRUE(Until([&] { return QelTest::ReadFile(out).find("CLOSED") != std::string::npos; }))
        << QelTest::ReadFile(out);
    ::pclose(peer);
    EXPECT_NE(QelTest::ReadFile(out).find("SERVED 1 12"), std::string::npos);

    KvxTest::LogCapture log;
    cm->Store().VersionChange(2, 5, "host-c", "127.0.0.1", 1, KvxScheduler_Get().NowUs());
    EXPECT_TRUE(Until([&] {
        cm->Store().VersionChange(2, 5, "host-c", "127.0.0.1", 1,
                                  KvxScheduler_Get().NowUs());
        return log.Count("Fetching version[2] 5 from host-c") >= 3;
    })) << log.Get();
    EXPECT_EQ(cm->GetPersistedVersion(2), 0);
    EXPECT_TRUE(log.Contains("Fetch of version 5 from 127.0.0.1 failed")) << log.Get();
    uint32_t reason = 9;
    EXPECT_FALSE(cm->Membership().IsBadIp("127.0.0.1", 1, reason)) << reason;
    ASSERT_TRUE(cm->GetIoWorkQueue()->WaitIdle(5000));
}

}  // namespace
