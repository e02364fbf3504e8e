// The slave and master roles over loopback against the python fake members
// of qelwire.py: a fake master drives a real slave, a fake slave a real
// master.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "brix/qel/cluster/ClusterManagerImpl.h"
#include "brix/qel/cluster/MsgLib.h"
#include "kvx/common/KvxScheduler.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "quillet/crypto/test/OpensslTool.h"
#include "quillet/system/Logger.h"

namespace {

using namespace Brix::Cluster;
using Quillet::Ref;

const std::string kPeer = std::string(QEL_SOURCE_DIR) + "/tests/peers/qelwire.py";
constexpr int64_t S = 1'000'000;

HostListRef Hosts() {
    auto list = std::make_shared<ClusterHostList>();
    list->version = 1;
    for (const char* id : {"host-a", "host-b", "host-c"})
        list->hosts.push_back({id, id, {"127.0.0.1"}, "", false, {}});
    return list;
}

struct Member {
    Member() {
        KvxTest::ConfigPath();
        Quillet::Service::GetDefaultLogger()->SetLevel(Quillet::Service::Level::Trivia);
        ClusterSettings settings;
        settings.useSSL = false;
        settings.ioThreads = settings.ioRetryThreads = 1;
        settings.stateLogIntervalUs = 0;  // the state line every pass
        settings.hostTimeoutUs = settings.liveness.hostTimeoutUs = 2 * S;
        cm = new ClusterManagerImpl(settings, KvxScheduler_Get().NowUs());
        cm->SetHostId("host-a");
        cm->Initialize(Hosts());
        cm->SetClusterStateSink([this](ClusterState state) {
            std::lock_guard<std::mutex> hold(lock);
            clusterStates.push_back(state);
        });
        cm->SetSlaveStateSink([this](const std::string& host, SlaveState state, bool) {
            std::lock_guard<std::mutex> hold(lock);
            if (host == "host-b") slaveStates.push_back(state);
        });
    }
    void Pass() { cm->MainLoopPass(KvxScheduler_Get().NowUs(), false); }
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

TEST(SlaveRole, AFakeMasterDrivesARealSlave) {
    MsgLib::Init(false);
    Member m;
    QelTest::ScratchDir dir;
    const std::string portFile = dir / "port", out = dir / "out";
    // The fake master's clock is 3000 s behind: more than a 32-bit
    // difference in microseconds holds.
    FILE* master = ::popen(("python3 " + kPeer + " fake-master --clock-offset -3000 --port-file " +
                            portFile + " > " + out)
                               .c_str(),
                           "w");
    ASSERT_NE(nullptr, master);
    std::string port;
    for (int i = 0; i < 200 && port.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        port = QelTest::ReadFile(portFile);
    }
    ASSERT_FALSE(port.empty());
    Ref<Quillet::Object> record;
    ASSERT_TRUE(m.cm->ConnectToMaster("127.0.0.1", static_cast<uint32_t>(std::stoi(port)), 77,
                                      "host-b", record));
    KvxTest::LogCapture log;
    m.cm->ChangeElectionState(77, ElectionState::Slave, record);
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
    m.cm->ChangeElectionState(0, ElectionState::Startup, nullptr);
    m.Pass();
}

TEST(MasterRole, AFakeSlaveDrivesARealMaster) {
    MsgLib::Init(false);
    Member m;
    m.cm->ChangeElectionState(8, ElectionState::Master, nullptr);
    m.Pass();
    uint32_t port = 0;
    Ref<MsgLib::Acceptor> acceptor;
    Ref<ClusterManagerImpl> cm = m.cm;
    MsgLib::Bind(
        "127.0.0.1", port,
        [cm](MsgLib::Acceptor* a, MsgConnection* c, MsgLib::DeadConnectionCallback& dead) {
            cm->AcceptComplete(a, c, dead);
        },
        acceptor);
    std::atomic<bool> stop{false};
    std::thread loop([&] {
        while (!stop) {
            m.Pass();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // Three heartbeats answered (and a spoofed master heartbeat sent), then
    // silence until the master gives the slave up and closes.
    const std::string printed = QelTest::Shell("python3 " + kPeer +
                                               " fake-slave --host-id host-b --election-id 8"
                                               " --answers 3 --port " +
                                               std::to_string(port) + " 2>&1");
    stop = true;
    loop.join();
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

}  // namespace
