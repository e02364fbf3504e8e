// The execution manager on a fake clock and fake connections: which
// connection a command is taken from, the failover limit of the cluster's
// configuration, and the batched updates to the master.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "brix/qel/cluster/ClusterManager.h"
#include "brix/qel/execution/ExecutionManager.h"
#include "brix/qel/execution/FailoverAction.h"
#include "brix/qel/execution/test/PeerProcess.h"
#include "brix/qel/execution/test/TestActions.h"
#include "brix/qel/placement/PlacementManager.h"
#include "brix/qel/transport/test/FakeConnection.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "quillet/system/Writer.h"

using namespace Brix::Execution;
using Quillet::Ref;

namespace {

using ClusterTest::FakeConnection;

class Outcome : public ExecutionTest::TestAction {
public:
    Outcome(const std::string& vmId, bool ok) : TestAction(kVmFailover, vmId, "op-" + vmId), _ok(ok) {
        if (!ok) SetFault(kFailed);
    }
    bool Succeeded() const override { return _ok; }

private:
    bool _ok;
};

struct Harness {
    Ref<FakeConnection> masterCnx{new FakeConnection};
    Ref<FakeConnection> otherCnx{new FakeConnection};
    std::vector<std::function<void()>> timers;  // the fake clock's due work
    std::vector<std::string> started;
    std::vector<Ref<CommandAction>> running;
    std::string masterId = "host-1";
    bool masterKnown = true;
    // The connection the election has just made to a master, not yet taken
    // up by the cluster's main loop; null: none.
    Ref<FakeConnection> connecting;
    // The failover actions made, and run, when set.
    std::function<Ref<CommandAction>(const std::string& vm, const std::string& opId)> failover;
    // Where unregistrations run, when set; else at once.
    std::function<void(std::function<void()>)> queueUnregister;
    bool left = false;  // this host's list leaves it out
    std::vector<std::string> stopped;
    // The clock, which the pending actions age on; this agent's file of its
    // holds, as read at the start and as written since; what the inventory
    // was told of them last.
    int64_t now = 0;
    std::string holdsFile;
    std::map<std::string, std::string> leftHosts;
    Ref<ExecutionManagerImpl> manager;

    explicit Harness(std::string file = {}, int64_t startUs = 0)
        : now(startUs), holdsFile(std::move(file)) {
        ExecutionPeers peers;
        peers.leftCluster = [this] { return left; };
        peers.stopStarted = [this](const std::string& vm) { stopped.push_back(vm); };
        peers.nowUs = [this] { return now; };
        peers.readHolds = [this] { return holdsFile; };
        peers.writeHolds = [this](const std::string& text) {
            holdsFile = text;
            return true;
        };
        peers.holdsChanged = [this](const std::map<std::string, std::string>& hosts) {
            leftHosts = hosts;
        };
        peers.myHostId = [] { return std::string("host-7"); };
        peers.master = [this] {
            if (!masterKnown) return Ref<Brix::Cluster::ClusterMaster>();
            return Ref<Brix::Cluster::ClusterMaster>(
                new Brix::Cluster::ClusterMaster(masterId, masterCnx.GetPtr()));
        };
        peers.fromMaster = [this](MsgConnection* connection) {
            return (masterKnown && connection == masterCnx.GetPtr()) ||
                   (connecting && connection == connecting.GetPtr());
        };
        peers.schedule = [this](std::function<void()> work, int64_t) {
            timers.push_back(std::move(work));
        };
        peers.actions.failover = [this](const std::string& vmId, const std::string& opId, bool,
                                        double, double) -> Ref<CommandAction> {
            if (failover) return failover(vmId, opId);
            return new ExecutionTest::TestAction(kVmFailover, vmId, opId);
        };
        peers.run = [this](const Ref<CommandAction>& action) {
            started.push_back(action->GetVmId());
            running.push_back(action);
            if (failover) action->Execute();
        };
        peers.queueUnregister = [this](std::function<void()> work) {
            if (queueUnregister) return queueUnregister(std::move(work));
            work();
        };
        manager = new ExecutionManagerImpl(std::move(peers), nullptr);
        manager->SetClusterState(2);
        // Failovers wait for the first configuration.
        manager->ApplyClusterConfig(Brix::HovaOptions());
    }
    void LimitFailovers(int32_t limit) {
        Brix::HovaOptions options;
        options.perHostConcurrentFailoversLimit = limit;
        manager->ApplyClusterConfig(options);
    }
    void RunTimers() {
        std::vector<std::function<void()>> due;
        due.swap(timers);
        for (auto& work : due) work();
    }
    // Runs the timers: the one update they sent on the master's connection,
    // or null.
    Ref<ExecutionCommandUpdate> SentUpdate() {
        RunTimers();
        Ref<ExecutionCommandUpdate> update;
        if (masterCnx->messages.size() != 1 ||
            !ReceiveExecutionUpdateMsg(*masterCnx->messages[0], update))
            return nullptr;
        return update;
    }
    Ref<MsgLib::Msg> Command(const std::vector<std::string>& vms,
                             const std::string& id = MakeCommandId("host-1", 1)) {
        VmFailoverCommand command(id, false);
        for (const auto& vm : vms) command.AddVm(vm, false);
        Ref<MsgLib::Msg> msg;
        EncodeExecutionMsg(command, msg);
        return msg;
    }
};

// A host whose registrations and power-ons wait, by VM, for the test to
// answer them (held); the VMs in registered are registered already, and
// those it registers join them, as those it powers on join the running
// ones. Its calls are logged as "<call> <VM>".
std::shared_ptr<FailoverHost> HeldHost(std::map<std::string, std::function<void()>>& held,
                                       std::vector<std::string>& calls,
                                       std::set<std::string> registered) {
    auto host = std::make_shared<FailoverHost>();
    auto known = std::make_shared<std::set<std::string>>(std::move(registered));
    auto running = std::make_shared<std::set<std::string>>();
    host->lookup = [known, running](const std::string& vm, FailoverHost::VmState& out) {
        out.connected = true;
        out.localPoweredOn = running->count(vm) != 0;
        return known->count(vm) != 0;
    };
    host->registerVm = [&held, &calls, known](const std::string& vm, auto done, auto) {
        calls.push_back("register " + vm);
        held[vm] = [known, vm, done] {
            known->insert(vm);
            done("vm-1");
        };
    };
    host->reload = [](const std::string&) { return std::string(); };
    host->cleanlyPoweredOff = [](const std::string&, bool& clean) {
        clean = false;
        return std::string();
    };
    host->reconfigure = [](const std::string&, double, double, bool, auto done, auto) { done(); };
    host->powerOn = [&held, &calls, running](const std::string& vm, int64_t, auto done, auto) {
        calls.push_back("power on " + vm);
        held[vm] = [running, vm, done] {
            running->insert(vm);
            done();
        };
    };
    host->unregister = [&calls](const std::string& vm) { calls.push_back("unregister " + vm); };
    host->nowUs = [] { return int64_t{0}; };
    host->inventoryEpoch = [] { return uint64_t{0}; };
    host->waitForInventory = [](uint64_t, int64_t) {};
    return host;
}

Ref<MsgLib::Msg> Withdrawal(const std::string& commandId, std::vector<std::string> vms) {
    Ref<MsgLib::Msg> msg;
    EncodeExecutionMsg(ExecutionWithdrawal{commandId, std::move(vms)}, msg);
    return msg;
}

// The harness's failovers run on host and ask the manager whether the master
// withdrew them, as a slave's do.
void SlaveFailoversOn(Harness& h, std::shared_ptr<FailoverHost> host) {
    host->heldByHostNotDead = [&h](const std::string& vm, const std::string& opId) {
        return h.manager->WithdrawnByMaster(vm, opId);
    };
    host->completed = [&h](const Ref<CommandAction>& action) {
        h.manager->OnActionCompleted(action);
    };
    host->queueUnregister = [&h](const Ref<FailoverAction>& action) {
        h.manager->QueueUnregister(action);
    };
    host->unregistering = [&h](const std::string& vm) { return h.manager->Unregistering(vm); };
    h.failover = [host](const std::string& vm, const std::string& opId) {
        return Ref<CommandAction>(new FailoverAction(vm, opId, false, 0, 0, host));
    };
}

}  // namespace

// The master withdraws VMs of a command it sent, as a host it took for dead
// answers again and may run them: none is powered on here that was not
// being powered on. One held in its registration is answered failed at once
// and its registration undone once lumd answers; one still pending fails
// before it registers; one whose power-on is held keeps it. Neither another
// command's withdrawal nor one from a host that is not the master counts.
TEST(ExecutionManager, VmsTheMasterWithdrawsAreNotPoweredOnHere) {
    Harness h;
    Brix::HovaOptions options;
    options.perHostConcurrentFailoversLimit = 2;
    h.manager->ApplyClusterConfig(options);
    std::map<std::string, std::function<void()>> held;
    std::vector<std::string> calls;
    SlaveFailoversOn(h, HeldHost(held, calls, {"/vm/b"}));
    const std::string id = MakeCommandId("host-1", 1);
    h.manager->ProcessMsg(h.masterCnx.GetPtr(), h.Command({"/vm/a", "/vm/b", "/vm/c"}, id).GetPtr());
    ASSERT_EQ(calls, (std::vector<std::string>{"register /vm/a", "power on /vm/b"}));

    h.manager->ProcessMsg(h.otherCnx.GetPtr(), Withdrawal(id, {"/vm/a"}).GetPtr());
    EXPECT_TRUE(h.otherCnx->closed);
    h.manager->ProcessMsg(h.masterCnx.GetPtr(),
                          Withdrawal(MakeCommandId("host-1", 2), {"/vm/a"}).GetPtr());
    EXPECT_TRUE(h.manager->HasRunningAction("/vm/a"));
    EXPECT_TRUE(h.timers.empty());

    h.manager->ProcessMsg(h.masterCnx.GetPtr(),
                          Withdrawal(id, {"/vm/c", "/vm/b", "/vm/a"}).GetPtr());
    EXPECT_FALSE(h.masterCnx->closed);
    EXPECT_FALSE(h.manager->HasRunningAction("/vm/a"));
    EXPECT_EQ(h.started, (std::vector<std::string>{"/vm/a", "/vm/b", "/vm/c"}));
    held["/vm/a"]();  // lumd answers the withdrawn registration
    held["/vm/b"]();
    EXPECT_EQ(calls, (std::vector<std::string>{"register /vm/a", "power on /vm/b",
                                               "unregister /vm/a"}));
    ASSERT_EQ(h.timers.size(), 1u);
    h.RunTimers();
    ASSERT_EQ(h.masterCnx->messages.size(), 1u);
    Ref<ExecutionCommandUpdate> update;
    ASSERT_TRUE(ReceiveExecutionUpdateMsg(*h.masterCnx->messages[0], update));
    EXPECT_EQ(update->completedVms, std::set<std::string>{"/vm/b"});
    EXPECT_EQ(update->failedVms,
              (std::map<std::string, std::string>{{"/vm/a", kHostConnectFault},
                                                  {"/vm/c", kHostConnectFault}}));
    EXPECT_FALSE(h.manager->WithdrawnByMaster("/vm/a", id + "-0"));
}

// A failover that ended here, failed, after it had registered its VM (one
// whose power-on failed, or one withdrawn whose held registration lumd
// answered later) leaves that registration's removal queued or under way
// in lumd. The next failover of the VM here waits for it, then registers
// the VM anew; taking the registration up, its reload met the VM gone, as
// lumd served the unregistration sent before it, and it failed. One that
// registered nothing leaves nothing to wait for.
TEST(ExecutionManager, AFailoverWaitsForTheUnregistrationAnEarlierOneOfItsVmLeftUnderWay) {
    struct Case {
        const char* name;
        const char* earlier;  // how the earlier failover ended
        std::vector<std::string> calls;
        int waits;  // the failover's sleeps while the unregistration ran
    };
    const Case cases[] = {
        {"its power-on failed", "power-on fails",
         {"register /vm/a", "power on /vm/a", "unregister /vm/a", "register /vm/a"}, 1},
        {"it was withdrawn, and lumd answered its registration later", "withdrawn",
         {"register /vm/a", "unregister /vm/a", "register /vm/a"}, 1},
        {"lumd did not answer before its registration", "lumd does not answer",
         {"register /vm/a"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        std::vector<std::function<void()>> unregistrations;  // queued, not yet run
        h.queueUnregister = [&](std::function<void()> work) {
            unregistrations.push_back(std::move(work));
        };
        auto runUnregistrations = [&] {
            std::vector<std::function<void()>> due;
            due.swap(unregistrations);
            for (auto& work : due) work();
        };
        std::map<std::string, std::function<void()>> held;
        std::vector<std::string> calls;
        std::shared_ptr<FailoverHost> host = HeldHost(held, calls, {});
        std::set<std::string> registered;  // lumd's
        bool answering = true;
        int waits = 0;
        host->lumdAnswering = [&] { return answering; };
        host->lookup = [&](const std::string& vm, FailoverHost::VmState& out) {
            out.connected = true;
            return registered.count(vm) != 0;
        };
        host->registerVm = [&](const std::string& vm, auto done, auto) {
            calls.push_back("register " + vm);
            held[vm] = [&registered, vm, done] {
                registered.insert(vm);
                done("vm-1");
            };
        };
        // lumd serves the calls in the order they came: a reload finds the
        // VM gone that an unregistration sent before it removed.
        host->reload = [&](const std::string& vm) {
            calls.push_back("reload " + vm);
            runUnregistrations();
            return registered.count(vm) ? std::string() : std::string(kNotFoundFault);
        };
        host->unregister = [&](const std::string& vm) {
            calls.push_back("unregister " + vm);
            registered.erase(vm);
        };
        host->sleepUs = [&](int64_t) {
            ++waits;
            runUnregistrations();
        };
        const std::string earlier = c.earlier;
        if (earlier == "power-on fails")
            host->powerOn = [&](const std::string& vm, int64_t, auto, auto failed) {
                calls.push_back("power on " + vm);
                failed(kInsufficientResourcesFault);
            };
        if (earlier == "lumd does not answer") answering = false;
        SlaveFailoversOn(h, host);

        h.manager->ProcessMsg(h.masterCnx.GetPtr(),
                              h.Command({"/vm/a"}, MakeCommandId("host-1", 1)).GetPtr());
        if (earlier == "withdrawn") {
            h.manager->LumdNotAnswering();
            held["/vm/a"]();  // lumd answers the withdrawn registration
        } else if (earlier == "power-on fails") {
            held["/vm/a"]();
        }
        ASSERT_FALSE(h.manager->HasRunningAction("/vm/a"));
        answering = true;
        h.manager->ProcessMsg(h.masterCnx.GetPtr(),
                              h.Command({"/vm/a"}, MakeCommandId("host-1", 2)).GetPtr());
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(waits, c.waits);
        EXPECT_FALSE(h.manager->Unregistering("/vm/a"));
        ASSERT_TRUE(h.manager->HasRunningAction("/vm/a"));
        held["/vm/a"]();  // the new registration
        EXPECT_EQ(calls.back(), "power on /vm/a");
    }
}

// A master restarted under its host id knows nothing of its former run's
// command and places the VM on this slave again under a new id; the action
// still running takes that command up and answers for it, so the
// withdrawal of the new command reaches it. A third command's does not.
TEST(ExecutionManager, AWithdrawalReachesTheActionACommandWasFoldedInto) {
    Harness h;
    std::map<std::string, std::function<void()>> held;
    std::vector<std::string> calls;
    SlaveFailoversOn(h, HeldHost(held, calls, {}));
    const std::string former = MakeCommandId("host-1", 1);
    h.manager->ProcessMsg(h.masterCnx.GetPtr(), h.Command({"/vm/a"}, former).GetPtr());
    ASSERT_EQ(calls, (std::vector<std::string>{"register /vm/a"}));

    h.masterCnx = new FakeConnection;  // the restarted master's
    const std::string again = MakeCommandId("host-1", 1);
    ASSERT_NE(again, former);
    h.manager->ProcessMsg(h.masterCnx.GetPtr(), h.Command({"/vm/a"}, again).GetPtr());
    EXPECT_EQ(h.started, std::vector<std::string>{"/vm/a"});
    h.manager->ProcessMsg(h.masterCnx.GetPtr(),
                          Withdrawal(MakeCommandId("host-1", 2), {"/vm/a"}).GetPtr());
    EXPECT_TRUE(h.manager->HasRunningAction("/vm/a"));

    h.manager->ProcessMsg(h.masterCnx.GetPtr(), Withdrawal(again, {"/vm/a"}).GetPtr());
    EXPECT_FALSE(h.masterCnx->closed);
    EXPECT_FALSE(h.manager->HasRunningAction("/vm/a"));
    held["/vm/a"]();  // lumd answers the withdrawn registration
    EXPECT_EQ(calls, (std::vector<std::string>{"register /vm/a", "unregister /vm/a"}));
    ASSERT_EQ(h.timers.size(), 1u);
    h.RunTimers();
    ASSERT_EQ(h.masterCnx->messages.size(), 1u);
    Ref<ExecutionCommandUpdate> update;
    ASSERT_TRUE(ReceiveExecutionUpdateMsg(*h.masterCnx->messages[0], update));
    EXPECT_TRUE(update->completedVms.empty());
    EXPECT_EQ(update->failedVms,
              (std::map<std::string, std::string>{{"/vm/a", kHostConnectFault}}));
}

// A withdrawal stands while its action is unanswered: it goes as that
// action answers or is found gone, never as another action of the VM does.
TEST(ExecutionManager, ASlavesWithdrawalLastsAsLongAsItsAction) {
    SlaveWithdrawals withdrawals;
    withdrawals.Withdrawn("/vm/a", "c1-0");
    withdrawals.Withdrawn("/vm/b", "c1-1");
    EXPECT_TRUE(withdrawals.IsWithdrawn("/vm/a", "c1-0"));
    EXPECT_FALSE(withdrawals.IsWithdrawn("/vm/a", "c2-0"));
    withdrawals.Answered("/vm/a", "c2-0");  // a folded command's action
    EXPECT_TRUE(withdrawals.IsWithdrawn("/vm/a", "c1-0"));
    withdrawals.Answered("/vm/a", "c1-0");
    EXPECT_FALSE(withdrawals.IsWithdrawn("/vm/a", "c1-0"));
    withdrawals.Withdrawn("/vm/a", "c3-0");
    std::vector<std::string> asked;
    withdrawals.ForgetGone([&asked](const std::string& vm, const std::string& opId) {
        asked.push_back(vm + " " + opId);
        return vm == "/vm/a";
    });
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"/vm/a c3-0", "/vm/b c1-1"}));
    EXPECT_TRUE(withdrawals.IsWithdrawn("/vm/a", "c3-0"));
    EXPECT_FALSE(withdrawals.IsWithdrawn("/vm/b", "c1-1"));
    EXPECT_EQ(withdrawals.Size(), 1u);
}

TEST(ExecutionManager, CommandsAreTakenOnlyFromTheCurrentMastersConnection) {
    Harness h;
    Ref<MsgLib::Msg> msg = h.Command({"/vm/a"});
    h.manager->ProcessMsg(h.otherCnx.GetPtr(), msg.GetPtr());
    EXPECT_TRUE(h.otherCnx->closed);
    EXPECT_TRUE(h.started.empty());

    h.manager->ProcessMsg(h.masterCnx.GetPtr(), msg.GetPtr());
    EXPECT_FALSE(h.masterCnx->closed);
    EXPECT_EQ(h.started, std::vector<std::string>{"/vm/a"});

    // In an election nothing is acted on and the connection stays.
    Harness electing;
    electing.manager->SetClusterState(1);
    electing.manager->ProcessMsg(electing.otherCnx.GetPtr(), electing.Command({"/vm/b"}).GetPtr());
    EXPECT_FALSE(electing.otherCnx->closed);
    EXPECT_TRUE(electing.started.empty());
}

// The cluster makes the agent a slave before the state reaches the manager
// over the bus; the new master's first command on the connection (one sent
// again as the slave came back) is taken meanwhile, and the state's late
// arrival keeps what is left of it.
TEST(ExecutionManager, ACommandFromTheNewMasterBeforeTheSlaveStateIsTaken) {
    Harness h;
    Brix::HovaOptions options;
    options.perHostConcurrentFailoversLimit = 1;
    h.manager->ApplyClusterConfig(options);
    h.manager->SetClusterState(1);  // lost the master; the new slave state comes later
    h.manager->ProcessMsg(h.masterCnx.GetPtr(), h.Command({"/vm/a", "/vm/b"}).GetPtr());
    EXPECT_FALSE(h.masterCnx->closed);
    ASSERT_EQ(h.started, std::vector<std::string>{"/vm/a"});
    h.manager->SetClusterState(2);
    const Ref<CommandAction> first = h.running[0];
    h.manager->OnActionCompleted(first);
    EXPECT_EQ(h.started, (std::vector<std::string>{"/vm/a", "/vm/b"}));
}

// The master admits a slave and commands it at once, often before the
// slave's main loop has taken the connection it just made to that master
// as its master's (its state still an election's, or the slave of the
// master it is leaving): the command is taken, not dropped unseen by a
// master that waits for its answer. Another connection's is not.
TEST(ExecutionManager, ACommandOnTheConnectionJustMadeToTheMasterIsTaken) {
    struct Case {
        const char* what;
        uint32_t state;
        bool fromConnecting;
        bool taken;
    };
    const Case cases[] = {
        {"electing, on the connection to the master", 1, true, true},
        {"slave of the master left, on the connection to the next", 2, true, true},
        {"electing, on another connection", 1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.manager->SetClusterState(c.state);
        h.masterKnown = c.state == 2;  // the master left, still the main loop's
        h.connecting = new FakeConnection;
        MsgConnection* on = c.fromConnecting ? h.connecting.GetPtr() : h.otherCnx.GetPtr();
        h.manager->ProcessMsg(on, h.Command({"/vm/a"}).GetPtr());
        EXPECT_EQ(h.started, c.taken ? std::vector<std::string>{"/vm/a"}
                                     : std::vector<std::string>{});
        EXPECT_FALSE(h.connecting->closed);
    }
}

TEST(ExecutionManager, FailoverLimitFollowsTheClusterConfiguration) {
    struct Case {
        int32_t limit;
        size_t started;
    };
    for (const Case& c : {Case{2, 2}, Case{0, 3}, Case{-1, 3}}) {
        Harness h;
        Brix::HovaOptions options;
        options.perHostConcurrentFailoversLimit = c.limit;
        h.manager->ApplyClusterConfig(options);
        h.manager->ProcessMsg(h.masterCnx.GetPtr(), h.Command({"/vm/a", "/vm/b", "/vm/c"}).GetPtr());
        EXPECT_EQ(h.started.size(), c.started) << "limit " << c.limit;
    }
}

// The actions a former master left waiting are not started behind the back of
// the new one, which knows nothing of them and may place their VMs elsewhere;
// the one running already goes on and is reported.
TEST(ExecutionManager, ANewMasterDropsThePendingActionsOfTheOldOne) {
    for (const char* next : {"host-1", "host-9"}) {
        SCOPED_TRACE(next);
        Harness h;
        Brix::HovaOptions options;
        options.perHostConcurrentFailoversLimit = 1;
        h.manager->ApplyClusterConfig(options);
        h.manager->ProcessMsg(h.masterCnx.GetPtr(), h.Command({"/vm/a", "/vm/b"}).GetPtr());
        ASSERT_EQ(h.started, std::vector<std::string>{"/vm/a"});
        h.masterId = next;  // re-elected, or another master
        h.manager->SetClusterState(1);
        h.manager->SetClusterState(2);
        const Ref<CommandAction> first = h.running[0];
        h.manager->OnActionCompleted(first);
        const bool sameMaster = std::string(next) == "host-1";
        EXPECT_EQ(h.started.size(), sameMaster ? 2u : 1u);
        EXPECT_EQ(h.manager->HasRunningAction("/vm/b"), sameMaster);
    }
}

// Whether an action may still power its VM on for the command's master: a
// slave's action only while the connection its command last came on is the
// master's. A master that restarts keeps its host id, but sends again on
// its new connection only what it still awaits.
TEST(ExecutionManager, ACommandIsItsMastersWhileThatOneIsTheMaster) {
    enum After { kNothing, kAnotherMaster, kNewConnection, kSentAgain, kNoMaster };
    const struct {
        const char* what;
        uint32_t state;  // when the command came
        After after;
        bool issuedByMaster;
    } cases[] = {
        {"the master that sent it", 2, kNothing, true},
        {"another host is the master", 2, kAnotherMaster, false},
        {"its master restarted, on a new connection", 2, kNewConnection, false},
        {"sent again on the master's new connection", 2, kSentAgain, true},
        {"no master", 2, kNoMaster, false},
        {"the slave state not yet taken up", 1, kNothing, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.manager->SetClusterState(c.state);
        h.manager->ProcessMsg(h.masterCnx.GetPtr(), h.Command({"/vm/a"}).GetPtr());
        ASSERT_EQ(h.running.size(), 1u);
        const Ref<CommandAction> action = h.running[0];
        switch (c.after) {
            case kNothing: break;
            case kAnotherMaster: h.masterId = "host-9"; break;
            case kNewConnection: h.masterCnx = new FakeConnection; break;
            case kSentAgain:
                h.masterCnx = new FakeConnection;
                h.manager->ProcessMsg(h.masterCnx.GetPtr(), h.Command({"/vm/a"}).GetPtr());
                EXPECT_EQ(h.running.size(), 1u);  // refused as the same action
                break;
            case kNoMaster: h.masterKnown = false; break;
        }
        EXPECT_EQ(h.manager->IssuedByMaster(action->GetOpId(), action->GetMasterSession()),
                  c.issuedByMaster);
    }
    // The master's own actions are its while it is the master.
    const struct {
        const char* opId;
        bool issuedByMaster;
    } own[] = {{"host-7:2:41a7-0", true}, {"host-1:1:1-0", false}};
    for (const auto& c : own) {
        SCOPED_TRACE(c.opId);
        Harness h;
        h.manager->SetClusterState(3);
        EXPECT_EQ(h.manager->IssuedByMaster(c.opId, 0), c.issuedByMaster);
    }
}

// A master that cannot tell whether its slave had a command sends it again
// under its id on the slave's new connection. One whose action ended here
// already is not run a second time (its failure may be on its way as the
// answer, after which the master places the VM elsewhere): that action's
// outcome answers it, on the new connection, whether or not it went out
// before. A command of another id for the VM runs.
TEST(ExecutionManager, ACommandSentAgainAfterItsActionEndedIsAnsweredNotRunAgain) {
    for (const bool sentBefore : {false, true}) {
        SCOPED_TRACE(sentBefore ? "its outcome went out before" : "its outcome not yet sent");
        Harness h;
        const std::string id = MakeCommandId("host-1", 1);
        h.manager->ProcessMsg(h.masterCnx.GetPtr(), h.Command({"/vm/a"}, id).GetPtr());
        ASSERT_EQ(h.started.size(), 1u);
        h.running[0]->SetFault(kFailed);
        h.manager->OnActionCompleted(h.running[0]);
        if (sentBefore) {
            h.RunTimers();
            ASSERT_EQ(h.masterCnx->messages.size(), 1u);
        }
        h.masterCnx = new FakeConnection;
        h.manager->ProcessMsg(h.masterCnx.GetPtr(), h.Command({"/vm/a"}, id).GetPtr());
        EXPECT_EQ(h.started.size(), 1u);
        h.RunTimers();
        ASSERT_EQ(h.masterCnx->messages.size(), 1u);
        Ref<ExecutionCommandUpdate> update;
        ASSERT_TRUE(ReceiveExecutionUpdateMsg(*h.masterCnx->messages[0], update));
        EXPECT_TRUE(update->completedVms.empty());
        EXPECT_EQ(update->failedVms,
                  (std::map<std::string, std::string>{{"/vm/a", kInvalidStateFault}}));

        h.manager->ProcessMsg(h.masterCnx.GetPtr(),
                              h.Command({"/vm/a"}, MakeCommandId("host-1", 2)).GetPtr());
        EXPECT_EQ(h.started.size(), 2u);
    }
}

// The master sends a command again with only the VMs it still awaits, so
// a VM's place in it, and its action's operation id, is not the one of the
// first write. One whose action ended here, its answer still in the batch,
// is not run again: the batched failure reaches the master, which places
// the VM elsewhere while a second run here would power it on.
TEST(ExecutionManager, AVmOfACommandSentAgainInPartIsNotRunAgainOnceItsActionEnded) {
    Harness h;
    h.LimitFailovers(2);
    std::map<std::string, std::function<void()>> held;
    std::vector<std::string> calls;
    std::shared_ptr<FailoverHost> host = HeldHost(held, calls, {"/vm/a"});
    host->issuedByMaster = [&h](const std::string& opId, uint64_t session) {
        return h.manager->IssuedByMaster(opId, session);
    };
    SlaveFailoversOn(h, host);
    const std::string id = MakeCommandId("host-1", 1);
    h.manager->ProcessMsg(h.masterCnx.GetPtr(), h.Command({"/vm/a", "/vm/b"}, id).GetPtr());
    ASSERT_EQ(calls, (std::vector<std::string>{"power on /vm/a", "register /vm/b"}));
    held["/vm/a"]();
    ASSERT_TRUE(h.SentUpdate());  // a's answer reached the master

    // Back on a new connection; b's registration answers, and b is not
    // powered on for the session that ended, but unregistered.
    h.masterCnx = new FakeConnection;
    held["/vm/b"]();
    EXPECT_FALSE(h.manager->HasRunningAction("/vm/b"));
    ASSERT_EQ(h.timers.size(), 1u);
    const std::vector<std::string> ended = {"power on /vm/a", "register /vm/b",
                                            "unregister /vm/b"};
    ASSERT_EQ(calls, ended);

    h.manager->ProcessMsg(h.masterCnx.GetPtr(), h.Command({"/vm/b"}, id).GetPtr());
    EXPECT_EQ(h.started, (std::vector<std::string>{"/vm/a", "/vm/b"}));
    EXPECT_EQ(calls, ended);
    Ref<ExecutionCommandUpdate> update = h.SentUpdate();
    ASSERT_TRUE(update);
    EXPECT_TRUE(update->completedVms.empty());
    EXPECT_EQ(update->failedVms,
              (std::map<std::string, std::string>{{"/vm/b", kHostConnectFault}}));
}

// A restarted master's command for a VM whose action still runs here is
// folded into that action, which answers for it. Sent again once that
// action ended, whole or with only the VM left, the command is answered by
// the action's outcome, and the VM is not run again.
TEST(ExecutionManager, ACommandFoldedIntoAnActionCountsAsAnsweredOnceThatActionEnded) {
    for (const bool inPart : {false, true}) {
        SCOPED_TRACE(inPart ? "sent again with the VM alone" : "sent again whole");
        Harness h;
        h.LimitFailovers(2);
        std::map<std::string, std::function<void()>> held;
        std::vector<std::string> calls;
        SlaveFailoversOn(h, HeldHost(held, calls, {}));
        h.manager->ProcessMsg(h.masterCnx.GetPtr(),
                              h.Command({"/vm/a"}, MakeCommandId("host-1", 1)).GetPtr());
        h.masterCnx = new FakeConnection;  // the restarted master's
        const std::string again = MakeCommandId("host-1", 1);
        h.manager->ProcessMsg(h.masterCnx.GetPtr(), h.Command({"/vm/x", "/vm/a"}, again).GetPtr());
        ASSERT_EQ(h.started, (std::vector<std::string>{"/vm/a", "/vm/x"}));
        held["/vm/a"]();  // registered
        held["/vm/a"]();  // powered on
        ASSERT_FALSE(h.manager->HasRunningAction("/vm/a"));
        const std::vector<std::string> before = calls;

        h.masterCnx = new FakeConnection;
        const std::vector<std::string> vms =
            inPart ? std::vector<std::string>{"/vm/a"} : std::vector<std::string>{"/vm/x", "/vm/a"};
        h.manager->ProcessMsg(h.masterCnx.GetPtr(), h.Command(vms, again).GetPtr());
        EXPECT_EQ(h.started, (std::vector<std::string>{"/vm/a", "/vm/x"}));
        EXPECT_EQ(calls, before);
        Ref<ExecutionCommandUpdate> update = h.SentUpdate();
        ASSERT_TRUE(update);
        EXPECT_EQ(update->completedVms, std::set<std::string>{"/vm/a"});
    }
}

TEST(ExecutionManager, AnUpdateThatFailedToSendGoesOutWithTheNextBatch) {
    Harness h;
    h.masterCnx->failingSends = 1;
    h.manager->OnActionCompleted(new Outcome("/vm/a", false));
    ASSERT_EQ(h.timers.size(), 1u);
    h.RunTimers();
    EXPECT_TRUE(h.masterCnx->sent.empty());

    // A result that came in between travels in the same record.
    h.manager->OnActionCompleted(new Outcome("/vm/b", true));
    ASSERT_EQ(h.timers.size(), 1u);
    h.RunTimers();
    ASSERT_EQ(h.masterCnx->sent.size(), 1u);
    Ref<ExecutionCommandUpdate> update;
    ASSERT_TRUE(ReceiveExecutionUpdateMsg(*h.masterCnx->messages[0], update));
    EXPECT_EQ(update->opId, "op-/vm/a");
    EXPECT_EQ(update->hostId, "host-7");
    EXPECT_EQ(update->completedVms, std::set<std::string>{"/vm/b"});
    EXPECT_EQ(update->failedVms,
              (std::map<std::string, std::string>{{"/vm/a", kInvalidStateFault}}));
    EXPECT_TRUE(h.timers.empty());
}

// An outcome that finishes while the agent elects, or that waits for a timer
// that fires then, reaches the master once the agent is its slave again: the
// master may already have sent the command again and had it refused as a
// duplicate, so nothing else would tell it before the execution time-out.
TEST(ExecutionManager, OutcomesOfAnElectionReachTheMasterOnceASlaveAgain) {
    for (const bool timerFiredInElection : {false, true}) {
        SCOPED_TRACE(timerFiredInElection ? "timer fired in the election" : "finished in the election");
        Harness h;
        if (timerFiredInElection) {
            h.manager->OnActionCompleted(new Outcome("/vm/a", true));
            h.manager->SetClusterState(1);
        } else {
            h.manager->SetClusterState(1);
            h.manager->OnActionCompleted(new Outcome("/vm/a", true));
        }
        h.manager->OnActionCompleted(new Outcome("/vm/b", false));
        h.RunTimers();
        EXPECT_TRUE(h.masterCnx->sent.empty());

        h.manager->SetClusterState(2);
        ASSERT_EQ(h.timers.size(), 1u);
        h.RunTimers();
        ASSERT_EQ(h.masterCnx->messages.size(), 1u);
        Ref<ExecutionCommandUpdate> update;
        ASSERT_TRUE(ReceiveExecutionUpdateMsg(*h.masterCnx->messages[0], update));
        EXPECT_EQ(update->completedVms, std::set<std::string>{"/vm/a"});
        EXPECT_EQ(update->failedVms,
                  (std::map<std::string, std::string>{{"/vm/b", kInvalidStateFault}}));
        EXPECT_TRUE(h.timers.empty());
    }
}

// A batch that finds no master while the agent is still a slave tries again
// at the next interval: no state change need come to send it.
TEST(ExecutionManager, AnUpdateThatFoundNoMasterGoesOutOnceOneIsKnown) {
    Harness h;
    h.masterKnown = false;
    h.manager->OnActionCompleted(new Outcome("/vm/a", true));
    ASSERT_EQ(h.timers.size(), 1u);
    h.RunTimers();
    EXPECT_TRUE(h.masterCnx->sent.empty());
    ASSERT_EQ(h.timers.size(), 1u);

    h.masterKnown = true;
    h.RunTimers();
    ASSERT_EQ(h.masterCnx->messages.size(), 1u);
    Ref<ExecutionCommandUpdate> update;
    ASSERT_TRUE(ReceiveExecutionUpdateMsg(*h.masterCnx->messages[0], update));
    EXPECT_EQ(update->completedVms, std::set<std::string>{"/vm/a"});
    EXPECT_TRUE(h.timers.empty());
}

TEST(ExecutionManager, TheDumpShowsTheUpdatesNotYetSent) {
    Harness h;
    h.manager->OnActionCompleted(new Outcome("/vm/a", true));
    Ref<Quillet::StringWriterImpl> out(new Quillet::StringWriterImpl);
    h.manager->Dump(*out);
    EXPECT_NE(out->GetString().find("\t Pending Updates to Master\n\t\t 0 "), std::string::npos)
        << out->GetString();
}

namespace {

// The master with fake slaves: host-2 and host-3 live with lumd on 8300
// and 8301, host-4 known but down, host-5 known without a port.
struct MasterHarness {
    std::map<std::string, Ref<FakeConnection>> slaves;
    std::vector<std::tuple<int32_t, std::string, std::map<std::string, std::string>>> failed;
    std::vector<std::string> pending;
    std::vector<std::string> started;
    std::vector<std::string> startedThere;  // "vm@host": told placement as started there
    std::map<std::string, std::vector<std::string>> primaries;
    std::set<std::string> unanswering;  // slaves whose connection may be stale
    std::set<std::string> notExecuting;  // "vm@host": placed anew or failed meanwhile
    std::vector<std::pair<int64_t, std::function<void()>>> agentTimers;  // delay, work
    std::vector<std::function<void()>> scheduled;
    std::set<std::string> elsewhere;  // "vm@host": may run on another host than that
    // The failover actions made, and run, when set.
    std::function<Ref<CommandAction>(const std::string& vm, const std::string& opId)> failover;
    int64_t now = 0;
    bool tellsSlaves = false;  // every slave in slaves is live to the holds' messages
    Ref<ExecutionManagerImpl> manager;

    struct Placement : PlacementForExecution {
        MasterHarness* h;
        bool UpdatePendingExecution(const std::string& vm, const std::string& host) override {
            h->pending.push_back(vm + "@" + host);
            h->notExecuting.erase(vm + "@" + host);  // a new attempt there
            return true;
        }
        void HandleFailedPlacement(int32_t type, const std::string& host,
                                   const std::map<std::string, std::string>& vms,
                                   const std::string&) override {
            h->failed.emplace_back(type, host, vms);
        }
        void HandleStartedVms(const std::string& host, const std::set<std::string>& vms,
                              const std::string&) override {
            for (const std::string& vm : vms) h->startedThere.push_back(vm + "@" + host);
        }
        void GetVmRestartSettings(int32_t, const std::string&, bool&, int32_t&) override {}
        bool IsExecutingOn(const std::string& vm, const std::string& host) override {
            return !h->notExecuting.count(vm + "@" + host);
        }
    } placement;

    MasterHarness() {
        placement.h = this;
        for (const char* host : {"host-2", "host-3"}) slaves[host] = new FakeConnection;
        ExecutionPeers peers;
        peers.nowUs = [this] { return now; };
        peers.liveSlaves = [this] {
            std::map<std::string, Ref<MsgConnection>> live;
            if (tellsSlaves) live.insert(slaves.begin(), slaves.end());
            return live;
        };
        peers.myHostId = [] { return std::string("host-1"); };
        peers.slaveConnection = [this](const std::string& host) -> Ref<MsgConnection> {
            auto slave = slaves.find(host);
            return slave == slaves.end() || unanswering.count(host) ? nullptr : slave->second;
        };
        peers.slaveHostId = [this](MsgConnection* connection) {
            for (const auto& [host, slave] : slaves)
                if (slave.GetPtr() == connection) return host;
            return std::string();
        };
        peers.schedule = [this](std::function<void()> work, int64_t) {
            scheduled.push_back(std::move(work));
        };
        peers.mayRunElsewhere = [this](const std::string& vm, const std::string& host) {
            return elsewhere.count(vm + "@" + host) != 0;
        };
        peers.timer = [this](std::function<void()> work, int64_t delayUs) {
            agentTimers.emplace_back(delayUs, std::move(work));
        };
        peers.primaryHosts = [this](const std::string& vm, std::vector<std::string>& hosts) {
            auto primary = primaries.find(vm);
            if (primary == primaries.end()) return false;
            hosts = primary->second;
            return true;
        };
        peers.hostRecord = [](const std::string& host, bool& live, int32_t& port) {
            static const std::map<std::string, std::pair<bool, int32_t>> hosts = {
                {"host-2", {true, 8300}}, {"host-3", {true, 8301}}, {"host-4", {false, 8302}},
                {"host-5", {true, -1}},   {"__localhost__", {true, 8299}}};
            auto found = hosts.find(host);
            if (found == hosts.end()) return false;
            std::tie(live, port) = found->second;
            return true;
        };
        peers.actions.startSecondary = [](const std::string& vm, const std::string& opId,
                                          const std::string&, int32_t) -> Ref<CommandAction> {
            return new ExecutionTest::TestAction(kFtRestartSecondary, vm, opId);
        };
        peers.actions.failover = [this](const std::string& vm, const std::string& opId, bool,
                                        double, double) -> Ref<CommandAction> {
            if (failover) return failover(vm, opId);
            return new ExecutionTest::TestAction(kVmFailover, vm, opId);
        };
        peers.run = [this](const Ref<CommandAction>& action) {
            started.push_back(action->GetVmId());
            if (failover) action->Execute();
        };
        manager = new ExecutionManagerImpl(std::move(peers), &placement);
        manager->SetClusterState(3);
    }
    Brix::Placement::PlacementResult Rec(const std::string& type, const std::string& vm,
                                         const std::string& host) {
        Brix::Placement::PlacementResult rec;
        rec.hasRecommendation = true;
        rec.hostIndex = {host};
        rec.vms = {vm};
        rec.types = {type};
        rec.recommendedHosts = {0};
        return rec;
    }
    void RunScheduled() {
        std::vector<std::function<void()>> due;
        due.swap(scheduled);
        for (auto& work : due) work();
    }
    void RunAgentTimers() {
        std::vector<std::pair<int64_t, std::function<void()>>> due;
        due.swap(agentTimers);
        for (auto& [delay, work] : due) work();
    }
    Ref<ExecutionCommand> SentTo(const std::string& host) {
        Ref<ExecutionCommand> command;
        if (slaves[host]->sent.size() != 1) return nullptr;
        if (!ReceiveExecutionMsg(*slaves[host]->messages[0], true, false, command))
            return nullptr;
        return command;
    }
};

}  // namespace

// A host the master took for dead answers again, or reports a VM running,
// while a slave still fails that VM over: the slave gets the VM withdrawn,
// once, as the host's state changes, and back on a new connection both the
// command and the withdrawal again, so that it answers for the VM; its
// answer counts. A slave that does not answer gets its withdrawal once it
// does.
TEST(ExecutionManager, AMasterWithdrawsFromItsSlaveTheVmsThatMayRunElsewhere) {
    MasterHarness h;
    Brix::Placement::PlacementResult rec = h.Rec("VmFailover", "/vm/a", "host-2");
    rec.hostIndex.push_back("host-3");
    for (const auto& [vm, host] : {std::pair{"/vm/b", 0}, std::pair{"/vm/c", 1}}) {
        rec.vms.push_back(vm);
        rec.types.push_back("VmFailover");
        rec.recommendedHosts.push_back(host);
    }
    ASSERT_TRUE(h.manager->ExecuteRecommendations(rec));
    Ref<ExecutionCommand> sent = h.SentTo("host-2");
    ASSERT_TRUE(sent);
    h.manager->HostStateChanged();
    h.RunScheduled();
    EXPECT_EQ(h.slaves["host-2"]->sent.size(), 1u);

    h.elsewhere = {"/vm/a@host-2", "/vm/c@host-3"};
    h.unanswering = {"host-3"};
    h.manager->HostStateChanged();
    h.manager->HostStateChanged();
    ASSERT_EQ(h.scheduled.size(), 1u);
    h.RunScheduled();
    auto withdrawn = [&h](const std::string& host, size_t index) {
        ExecutionWithdrawal withdrawal;
        FakeConnection& connection = *h.slaves[host];
        if (connection.messages.size() <= index ||
            !ReceiveExecutionWithdrawMsg(*connection.messages[index], true, withdrawal))
            return std::string("none");
        std::string text = withdrawal.commandId;
        for (const std::string& vm : withdrawal.vmIds) text += " " + vm;
        return text;
    };
    EXPECT_EQ(withdrawn("host-2", 1), sent->GetCommandId() + " /vm/a");
    EXPECT_EQ(h.slaves["host-3"]->sent.size(), 1u);
    h.manager->HostStateChanged();
    h.RunScheduled();
    EXPECT_EQ(h.slaves["host-2"]->sent.size(), 2u);
    h.unanswering.clear();
    h.manager->HostStateChanged();
    h.RunScheduled();
    EXPECT_NE(withdrawn("host-3", 1), "none");
    EXPECT_EQ(h.slaves["host-2"]->sent.size(), 2u);

    // Back on a new connection, the slave may have had neither message.
    h.slaves["host-2"] = new FakeConnection;
    h.manager->SlaveLive("host-2");
    ASSERT_EQ(h.slaves["host-2"]->sent.size(), 2u);
    Ref<ExecutionCommand> again;
    ASSERT_TRUE(ReceiveExecutionMsg(*h.slaves["host-2"]->messages[0], true, false, again));
    EXPECT_EQ(again->GetVmIds(), (std::vector<std::string>{"/vm/a", "/vm/b"}));
    EXPECT_EQ(withdrawn("host-2", 1), sent->GetCommandId() + " /vm/a");
    h.manager->HostStateChanged();
    h.RunScheduled();
    EXPECT_EQ(h.slaves["host-2"]->sent.size(), 2u);
    ExecutionCommandUpdate update;
    update.hostId = "host-2";
    update.failedVms = {{"/vm/a", kHostConnectFault}};
    Ref<MsgLib::Msg> msg;
    EncodeExecutionMsg(update, msg);
    h.manager->ProcessMsg(h.slaves["host-2"].GetPtr(), msg.GetPtr());
    ASSERT_EQ(h.failed.size(), 1u);
    EXPECT_EQ(std::get<2>(h.failed[0]),
              (std::map<std::string, std::string>{{"/vm/a", kHostConnectFault}}));

    // An FT secondary's start, sent to its primary's host, powers on no VM
    // of that id: it is not withdrawn.
    h.primaries["/vm/p"] = {"host-3"};
    ASSERT_TRUE(h.manager->ExecuteRecommendations(h.Rec("FtRestartSecondary", "/vm/p", "host-2")));
    const size_t toHost3 = h.slaves["host-3"]->sent.size();
    h.elsewhere.insert("/vm/p@host-3");
    h.manager->HostStateChanged();
    h.RunScheduled();
    EXPECT_EQ(h.slaves["host-3"]->sent.size(), toHost3);
}

// The agent's lumd found not answering: of the failovers it runs, the one
// whose registration is held there goes back to the placement side at once,
// the one whose power-on is held runs on.
TEST(ExecutionManager, AFailoverHeldInALumdFoundNotAnsweringIsFailedAtOnce) {
    MasterHarness h;
    std::map<std::string, std::function<void()>> held;  // by VM
    std::vector<std::string> calls;
    std::shared_ptr<FailoverHost> host = HeldHost(held, calls, {"/vm/b"});
    host->completed = [&h](const Ref<CommandAction>& action) {
        h.manager->OnActionCompleted(action);
    };
    h.failover = [host](const std::string& vm, const std::string& opId) {
        return Ref<CommandAction>(new FailoverAction(vm, opId, false, 0, 0, host));
    };
    h.manager->ApplyClusterConfig(Brix::HovaOptions());  // failovers wait for it
    Brix::Placement::PlacementResult rec = h.Rec("VmFailover", "/vm/a", "__localhost__");
    rec.vms.push_back("/vm/b");
    rec.types.push_back("VmFailover");
    rec.recommendedHosts.push_back(0);
    ASSERT_TRUE(h.manager->ExecuteRecommendations(rec));
    ASSERT_EQ(held.size(), 2u);
    h.manager->LumdNotAnswering();
    ASSERT_EQ(h.failed.size(), 1u);
    EXPECT_EQ(std::get<2>(h.failed[0]),
              (std::map<std::string, std::string>{{"/vm/a", kHostCommunicationFault}}));
    EXPECT_FALSE(h.manager->HasRunningAction("/vm/a"));
    EXPECT_TRUE(h.manager->HasRunningAction("/vm/b"));
    held["/vm/b"]();
    EXPECT_FALSE(h.manager->HasRunningAction("/vm/b"));
    EXPECT_EQ(h.failed.size(), 1u);
}

TEST(ExecutionManager, ACommandThatCannotBeSentFailsItsVmsOnce) {
    MasterHarness h;
    h.slaves["host-2"]->failingSends = 1;
    Brix::Placement::PlacementResult rec = h.Rec("VmFailover", "/vm/a", "host-2");
    rec.vms.push_back("/vm/b");
    rec.types.push_back("VmFailover");
    rec.recommendedHosts.push_back(0);
    EXPECT_TRUE(h.manager->ExecuteRecommendations(rec));
    ASSERT_EQ(h.failed.size(), 1u);
    EXPECT_EQ(std::get<1>(h.failed[0]), "host-2");
    EXPECT_EQ(std::get<2>(h.failed[0]),
              (std::map<std::string, std::string>{{"/vm/a", "zund.fault.HostConnectFault"},
                                                  {"/vm/b", "zund.fault.HostConnectFault"}}));
}

// A command written to a slave that stopped answering may be dropped by its
// stale connection with no error to see; it is not sent, and its VMs go back
// to the placement side at once, while the answering slave gets its own.
TEST(ExecutionManager, ACommandForASlaveThatDoesNotAnswerIsFailedUnsent) {
    MasterHarness h;
    h.unanswering = {"host-2"};
    Brix::Placement::PlacementResult rec = h.Rec("VmFailover", "/vm/a", "host-2");
    rec.hostIndex.push_back("host-3");
    rec.vms.push_back("/vm/b");
    rec.types.push_back("VmFailover");
    rec.recommendedHosts.push_back(1);
    EXPECT_TRUE(h.manager->ExecuteRecommendations(rec));
    EXPECT_TRUE(h.slaves["host-2"]->sent.empty());
    ASSERT_EQ(h.failed.size(), 1u);
    EXPECT_EQ(std::get<1>(h.failed[0]), "host-2");
    EXPECT_EQ(std::get<2>(h.failed[0]),
              (std::map<std::string, std::string>{{"/vm/a", "zund.fault.HostConnectFault"}}));
    Ref<ExecutionCommand> other = h.SentTo("host-3");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->GetVmIds(), std::vector<std::string>{"/vm/b"});
}

// The transport drops a command it could not write whole and ends that
// connection, so the slave never had it: a slave already back on a new
// connection gets it again under the same id, and a command dropped with no
// other connection to go to fails its VMs, once, for another placement.
TEST(ExecutionManager, ACommandTheTransportDroppedIsSentAgainOrFailed) {
    MasterHarness h;
    ASSERT_TRUE(h.manager->ExecuteRecommendations(h.Rec("VmFailover", "/vm/a", "host-2")));
    Ref<ExecutionCommand> first = h.SentTo("host-2");
    ASSERT_TRUE(first);
    Ref<FakeConnection> stale = h.slaves["host-2"];
    h.slaves["host-2"] = new FakeConnection;  // the slave registered again
    stale->messages[0]->Dropped();
    Ref<ExecutionCommand> again = h.SentTo("host-2");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->GetCommandId(), first->GetCommandId());
    EXPECT_EQ(again->GetVmIds(), std::vector<std::string>{"/vm/a"});
    EXPECT_TRUE(h.failed.empty());
    stale->messages[0]->Dropped();  // reported once only
    EXPECT_EQ(h.slaves["host-2"]->sent.size(), 1u);

    // Dropped on the connection the slave still has, or with the slave gone:
    // its VMs go back to the placement side.
    h.slaves["host-2"]->messages[0]->Dropped();
    ASSERT_EQ(h.failed.size(), 1u);
    EXPECT_EQ(std::get<1>(h.failed[0]), "host-2");
    EXPECT_EQ(std::get<2>(h.failed[0]),
              (std::map<std::string, std::string>{{"/vm/a", "zund.fault.HostConnectFault"}}));
    ASSERT_TRUE(h.manager->ExecuteRecommendations(h.Rec("VmFailover", "/vm/b", "host-3")));
    h.unanswering = {"host-3"};
    h.slaves["host-3"]->messages[0]->Dropped();
    ASSERT_EQ(h.failed.size(), 2u);
    EXPECT_EQ(std::get<2>(h.failed[1]),
              (std::map<std::string, std::string>{{"/vm/b", "zund.fault.HostConnectFault"}}));
    EXPECT_EQ(h.slaves["host-2"]->sent.size(), 1u);
    EXPECT_EQ(h.slaves["host-3"]->sent.size(), 1u);

    // Nor is a VM sent again that the placement side has moved on from.
    ASSERT_TRUE(h.manager->ExecuteRecommendations(h.Rec("VmFailover", "/vm/f", "host-2")));
    stale = h.slaves["host-2"];
    h.slaves["host-2"] = new FakeConnection;
    h.notExecuting = {"/vm/f@host-2"};
    stale->messages[1]->Dropped();
    EXPECT_TRUE(h.slaves["host-2"]->sent.empty());
    EXPECT_EQ(h.failed.size(), 2u);
}

// A command written whole to a connection the slave then left may never have
// been read. When the slave is live again on another connection it gets the
// VMs still awaited from it, under the same id: not those it answered, nor
// those the placement side moved on from meanwhile.
TEST(ExecutionManager, UnansweredVmsGoAgainToASlaveBackOnANewConnection) {
    MasterHarness h;
    Brix::Placement::PlacementResult rec = h.Rec("VmFailover", "/vm/a", "host-2");
    for (const char* vm : {"/vm/b", "/vm/c", "/vm/d"}) {
        rec.vms.push_back(vm);
        rec.types.push_back("VmFailover");
        rec.recommendedHosts.push_back(0);
    }
    ASSERT_TRUE(h.manager->ExecuteRecommendations(rec));
    Ref<ExecutionCommand> first = h.SentTo("host-2");
    ASSERT_TRUE(first);
    auto answer = [&h](const std::set<std::string>& completed,
                       const std::map<std::string, std::string>& failed) {
        ExecutionCommandUpdate update;
        update.placementType = kVmFailover;
        update.hostId = "host-2";
        update.opId = "op";
        update.completedVms = completed;
        update.failedVms = failed;
        Ref<MsgLib::Msg> msg;
        EncodeExecutionMsg(update, msg);
        h.manager->ProcessMsg(h.slaves["host-2"].GetPtr(), msg.GetPtr());
    };
    answer({"/vm/a"}, {{"/vm/b", kInvalidStateFault}});
    h.notExecuting = {"/vm/c@host-2"};

    // Live again on the same connection: nothing is lost there.
    h.manager->SlaveLive("host-2");
    EXPECT_EQ(h.slaves["host-2"]->sent.size(), 1u);

    h.slaves["host-2"] = new FakeConnection;
    h.manager->SlaveLive("host-2");
    Ref<ExecutionCommand> again = h.SentTo("host-2");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->GetCommandId(), first->GetCommandId());
    EXPECT_EQ(again->GetVmIds(), std::vector<std::string>{"/vm/d"});
    h.manager->SlaveLive("host-2");  // now on the connection it went on
    EXPECT_EQ(h.slaves["host-2"]->sent.size(), 1u);

    // Answered in full, nothing is left to send; nor after losing the role.
    answer({"/vm/d"}, {});
    h.slaves["host-2"] = new FakeConnection;
    h.manager->SlaveLive("host-2");
    EXPECT_TRUE(h.slaves["host-2"]->sent.empty());
    ASSERT_TRUE(h.manager->ExecuteRecommendations(h.Rec("VmFailover", "/vm/e", "host-2")));
    h.manager->SetClusterState(1);
    h.manager->SetClusterState(3);
    h.slaves["host-2"] = new FakeConnection;
    h.manager->SlaveLive("host-2");
    EXPECT_TRUE(h.slaves["host-2"]->sent.empty());
    // The failure answered above is the placement side's only report.
    ASSERT_EQ(h.failed.size(), 1u);
    EXPECT_EQ(std::get<2>(h.failed[0]),
              (std::map<std::string, std::string>{{"/vm/b", kInvalidStateFault}}));
}

// A slave's update counts only for the VMs the master is placing on that
// slave, and its lines are bounded: a flood of failures of other VMs
// reaches neither the placement side nor the log line by line, failures
// of its own VMs past the first ten share one line, and the lines name the
// host of the connection, not the one the text names.
TEST(ExecutionManager, AnUpdateCountsAndIsLoggedOnlyForTheVmsPlacedOnItsSlave) {
    MasterHarness h;
    Brix::Placement::PlacementResult rec = h.Rec("VmFailover", "/vm/0", "host-2");
    std::map<std::string, std::string> own;
    for (int i = 0; i < 12; ++i) {
        const std::string vm = "/vm/" + std::to_string(i);
        own[vm] = kInvalidStateFault;
        if (i == 0) continue;
        rec.vms.push_back(vm);
        rec.types.push_back("VmFailover");
        rec.recommendedHosts.push_back(0);
    }
    ASSERT_TRUE(h.manager->ExecuteRecommendations(rec));
    ExecutionCommandUpdate update;
    update.placementType = kVmFailover;
    update.hostId = "host-9";
    update.opId = "op";
    update.failedVms = own;
    constexpr size_t kFlood = 30000;
    for (size_t i = 0; i < kFlood; ++i) {
        const std::string vm = "/vm/other-" + std::to_string(i);
        update.failedVms[vm] = kInvalidStateFault;
        h.notExecuting.insert(vm + "@host-2");
    }
    Ref<MsgLib::Msg> msg;
    EncodeExecutionMsg(update, msg);
    KvxTest::LogCapture log;
    h.manager->ProcessMsg(h.slaves["host-2"].GetPtr(), msg.GetPtr());
    ASSERT_EQ(h.failed.size(), 1u);
    EXPECT_EQ(std::get<1>(h.failed[0]), "host-2");
    EXPECT_EQ(std::get<2>(h.failed[0]), own);
    EXPECT_EQ(10u, log.Count("failed to failover on host-2. FaultType: " +
                             std::string(kInvalidStateFault)))
        << log.Get();
    EXPECT_TRUE(log.Contains("2 more VMs failed to failover on host-2")) << log.Get();
    EXPECT_TRUE(log.Contains("Ignoring the failures of 30000 VMs in the update from host-2"))
        << log.Get();
    EXPECT_FALSE(log.Contains("host-9")) << log.Get();
    EXPECT_LT(log.Count("\n"), 20u) << log.Get();
    EXPECT_FALSE(h.slaves["host-2"]->closed);
}

// The failover VMs a slave's update says it started go to the placement
// side as started on that slave, where a start whose power-on no one saw
// ends the VM's attempt; an FT secondary's start is none of them.
TEST(ExecutionManager, TheStartsASlavesUpdateTellsOfGoToPlacementAsThatSlaves) {
    MasterHarness h;
    ASSERT_TRUE(h.manager->ExecuteRecommendations(h.Rec("VmFailover", "/vm/a", "host-2")));
    for (const int32_t type : {kVmFailover, kFtRestartSecondary}) {
        ExecutionCommandUpdate update;
        update.placementType = type;
        update.hostId = "host-9";
        update.opId = "op";
        update.completedVms = {"/vm/a"};
        Ref<MsgLib::Msg> msg;
        EncodeExecutionMsg(update, msg);
        h.manager->ProcessMsg(h.slaves["host-2"].GetPtr(), msg.GetPtr());
    }
    EXPECT_EQ(h.startedThere, std::vector<std::string>{"/vm/a@host-2"});
    EXPECT_TRUE(h.failed.empty());
}

namespace {

// A connection that, once freed, the next one is made at the same address,
// as the allocator is free to do.
struct ReusedConnection : FakeConnection {
    static void* operator new(size_t size);
    static void operator delete(void* p);
};
alignas(ReusedConnection) unsigned char reusedSlot[sizeof(ReusedConnection)];
bool reusedSlotTaken = false;
void* ReusedConnection::operator new(size_t size) {
    if (reusedSlotTaken || size > sizeof reusedSlot) return ::operator new(size);
    reusedSlotTaken = true;
    return reusedSlot;
}
void ReusedConnection::operator delete(void* p) {
    if (p == reusedSlot)
        reusedSlotTaken = false;
    else
        ::operator delete(p);
}

}  // namespace

// The slave's next connection may be made where its ended one was: the
// command is still sent again on it, and the ended one is let go then.
TEST(ExecutionManager, ANewConnectionAtTheOldOnesAddressStillGetsTheUnansweredVms) {
    MasterHarness h;
    h.slaves["host-2"] = new ReusedConnection;
    const MsgConnection* ended = h.slaves["host-2"].GetPtr();
    ASSERT_EQ(static_cast<const void*>(ended), static_cast<const void*>(reusedSlot));
    ASSERT_TRUE(h.manager->ExecuteRecommendations(h.Rec("VmFailover", "/vm/a", "host-2")));
    Ref<ExecutionCommand> first = h.SentTo("host-2");
    ASSERT_TRUE(first);
    h.slaves["host-2"] = nullptr;  // the connection ended and went
    h.slaves["host-2"] = new ReusedConnection;
    h.manager->SlaveLive("host-2");
    Ref<ExecutionCommand> again = h.SentTo("host-2");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->GetCommandId(), first->GetCommandId());
    EXPECT_EQ(again->GetVmIds(), std::vector<std::string>{"/vm/a"});
    EXPECT_FALSE(reusedSlotTaken);
}

// What was sent stays remembered only while the placement side awaits it: a
// dead host never answers, and its VMs time out or go elsewhere. Nor does an
// attempt given up go again beside the VM's next one on the same host.
TEST(ExecutionManager, SentCommandsAreForgottenOnceNoLongerAwaited) {
    MasterHarness h;
    // Timed out on host-2, then placed there again.
    ASSERT_TRUE(h.manager->ExecuteRecommendations(h.Rec("VmFailover", "/vm/a", "host-2")));
    Ref<ExecutionCommand> givenUp = h.SentTo("host-2");
    ASSERT_TRUE(givenUp);
    h.notExecuting = {"/vm/a@host-2"};
    ASSERT_TRUE(h.manager->ExecuteRecommendations(h.Rec("VmFailover", "/vm/a", "host-2")));
    ASSERT_EQ(h.slaves["host-2"]->messages.size(), 2u);
    Ref<ExecutionCommand> next;
    ASSERT_TRUE(ReceiveExecutionMsg(*h.slaves["host-2"]->messages[1], true, false, next));
    Ref<FakeConnection> ended = h.slaves["host-2"];
    h.slaves["host-2"] = new FakeConnection;
    h.manager->SlaveLive("host-2");
    Ref<ExecutionCommand> again = h.SentTo("host-2");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->GetCommandId(), next->GetCommandId());
    EXPECT_NE(again->GetCommandId(), givenUp->GetCommandId());
    EXPECT_EQ(ended->GetRefCount(), 1);  // ours only

    // host-3 dies unanswering; its VM times out and is placed on host-2.
    ASSERT_TRUE(h.manager->ExecuteRecommendations(h.Rec("VmFailover", "/vm/b", "host-3")));
    Ref<FakeConnection> dead = h.slaves["host-3"];
    h.slaves.erase("host-3");
    EXPECT_GT(dead->GetRefCount(), 1);
    h.notExecuting = {"/vm/b@host-3"};
    ASSERT_TRUE(h.manager->ExecuteRecommendations(h.Rec("VmFailover", "/vm/b", "host-2")));
    EXPECT_EQ(dead->GetRefCount(), 1);

    // host-3 back, sent to, then removed from the cluster: told so on the
    // connection its commands went on, it may carry them out still, and
    // they are held for it. Live again, it gets what is still awaited
    // there, and nothing of its earlier connection is kept.
    h.slaves["host-3"] = dead = new FakeConnection;
    ASSERT_TRUE(h.manager->ExecuteRecommendations(h.Rec("VmFailover", "/vm/c", "host-3")));
    ASSERT_TRUE(h.manager->ExecuteRecommendations(h.Rec("VmFailover", "/vm/d", "host-3")));
    h.manager->HostRemoved("host-3");
    EXPECT_GT(dead->GetRefCount(), 2);
    h.notExecuting = {"/vm/d@host-3"};
    h.slaves["host-3"] = new FakeConnection;
    h.manager->SlaveLive("host-3");
    Ref<ExecutionCommand> held = h.SentTo("host-3");
    ASSERT_TRUE(held);
    EXPECT_EQ(held->GetVmIds(), std::vector<std::string>{"/vm/c"});
    EXPECT_EQ(dead->GetRefCount(), 1);  // ours only
    EXPECT_TRUE(h.failed.empty());
}

// A host that leaves the cluster is told so on its connection, and stands
// by the commands written there until it reads that; a power-on it sent
// meanwhile may land after. So the master's placement keeps those VMs there
// (asked as the removal comes, before or after this manager took it), until
// the host is live again, when it answers for them itself. What went on a
// connection that had ended, or another host's, it cannot start.
TEST(ExecutionManager, AHostThatLeavesTheClusterHoldsWhatWentOnTheConnectionItIsToldOn) {
    MasterHarness h;
    ASSERT_TRUE(h.manager->ExecuteRecommendations(h.Rec("VmFailover", "/vm/a", "host-2")));
    ASSERT_TRUE(h.manager->ExecuteRecommendations(h.Rec("VmFailover", "/vm/b", "host-3")));
    h.slaves["host-3"]->closed = true;
    const std::set<std::string> a{"/vm/a"};
    EXPECT_EQ(h.manager->HeldByRemovedHost("host-2"), a);
    EXPECT_TRUE(h.manager->HeldByRemovedHost("host-3").empty());
    h.manager->HostRemoved("host-2");
    h.manager->HostRemoved("host-3");
    EXPECT_EQ(h.manager->HeldByRemovedHost("host-2"), a);
    EXPECT_TRUE(h.manager->HeldByRemovedHost("host-3").empty());
    h.slaves["host-2"] = new FakeConnection;
    h.manager->SlaveLive("host-2");
    Ref<ExecutionCommand> again = h.SentTo("host-2");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->GetVmIds(), std::vector<std::string>{"/vm/a"});
    EXPECT_TRUE(h.manager->RemovedHolds().empty());
    EXPECT_TRUE(h.failed.empty());
}

// A slave whose host leaves its cluster stops again the VMs its failovers
// started whose success it has not told a master yet, and tells them failed:
// the master, which no longer hears it, starts them elsewhere. An election
// alone stops nothing: the next master learns that they run here.
TEST(ExecutionManager, AHostThatLeavesItsClusterStopsTheStartsNoMasterHeardOf) {
    for (const bool leaves : {false, true}) {
        SCOPED_TRACE(leaves ? "leaves its cluster" : "elects");
        Harness h;
        std::map<std::string, std::function<void()>> held;
        std::vector<std::string> calls;
        SlaveFailoversOn(h, HeldHost(held, calls, {"/vm/b"}));
        h.manager->ProcessMsg(h.masterCnx.GetPtr(), h.Command({"/vm/b"}).GetPtr());
        ASSERT_EQ(calls, std::vector<std::string>{"power on /vm/b"});
        held["/vm/b"]();
        h.left = leaves;
        h.manager->SetClusterState(0);
        EXPECT_EQ(h.stopped, leaves ? std::vector<std::string>{"/vm/b"}
                                    : std::vector<std::string>{});
        h.left = false;
        h.manager->SetClusterState(2);
        Ref<ExecutionCommandUpdate> update = h.SentUpdate();
        ASSERT_TRUE(update);
        EXPECT_EQ(update->completedVms,
                  leaves ? std::set<std::string>{} : std::set<std::string>{"/vm/b"});
        using Faults = std::map<std::string, std::string>;
        const Faults told = leaves ? Faults{{"/vm/b", kHostConnectFault}} : Faults();
        EXPECT_EQ(update->failedVms, told);
    }
}

// A slave that reads that its host left the cluster, while its master's
// connection is still its own, tells the master at once of the failovers
// that power nothing on: one withdrawn from its held registration, and a
// failure waiting for the batch. One whose power-on is out may still bring
// its VM on, and a start not yet told is stopped as the host leaves the
// election: the master waits for both.
TEST(ExecutionManager, AHostThatLeavesItsClusterTellsItsMasterWhatPowersNothingOnHere) {
    Harness h;
    h.LimitFailovers(4);
    std::map<std::string, std::function<void()>> held;
    std::vector<std::string> calls;
    std::shared_ptr<FailoverHost> host = HeldHost(held, calls, {"/vm/b", "/vm/c", "/vm/d"});
    host->powerOn = [&held, &calls, inner = host->powerOn](const std::string& vm, int64_t track,
                                                           auto done, auto failed) {
        if (vm == "/vm/d") return failed(kInvalidStateFault);
        inner(vm, track, done, failed);
    };
    SlaveFailoversOn(h, host);
    h.manager->ProcessMsg(h.masterCnx.GetPtr(),
                          h.Command({"/vm/a", "/vm/b", "/vm/c", "/vm/d"}).GetPtr());
    ASSERT_EQ(calls, (std::vector<std::string>{"register /vm/a", "power on /vm/b",
                                               "power on /vm/c"}));
    held["/vm/b"]();
    h.manager->LeavingCluster(h.masterCnx.GetPtr());
    ASSERT_EQ(h.masterCnx->messages.size(), 1u);
    Ref<ExecutionCommandUpdate> update;
    ASSERT_TRUE(ReceiveExecutionUpdateMsg(*h.masterCnx->messages[0], update));
    EXPECT_TRUE(update->completedVms.empty());
    EXPECT_EQ(update->failedVms,
              (std::map<std::string, std::string>{{"/vm/a", kHostConnectFault},
                                                  {"/vm/d", kInvalidStateFault}}));
    EXPECT_TRUE(h.manager->HasRunningAction("/vm/c"));
    held["/vm/a"]();  // the withdrawn registration answers: undone, nothing powered on
    EXPECT_EQ(calls.back(), "unregister /vm/a");
    h.left = true;
    h.manager->SetClusterState(0);
    EXPECT_EQ(h.stopped, std::vector<std::string>{"/vm/b"});
}

// The master takes what a host that left the cluster says on the connection
// it was told on, whether its own removal of the host has reached it yet or
// not: the failovers that power nothing on there are placed anew at once
// and held no more. A success from it, or a failure of a VM not awaited
// from it there, counts for nothing; an update on no host's connection
// closes it.
TEST(ExecutionManager, AMasterPlacesAnewAtOnceWhatAHostThatLeftPowersNothingOn) {
    for (const bool removedFirst : {false, true}) {
        SCOPED_TRACE(removedFirst ? "its removal first" : "its update first");
        MasterHarness h;
        ASSERT_TRUE(h.manager->ExecuteRecommendations(h.Rec("VmFailover", "/vm/a", "host-2")));
        ASSERT_TRUE(h.manager->ExecuteRecommendations(h.Rec("VmFailover", "/vm/b", "host-2")));
        ASSERT_TRUE(h.manager->ExecuteRecommendations(h.Rec("VmFailover", "/vm/c", "host-3")));
        const Ref<FakeConnection> told = h.slaves["host-2"];
        h.slaves.erase("host-2");
        if (removedFirst) h.manager->HostRemoved("host-2");
        ExecutionCommandUpdate update;
        update.placementType = kVmFailover;
        update.hostId = "host-2";
        update.opId = "op";
        update.completedVms = {"/vm/b"};
        update.failedVms = {{"/vm/a", kHostConnectFault}, {"/vm/c", kHostConnectFault}};
        Ref<MsgLib::Msg> msg;
        EncodeExecutionMsg(update, msg);
        h.manager->ProcessMsg(told.GetPtr(), msg.GetPtr());
        EXPECT_FALSE(told->closed);
        using Failed = std::tuple<int32_t, std::string, std::map<std::string, std::string>>;
        EXPECT_EQ(h.failed, (std::vector<Failed>{
                                {kVmFailover, "host-2", {{"/vm/a", kHostConnectFault}}}}));
        if (!removedFirst) h.manager->HostRemoved("host-2");
        EXPECT_EQ(h.manager->HeldByRemovedHost("host-2"), std::set<std::string>{"/vm/b"});
        EXPECT_EQ(h.manager->RemovedHolds().size(), 1u);

        const Ref<FakeConnection> stranger(new FakeConnection);
        h.manager->ProcessMsg(stranger.GetPtr(), msg.GetPtr());
        EXPECT_TRUE(stranger->closed);
        EXPECT_EQ(h.failed.size(), 1u);
    }
}

// The master tells every live slave, and each slave as it joins, of the VMs
// held for hosts that left the cluster, as what is left of each hold; a
// slave takes them from its master alone, and binds itself by them once it
// is master, as does this agent's next process by the file it keeps.
TEST(ExecutionManager, TheHoldsForAHostThatLeftBindTheNextMaster) {
    constexpr int64_t kSecond = 1'000'000;
    MasterHarness h;
    h.tellsSlaves = true;
    ASSERT_TRUE(h.manager->ExecuteRecommendations(h.Rec("VmFailover", "/vm/a", "host-2")));
    h.now = 100 * kSecond;
    h.slaves.erase("host-2");
    h.manager->HostRemoved("host-2");
    ASSERT_EQ(h.slaves["host-3"]->messages.size(), 1u);
    const Ref<MsgLib::Msg> told = h.slaves["host-3"]->messages[0];
    EXPECT_EQ(told->GetType(), 32u);
    // A slave joining later is told as it comes.
    h.slaves["host-4"] = new FakeConnection;
    h.manager->SlaveLive("host-4");
    EXPECT_EQ(h.slaves["host-4"]->messages.size(), 1u);

    // Its clock is its own: what is left of the hold (380 s) counts from
    // when it is told.
    Harness slave({}, 5000 * kSecond);
    slave.manager->ProcessMsg(slave.otherCnx.GetPtr(), told.GetPtr());
    EXPECT_TRUE(slave.otherCnx->closed);
    EXPECT_TRUE(slave.manager->RemovedHolds().empty());
    slave.manager->ProcessMsg(slave.masterCnx.GetPtr(), told.GetPtr());
    const RemovedHostHolds::ByVm holds{{"/vm/a", {"host-2", 5380 * kSecond}}};
    EXPECT_EQ(slave.manager->RemovedHolds(), holds);
    EXPECT_EQ(slave.leftHosts, (std::map<std::string, std::string>{{"/vm/a", "host-2"}}));
    slave.manager->SetClusterState(3);
    EXPECT_EQ(slave.manager->HeldByRemovedHost("host-2"), std::set<std::string>{"/vm/a"});

    // Its next process reads them back, on the same clock or on one that
    // started anew as the host booted again.
    for (const int64_t startS : {5100, 30}) {
        SCOPED_TRACE(startS);
        Harness next(slave.holdsFile, startS * kSecond);
        const int64_t untilS = startS == 30 ? 30 + 380 : 5380;
        EXPECT_EQ(next.manager->RemovedHolds(),
                  (RemovedHostHolds::ByVm{{"/vm/a", {"host-2", untilS * kSecond}}}));
        EXPECT_EQ(next.leftHosts, slave.leftHosts);
    }
    // Over, and a while after, a hold goes.
    slave.now = (5380 + 480 + 1) * kSecond;
    EXPECT_TRUE(slave.manager->RemovedHolds().empty());
    slave.RunTimers();
    EXPECT_TRUE(slave.leftHosts.empty());
    Harness none(slave.holdsFile, slave.now);
    EXPECT_TRUE(none.manager->RemovedHolds().empty());
}

// A failover's VMs fill the index of what is awaited from each write by the
// thousand: however it empties, it does not keep its table at that size.
TEST(ExecutionManager, TheAwaitedIndexGivesItsTableBackOnceEmpty) {
    const size_t emptyBuckets = std::unordered_map<std::string, int>().bucket_count();
    struct Case {
        const char* name;
        std::function<void(MasterHarness&, const std::vector<std::string>&)> empty;
    };
    const Case cases[] = {
        {"answered",
         [](MasterHarness& h, const std::vector<std::string>& vms) {
             ExecutionCommandUpdate update;
             update.placementType = kVmFailover;
             update.hostId = "host-2";
             update.opId = "op";
             update.completedVms = {vms.begin(), vms.end() - 1};
             update.failedVms = {{vms.back(), kInvalidStateFault}};
             Ref<MsgLib::Msg> msg;
             EncodeExecutionMsg(update, msg);
             h.manager->ProcessMsg(h.slaves["host-2"].GetPtr(), msg.GetPtr());
         }},
        {"given up",
         [](MasterHarness& h, const std::vector<std::string>& vms) {
             for (const std::string& vm : vms) h.notExecuting.insert(vm + "@host-2");
             h.RunAgentTimers();
         }},
        {"host removed",
         [](MasterHarness& h, const std::vector<std::string>&) {
             h.manager->HostRemoved("host-2");
         }},
        {"no longer master",
         [](MasterHarness& h, const std::vector<std::string>&) {
             h.manager->SetClusterState(1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MasterHarness h;
        Brix::Placement::PlacementResult rec = h.Rec("VmFailover", "/vm/0", "host-2");
        std::vector<std::string> vms = {"/vm/0"};
        for (int i = 1; i < 200; ++i) {
            vms.push_back("/vm/" + std::to_string(i));
            rec.vms.push_back(vms.back());
            rec.types.push_back("VmFailover");
            rec.recommendedHosts.push_back(0);
        }
        ASSERT_TRUE(h.manager->ExecuteRecommendations(rec));
        ASSERT_TRUE(h.SentTo("host-2"));
        EXPECT_GE(h.manager->GetAwaitedIndexBuckets(), vms.size());
        c.empty(h, vms);
        EXPECT_EQ(h.manager->GetAwaitedIndexBuckets(), emptyBuckets);
        // Filled again, it grows as before.
        h.manager->SetClusterState(3);
        ASSERT_TRUE(
            h.manager->ExecuteRecommendations(h.Rec("VmFailover", "/vm/x", "host-3")));
        EXPECT_GT(h.manager->GetAwaitedIndexBuckets(), emptyBuckets);
    }
}

// Nor does what the placement side gave up wait for the next recommendation
// to be forgotten: the manager's own timer, armed while anything sent is
// remembered, looks on the placement side's reevaluation period.
TEST(ExecutionManager, GivenUpCommandsAreForgottenOnTheManagersOwnTimer) {
    MasterHarness h;
    ASSERT_TRUE(h.manager->ExecuteRecommendations(h.Rec("VmFailover", "/vm/a", "host-3")));
    ASSERT_TRUE(h.manager->ExecuteRecommendations(h.Rec("VmFailover", "/vm/b", "host-2")));
    ASSERT_EQ(h.agentTimers.size(), 1u);  // one for the whole record
    EXPECT_EQ(h.agentTimers[0].first, 60'000'000);
    Ref<FakeConnection> dead = h.slaves["host-3"];
    h.slaves.erase("host-3");
    h.RunAgentTimers();  // both still awaited
    EXPECT_GT(dead->GetRefCount(), 1);
    ASSERT_EQ(h.agentTimers.size(), 1u);

    // host-3's VM timed out: forgotten with no recommendation coming.
    h.notExecuting = {"/vm/a@host-3"};
    h.RunAgentTimers();
    EXPECT_EQ(dead->GetRefCount(), 1);
    ASSERT_EQ(h.agentTimers.size(), 1u);  // host-2's is still awaited
    h.notExecuting.insert("/vm/b@host-2");
    h.RunAgentTimers();
    EXPECT_TRUE(h.agentTimers.empty());  // nothing left to look after
    Ref<FakeConnection> ended = h.slaves["host-2"];
    h.slaves["host-2"] = new FakeConnection;
    EXPECT_EQ(ended->GetRefCount(), 1);
    h.manager->SlaveLive("host-2");
    EXPECT_TRUE(h.slaves["host-2"]->sent.empty());

    // The next write arms it again; a manager let go is not kept for it.
    ASSERT_TRUE(h.manager->ExecuteRecommendations(h.Rec("VmFailover", "/vm/c", "host-2")));
    EXPECT_EQ(h.agentTimers.size(), 1u);
    h.manager->SetClusterState(1);
    // The connections go, with the drop hooks of what was sent.
    h.slaves.clear();
    dead = ended = nullptr;
    Ref<Quillet::WeakLink> manager;
    h.manager->GetWeakLink(manager);
    h.manager = nullptr;
    EXPECT_TRUE(manager->IsExpired());
    h.RunAgentTimers();
    EXPECT_TRUE(h.failed.empty());
}

// A slave keeps the operation ids its ended actions answered: a restarted
// master's command under an id of its former process would be answered
// with the old outcome, its VM not started. Each process numbers its
// commands apart; two runs of this program, each a fresh process, print
// their first command's id here.
TEST(ExecutionManager, TheFirstCommandsOfTwoFreshProcessesHaveIdsOfTheirOwn) {
    if (std::getenv("QEL_EXECUTION_FIRST_COMMAND")) {
        MasterHarness h;
        ASSERT_TRUE(h.manager->ExecuteRecommendations(h.Rec("VmFailover", "/vm/a", "host-2")));
        Ref<ExecutionCommand> sent = h.SentTo("host-2");
        ASSERT_TRUE(sent);
        std::cout << "first command id " << sent->GetCommandId() << "\n";
        return;
    }
    char exe[4096];
    const ssize_t length = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(length, 0);
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string command = "QEL_EXECUTION_FIRST_COMMAND=1 " +
                                std::string(exe, static_cast<size_t>(length)) + " --gtest_filter=" +
                                test->test_suite_name() + "." + test->name() + " 2>&1";
    auto firstId = [&command] {
        const std::string out = ExecutionTest::RunPeer(command);
        const std::string mark = "first command id ";
        const size_t at = out.find(mark);
        if (at == std::string::npos) return "none in: " + out;
        return out.substr(at + mark.size(), out.find('\n', at) - at - mark.size());
    };
    const std::string first = firstId(), second = firstId();
    EXPECT_EQ(first.rfind("host-1:", 0), 0u) << first;
    EXPECT_EQ(second.rfind("host-1:", 0), 0u) << second;
    EXPECT_NE(first, second);
}

TEST(ExecutionManager, ARecommendationIsRefusedWhenNotMasterOrInconsistent) {
    MasterHarness h;
    Brix::Placement::PlacementResult bad = h.Rec("VmFailover", "/vm/a", "host-2");
    bad.recommendedHosts = {1};
    EXPECT_FALSE(h.manager->ExecuteRecommendations(bad));
    bad.recommendedHosts = {-1};
    EXPECT_FALSE(h.manager->ExecuteRecommendations(bad));
    bad.recommendedHosts.clear();
    EXPECT_FALSE(h.manager->ExecuteRecommendations(bad));
    Brix::Placement::PlacementResult none;
    EXPECT_FALSE(h.manager->ExecuteRecommendations(none));
    h.manager->SetClusterState(2);
    EXPECT_FALSE(h.manager->ExecuteRecommendations(h.Rec("VmFailover", "/vm/a", "host-2")));
    EXPECT_TRUE(h.slaves["host-2"]->sent.empty());
    EXPECT_TRUE(h.pending.empty());
    EXPECT_TRUE(h.failed.empty());
}

TEST(ExecutionManager, AnFtSecondaryIsStartedFromThePrimarysLiveHost) {
    struct Case {
        const char* name;
        std::vector<std::string> primaryHosts;  // empty with known false: not in inventory
        bool known;
        std::string target;
        std::string sentTo;  // empty: failed with invalid state
        std::string secondaryHost;
        int32_t port;
    };
    const Case cases[] = {
        {"unknown primary", {}, false, "host-3", "", "", 0},
        {"no host", {}, true, "host-3", "", "", 0},
        {"none live", {"host-4"}, true, "host-3", "", "", 0},
        {"target is the primary's host", {"host-2"}, true, "host-2", "", "", 0},
        {"target not in inventory", {"host-2"}, true, "host-8", "", "", 0},
        {"target without port", {"host-2"}, true, "host-5", "", "", 0},
        {"first live host", {"host-4", "host-2"}, true, "host-3", "host-2", "host-3", 8301},
        {"onto the master", {"host-2"}, true, "host-1", "host-2", "host-1", 8299},
    };
    for (const Case& c : cases) {
        MasterHarness h;
        if (c.known) h.primaries["/vm/p"] = c.primaryHosts;
        const bool dispatched =
            h.manager->ExecuteRecommendations(h.Rec("FtRestartSecondary", "/vm/p", c.target));
        EXPECT_TRUE(dispatched) << c.name;
        if (c.sentTo.empty()) {
            ASSERT_EQ(h.failed.size(), 1u) << c.name;
            EXPECT_EQ(std::get<0>(h.failed[0]), kFtRestartSecondary) << c.name;
            EXPECT_EQ(std::get<1>(h.failed[0]), "__localhost__") << c.name;
            EXPECT_EQ(std::get<2>(h.failed[0]),
                      (std::map<std::string, std::string>{{"/vm/p", kInvalidStateFault}}))
                << c.name;
            EXPECT_EQ(h.pending, std::vector<std::string>{"/vm/p@__localhost__"}) << c.name;
            continue;
        }
        EXPECT_TRUE(h.failed.empty()) << c.name;
        EXPECT_EQ(h.pending, std::vector<std::string>{"/vm/p@" + c.sentTo}) << c.name;
        Ref<ExecutionCommand> command = h.SentTo(c.sentTo);
        auto* secondary = dynamic_cast<VmStartSecondaryCommand*>(command.GetPtr());
        ASSERT_NE(secondary, nullptr) << c.name;
        EXPECT_EQ(secondary->GetPrimaryVmId(), "/vm/p");
        EXPECT_EQ(secondary->GetSecondaryHostId(), c.secondaryHost) << c.name;
        EXPECT_EQ(secondary->GetPort(), c.port) << c.name;
    }
}

// A secondary placement that fails its checks on the master reaches the retry
// rules at once: the VM is due again, not being placed until its time-out.
TEST(ExecutionManager, AFailedSecondaryPlacementIsRetriedAtOnce) {
    int64_t now = 1000000000;
    Brix::Placement::PlacementManager placement{{
        [](int64_t, std::function<void()>) {},
        [](const Brix::Placement::PlacementResult&) {},
        [&now] { return now; },
        [] { return std::string("host-1"); },
        "localhost",
        nullptr,
        {},
        {},
        {},
        {},
    }};
    placement.SetClusterState(3);
    placement.WithRecords([](Brix::Placement::RecordRepository& r) {
        r.AddVm(Brix::Placement::FtRestartSecondary, "/vm/p");
        return r.StartExecution("/vm/p", "host-3", "FtRestartSecondary");
    });
    ExecutionPeers peers;
    peers.nowUs = [] { return int64_t{0}; };  // pending actions never age here
    peers.myHostId = [] { return std::string("host-1"); };
    peers.schedule = [](std::function<void()>, int64_t) {};
    // The primary is unknown to the inventory: the check fails on the master.
    peers.primaryHosts = [](const std::string&, std::vector<std::string>&) { return false; };
    Ref<ExecutionManagerImpl> manager(new ExecutionManagerImpl(std::move(peers), &placement));
    manager->SetClusterState(3);
    Brix::Placement::PlacementResult rec;
    rec.hasRecommendation = true;
    rec.hostIndex = {"host-3"};
    rec.vms = {"/vm/p"};
    rec.types = {"FtRestartSecondary"};
    rec.recommendedHosts = {0};
    EXPECT_TRUE(manager->ExecuteRecommendations(rec));
    uint32_t status = 99, type = 0;
    const bool running = placement.WithRecords([&](Brix::Placement::RecordRepository& r) {
        r.GetStatusAndType("/vm/p", status, type);
        return r.HasRunningExecution("/vm/p");
    });
    EXPECT_FALSE(running);
    EXPECT_EQ(status, Brix::Placement::ToBePlaced);
}
