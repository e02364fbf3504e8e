// The execution manager on a fake clock and fake connections: which
// connection a command is taken from, the failover limit of the cluster's
// configuration, and the batched updates to the master.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "brix/qel/cluster/ClusterManager.h"
#include "brix/qel/execution/ExecutionManager.h"
#include "brix/qel/execution/test/TestActions.h"
#include "quillet/ssl/SSLBindingInfo.h"
#include "quillet/system/Writer.h"

using namespace Brix::Execution;
using Quillet::Ref;

namespace {

class FakeConnection : public MsgConnection, public Quillet::ObjectImpl {
public:
    int failSends = 0;
    bool closed = false;
    std::vector<Ref<MsgLib::Msg>> sent;
    void Send(MsgLib::Msg* msg) override {
        if (failSends > 0) {
            --failSends;
            throw std::runtime_error("write failed");
        }
        sent.emplace_back(msg);
    }
    void AsyncRead() override {}
    void CloseAndWait() override { closed = true; }
    void Close() override { closed = true; }
    bool IsClosed() override { return closed; }
    void SetTimeout(int32_t) override {}
    void GetPeerAddress(std::string& address, int& port) override {
        address = "127.0.0.1";
        port = 8182;
    }
    void SetName(const std::string&) override {}
    std::string GetName() override { return "fake"; }
    void GetPeerBindingInfo(Ref<Quillet::System::SSLBindingInfo>& out) override { out = nullptr; }
};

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
    Ref<ExecutionManagerImpl> manager;

    Harness() {
        ExecutionPeers peers;
        peers.myHostId = [] { return std::string("host-7"); };
        peers.master = [this] {
            return Ref<Brix::Cluster::ClusterMaster>(
                new Brix::Cluster::ClusterMaster("host-1", masterCnx.GetPtr()));
        };
        peers.schedule = [this](std::function<void()> work, int64_t) {
            timers.push_back(std::move(work));
        };
        peers.actions.failover = [](const std::string& vmId, const std::string& opId, bool, double,
                                    double) -> Ref<CommandAction> {
            return new ExecutionTest::TestAction(kVmFailover, vmId, opId);
        };
        peers.run = [this](const Ref<CommandAction>& action) { started.push_back(action->GetVmId()); };
        manager = new ExecutionManagerImpl(std::move(peers), nullptr);
        manager->SetClusterState(2);
    }
    void RunTimers() {
        std::vector<std::function<void()>> due;
        due.swap(timers);
        for (auto& work : due) work();
    }
    Ref<MsgLib::Msg> Command(const std::vector<std::string>& vms) {
        VmFailoverCommand command(MakeCommandId("host-1", 1), false);
        for (const auto& vm : vms) command.AddVm(vm, false);
        Ref<MsgLib::Msg> msg;
        EncodeExecutionMsg(command, msg);
        return msg;
    }
};

}  // namespace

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

TEST(ExecutionManager, AnUpdateThatFailedToSendGoesOutWithTheNextBatch) {
    Harness h;
    h.masterCnx->failSends = 1;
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
    ASSERT_TRUE(ReceiveExecutionUpdateMsg(*h.masterCnx->sent[0], update));
    EXPECT_EQ(update->opId, "op-/vm/a");
    EXPECT_EQ(update->hostId, "host-7");
    EXPECT_EQ(update->completedVms, std::set<std::string>{"/vm/b"});
    EXPECT_EQ(update->failedVms,
              (std::map<std::string, std::string>{{"/vm/a", kInvalidStateFault}}));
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
