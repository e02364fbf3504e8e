// The master's side of failover execution over loopback: a recommendation
// becomes one command per host, sent as type 12 to two python slaves, run
// locally for the master's own host and failed back for a slave that is
// gone; the slaves' type 13 updates reach the placement side under the
// host of their connection, and a stranger's update is refused.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "brix/qel/common/AgentContext.h"
#include "brix/qel/execution/ExecutionManager.h"
#include "brix/qel/execution/test/PeerProcess.h"
#include "brix/qel/execution/test/TestActions.h"

namespace {

using namespace Brix::Execution;
using Quillet::Ref;

const std::string kPeer = std::string(QEL_SOURCE_DIR) + "/tests/peers/qelwire.py";

struct Failure {
    int32_t type;
    std::string host;
    std::map<std::string, std::string> vms;
    std::string opId;
};

class RecordingPlacement : public PlacementForExecution {
public:
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> pending;  // "vm@host"
    std::vector<Failure> failures;
    std::string refused;

    bool UpdatePendingExecution(const std::string& vmId, const std::string& hostId) override {
        std::lock_guard<std::mutex> hold(lock);
        pending.push_back(vmId + "@" + hostId);
        return vmId != refused;
    }
    void HandleFailedPlacement(int32_t type, const std::string& hostId,
                               const std::map<std::string, std::string>& failed,
                               const std::string& opId) override {
        std::lock_guard<std::mutex> hold(lock);
        failures.push_back({type, hostId, failed, opId});
        changed.notify_all();
    }
    void HandleStartedVms(const std::string&, const std::set<std::string>&,
                          const std::string&) override {}
    void GetVmRestartSettings(int32_t, const std::string&, bool&, int32_t&) override {}
    bool IsExecutingOn(const std::string&, const std::string&) override { return true; }
    bool WaitForFailures(size_t count) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(10),
                                [&] { return failures.size() >= count; });
    }
};

// Accepts the slaves one at a time, so that each connection is known to be
// the one of the peer just started.
struct Listener {
    std::mutex lock;
    std::condition_variable accepted;
    std::vector<Ref<MsgConnection>> connections;
    uint32_t port = 0;
    Ref<MsgLib::Acceptor> acceptor;

    Listener() {
        MsgLib::Init(false);
        MsgLib::Bind("127.0.0.1", port,
                     [this](MsgLib::Acceptor*, MsgConnection* connection,
                            MsgLib::DeadConnectionCallback& dead) {
                         std::lock_guard<std::mutex> hold(lock);
                         connections.emplace_back(connection);
                         dead = [](MsgConnection*) {};
                         accepted.notify_all();
                     },
                     acceptor, Brix::ProcessTimers());
    }
    ~Listener() { acceptor->Close(); }
    // Waits for a message still being dispatched to the manager and lets no
    // other in: what the manager's calls reach (the test's placement and
    // maps) goes when the test ends.
    void Quiesce() {
        acceptor->Close();
        std::vector<Ref<MsgConnection>> taken;
        {
            std::lock_guard<std::mutex> hold(lock);
            taken = connections;
        }
        for (const Ref<MsgConnection>& connection : taken) connection->CloseAndWait();
    }
    Ref<MsgConnection> WaitFor(size_t count) {
        std::unique_lock<std::mutex> hold(lock);
        if (!accepted.wait_for(hold, std::chrono::seconds(10),
                               [&] { return connections.size() >= count; }))
            return nullptr;
        return connections[count - 1];
    }
};

// Ends the test's dispatches before the locals that they use go: declared
// after them, it runs first, also when an assertion returns early.
struct Quiet {
    Listener& listener;
    std::vector<uint32_t> types;
    ~Quiet() {
        listener.Quiesce();
        for (uint32_t type : types) MsgLib::RegisterMsgTypeListener(type, {});
    }
};

}  // namespace

TEST(ExecutionMaster, ARecommendationGoesToEachHostAndTheSlavesUpdatesComeBack) {
    Listener listener;
    RecordingPlacement placement;
    placement.refused = "/vm/refused";
    std::map<std::string, Ref<MsgConnection>> slaves;
    std::mutex startedLock;
    std::vector<std::string> startedHere;

    ExecutionPeers peers;

    peers.nowUs = [] { return int64_t{0}; };  // pending actions never age here
    peers.myHostId = [] { return std::string("host-1"); };
    peers.slaveConnection = [&](const std::string& host) -> Ref<MsgConnection> {
        auto slave = slaves.find(host);
        return slave == slaves.end() ? nullptr : slave->second;
    };
    peers.slaveHostId = [&](MsgConnection* connection) {
        for (const auto& [host, slave] : slaves)
            if (slave.GetPtr() == connection) return host;
        return std::string();
    };
    peers.schedule = [](std::function<void()>, int64_t) {};
    peers.actions.failover = [](const std::string& vmId, const std::string& opId, bool, double,
                                double) -> Ref<CommandAction> {
        return new ExecutionTest::TestAction(kVmFailover, vmId, opId);
    };
    peers.run = [&](const Ref<CommandAction>& action) {
        std::lock_guard<std::mutex> hold(startedLock);
        startedHere.push_back(action->GetVmId() + " " + action->GetOpId());
    };
    Ref<ExecutionManagerImpl> manager(new ExecutionManagerImpl(std::move(peers), nullptr));
    manager->SetPlacement(&placement);
    manager->SetClusterState(3);
    manager->ApplyClusterConfig(Brix::HovaOptions());  // failovers wait for it
    for (uint32_t type : {12u, 13u})
        MsgLib::RegisterMsgTypeListener(type, [manager](MsgConnection* c, MsgLib::Msg* m) {
            manager->ProcessMsg(c, m);
        });
    Quiet quiet{listener, {12u, 13u}};

    // host-2 fails one of its VMs and claims to be another host in its text.
    FILE* slave2 = ::popen(("timeout 30 python3 " + kPeer + " exec-slave " +
                            std::to_string(listener.port) + " --claim host-evil --fail /vm/b")
                               .c_str(),
                           "r");
    slaves["host-2"] = listener.WaitFor(1);
    FILE* slave3 = ::popen(
        ("timeout 30 python3 " + kPeer + " exec-slave " + std::to_string(listener.port)).c_str(),
        "r");
    slaves["host-3"] = listener.WaitFor(2);
    ASSERT_TRUE(slaves["host-2"] && slaves["host-3"]);

    Brix::Placement::PlacementResult rec;
    rec.hasRecommendation = true;
    rec.hostIndex = {"host-2", "host-3", "host-1", "host-9"};
    const std::vector<std::pair<std::string, int32_t>> entries = {
        {"/vm/a", 0}, {"/vm/c", 1}, {"/vm/b", 0}, {"/vm/refused", 0},
        {"/vm/d", 2}, {"/vm/e", 3}, {"/vm/reserved", 1}};
    for (const auto& [vm, host] : entries) {
        rec.vms.push_back(vm);
        rec.types.push_back(vm == "/vm/reserved" ? "VmReservation" : "VmFailover");
        rec.recommendedHosts.push_back(host);
    }
    EXPECT_TRUE(manager->ExecuteRecommendations(rec));

    const std::string out2 = ExecutionTest::ReadAndClose(slave2);
    const std::string out3 = ExecutionTest::ReadAndClose(slave3);
    EXPECT_NE(out2.find(" 0 /vm/a /vm/b\n"), std::string::npos) << out2;
    EXPECT_EQ(out2.find("refused"), std::string::npos) << out2;
    EXPECT_NE(out3.find(" 0 /vm/c\n"), std::string::npos) << out3;
    EXPECT_EQ(out2.rfind("command host-1:", 0), 0u) << out2;
    {
        // The master's own VM ran here, under the local host's alias.
        std::lock_guard<std::mutex> hold(startedLock);
        ASSERT_EQ(startedHere.size(), 1u);
        EXPECT_EQ(startedHere[0].rfind("/vm/d host-1:", 0), 0u) << startedHere[0];
    }

    // The gone slave's VM, then host-2's failed one under host-2's name.
    ASSERT_TRUE(placement.WaitForFailures(2));
    std::lock_guard<std::mutex> hold(placement.lock);
    EXPECT_NE(std::find(placement.pending.begin(), placement.pending.end(), "/vm/d@__localhost__"),
              placement.pending.end());
    EXPECT_EQ(std::find(placement.pending.begin(), placement.pending.end(), "/vm/reserved@host-3"),
              placement.pending.end());
    ASSERT_EQ(placement.failures.size(), 2u);
    auto of = [&](const std::string& host) {
        return std::find_if(placement.failures.begin(), placement.failures.end(),
                            [&](const Failure& f) { return f.host == host; });
    };
    auto gone = of("host-9");
    ASSERT_NE(gone, placement.failures.end());
    EXPECT_EQ(gone->vms, (std::map<std::string, std::string>{
                             {"/vm/e", "zund.fault.HostConnectFault"}}));
    EXPECT_EQ(gone->opId.rfind("host-1:", 0), 0u);
    auto reported = of("host-2");
    ASSERT_NE(reported, placement.failures.end());
    EXPECT_EQ(reported->type, kVmFailover);
    EXPECT_EQ(reported->vms, (std::map<std::string, std::string>{
                                 {"/vm/b", "zund.fault.InsufficientResourcesFault"}}));
}

TEST(ExecutionMaster, AnUpdateFromAHostThatIsNoSlaveIsRefused) {
    Listener listener;
    RecordingPlacement placement;
    ExecutionPeers peers;
    peers.nowUs = [] { return int64_t{0}; };  // pending actions never age here
    peers.slaveHostId = [](MsgConnection*) { return std::string(); };
    Ref<ExecutionManagerImpl> manager(new ExecutionManagerImpl(std::move(peers), &placement));
    manager->SetClusterState(3);
    MsgLib::RegisterMsgTypeListener(13, [manager](MsgConnection* c, MsgLib::Msg* m) {
        manager->ProcessMsg(c, m);
    });
    Quiet quiet{listener, {13u}};
    FILE* stranger = ::popen(("timeout 30 python3 " + kPeer + " exec-stranger " +
                              std::to_string(listener.port) + " /vm/x")
                                 .c_str(),
                             "r");
    Ref<MsgConnection> connection = listener.WaitFor(1);
    ASSERT_TRUE(connection);
    EXPECT_EQ(ExecutionTest::ReadAndClose(stranger), "closed\n");
    std::lock_guard<std::mutex> hold(placement.lock);
    EXPECT_TRUE(placement.failures.empty());
}
