// The scheduler's admission and ordering as a table of steps: each step
// hands it a command, a completion or a retry and names the actions that
// start because of it. The actions never run; starting one only records it.

#include <stdexcept>

#include <gtest/gtest.h>

#include <map>

#include "brix/qel/execution/VmPlacementActionScheduler.h"
#include "brix/qel/execution/test/TestActions.h"
#include "quillet/system/Writer.h"

using namespace Brix::Execution;
using Quillet::Ref;

namespace {

using ExecutionTest::TestAction;
using ExecutionTest::TestCommand;

struct Fixture {
    std::map<std::string, int32_t> priorities;  // absent: restart disabled
    std::vector<std::string> started;
    std::vector<std::pair<std::string, uint32_t>> aborted;
    std::map<std::string, Ref<CommandAction>> actions;
    int64_t nowUs = 1'000'000;
    Ref<VmPlacementActionScheduler> scheduler;

    // configured: a cluster configuration has set the default failover limit.
    explicit Fixture(bool configured = true) {
        scheduler = new VmPlacementActionScheduler(
            new KvxMutex("QelExecution", 0),
            [this](int32_t, const std::string& vm, bool& enabled, int32_t& priority) {
                auto it = priorities.find(vm);
                enabled = it != priorities.end();
                if (enabled) priority = it->second;
            },
            [this](const Ref<CommandAction>& a) {
                aborted.push_back({a->GetVmId(), a->GetAbortReason()});
            },
            [this](const Ref<CommandAction>& a) {
                started.push_back(a->GetVmId());
                actions[a->GetVmId()] = a;
            },
            [this] { return nowUs; });
        if (configured) scheduler->SetMaxConcurrency(kVmFailover, kDefaultConcurrentFailovers);
    }
    void Command(int32_t type, std::vector<std::string> vms, std::string op = "op-") {
        TestCommand command(type, std::move(vms), std::move(op));
        scheduler->StartCommand(command);
    }
    void Done(const std::string& vm) { scheduler->RemoveAction(actions.at(vm)); }
};

std::string Joined(const std::vector<std::string>& list) {
    std::string out;
    for (const auto& s : list) out += (out.empty() ? "" : ",") + s;
    return out;
}

}  // namespace

TEST(ActionScheduler, StartsByPriorityWithinTheTypeLimits) {
    Fixture f;
    f.priorities = {{"a5", 5}, {"b5", 5}, {"c5", 5}, {"d1", 1}, {"e1", 1}, {"s6", 6}, {"t6", 6}};
    struct Step {
        const char* what;
        std::function<void()> act;
        const char* starts;
    } steps[] = {
        {"lower first", [&] { f.Command(kVmFailover, {"d1", "e1"}); }, "d1,e1"},
        {"limit 2", [&] { f.scheduler->SetMaxConcurrency(kVmFailover, 2); }, ""},
        // A lower level still running holds nothing back that is higher;
        // the limit counts the lower level's running actions too.
        {"higher waits on limit", [&] { f.Command(kVmFailover, {"a5", "b5", "c5"}); }, ""},
        {"one done", [&] { f.Done("d1"); }, "a5"},
        {"other done", [&] { f.Done("e1"); }, "b5"},
        // Secondaries are one at a time; a higher level goes before the
        // waiting failover.
        {"secondaries", [&] { f.Command(kFtRestartSecondary, {"s6", "t6"}); }, "s6"},
        {"failover done", [&] { f.Done("a5"); }, ""},
        {"secondary done", [&] { f.Done("s6"); }, "t6"},
        {"last secondary", [&] { f.Done("t6"); }, "c5"},
    };
    for (const Step& step : steps) {
        f.started.clear();
        step.act();
        EXPECT_EQ(Joined(f.started), step.starts) << step.what;
    }
    EXPECT_TRUE(f.aborted.empty());
}

TEST(ActionScheduler, FailoversWaitForTheFirstConfiguration) {
    Fixture f(false);
    f.priorities = {{"a", 3}, {"b", 3}, {"c", 3}, {"s", 3}};
    f.Command(kVmFailover, {"a", "b", "c"});
    EXPECT_TRUE(f.started.empty());
    f.Command(kFtRestartSecondary, {"s"});  // held behind the waiting failovers
    EXPECT_TRUE(f.started.empty());
    f.scheduler->SetMaxConcurrency(kVmFailover, 2);
    EXPECT_TRUE(f.started.empty());  // the next pick starts them
    f.Command(kVmFailover, {});
    EXPECT_EQ(Joined(f.started), "a,b");
    EXPECT_TRUE(f.aborted.empty());
}

TEST(ActionScheduler, AZeroLimitHoldsActionsUntilItIsRaised) {
    Fixture f;
    f.priorities = {{"a", 3}, {"b", 3}, {"c", 3}};
    f.scheduler->SetMaxConcurrency(kVmFailover, 0);
    f.Command(kVmFailover, {"a", "b", "c"});
    EXPECT_TRUE(f.started.empty());
    f.scheduler->SetMaxConcurrency(kVmFailover, 2);
    f.Command(kVmFailover, {});
    EXPECT_EQ(Joined(f.started), "a,b");
}

// An action that waited for its turn past the hour its master waits for an
// answer is dropped, not started: by then the master may have placed its VM
// on another host. One queued later still starts, and so does a new action
// for the dropped VM.
TEST(ActionScheduler, AnActionPendingPastItsMastersPatienceIsDropped) {
    Fixture f;
    f.priorities = {{"a", 3}, {"b", 3}, {"c", 3}, {"d", 3}};
    f.scheduler->SetMaxConcurrency(kVmFailover, 1);
    f.Command(kVmFailover, {"a", "b"});
    f.nowUs += kPendingExpiryUs - 1'000'000;
    f.Command(kVmFailover, {"c"});
    f.nowUs += 2'000'000;
    f.started.clear();
    f.Done("a");
    EXPECT_EQ(Joined(f.started), "c");
    EXPECT_FALSE(f.scheduler->HasRunningAction("b"));
    f.Command(kVmFailover, {"b"});
    f.Done("c");
    EXPECT_EQ(Joined(f.started), "c,b");
    EXPECT_TRUE(f.aborted.empty());
}

// Pending actions age on the agent's clock; a scheduler handed none has
// nothing to fall back on.
TEST(ActionScheduler, ASchedulerWithoutTheAgentsClockIsRefused) {
    EXPECT_THROW(Ref<VmPlacementActionScheduler>(new VmPlacementActionScheduler(
                     new KvxMutex("QelExecution", 0),
                     [](int32_t, const std::string&, bool&, int32_t&) {},
                     [](const Ref<CommandAction>&) {}, {}, {})),
                 std::invalid_argument);
}

TEST(ActionScheduler, OneActionPerVmAndDisabledVmsAreRefused) {
    Fixture f;
    f.priorities = {{"a", 3}};
    f.Command(kVmFailover, {"a"});
    f.Command(kVmFailover, {"a"});
    f.Command(kFtRestartSecondary, {"a"});
    f.Command(kVmFailover, {"off"});
    const std::vector<std::pair<std::string, uint32_t>> expected = {
        {"a", kSameActionScheduled}, {"a", kOtherActionScheduled}, {"off", kDisabledLocally}};
    EXPECT_EQ(f.aborted, expected);
    EXPECT_EQ(Joined(f.started), "a");
    EXPECT_TRUE(f.scheduler->HasRunningAction("a"));
    EXPECT_FALSE(f.scheduler->HasRunningAction("off"));
}

// A command sent again is the same placement; another command of the VM is
// a placement made anew, told to the action that runs, once.
TEST(ActionScheduler, AnotherCommandOfARunningActionsVmTellsTheActionOnce) {
    Fixture f;
    f.priorities = {{"a", 3}};
    f.Command(kVmFailover, {"a"});
    f.Command(kVmFailover, {"a"});
    const auto& running = static_cast<TestAction&>(*f.actions.at("a"));
    EXPECT_EQ(running.placedAgain, 0);
    f.Command(kVmFailover, {"a"}, "op2-");
    f.Command(kVmFailover, {"a"}, "op2-");
    EXPECT_EQ(running.placedAgain, 1);
    f.Command(kFtRestartSecondary, {"a"}, "op3-");
    EXPECT_EQ(running.placedAgain, 1);
}

TEST(ActionScheduler, PendingIsNotRunningAndRemovalOfAStrangerChangesNothing) {
    Fixture f;
    f.priorities = {{"a", 3}, {"b", 3}};
    f.scheduler->SetMaxConcurrency(kVmFailover, 1);
    f.Command(kVmFailover, {"a", "b"});
    EXPECT_TRUE(f.scheduler->HasRunningAction("a"));
    EXPECT_FALSE(f.scheduler->HasRunningAction("b"));
    Ref<CommandAction> stranger(new TestAction(kVmFailover, "z", "op-z"));
    f.scheduler->RemoveAction(stranger);
    EXPECT_EQ(Joined(f.started), "a");
    std::string dump;
    Quillet::StackStringWriter out(dump);
    f.scheduler->Dump(out);
    EXPECT_NE(dump.find("\t 2 Vms are being scheduled\n"), std::string::npos);
    EXPECT_NE(dump.find("\t\t 1 Pending Actions\n\t\t\t cfgPath = b\n"), std::string::npos);
}

TEST(ActionScheduler, ARetryIsAdmittedAgainWithoutAskingPlacement) {
    Fixture f;
    f.priorities = {{"a", 3}};
    f.Command(kVmFailover, {"a"});
    Ref<CommandAction> action = f.actions.at("a");
    f.Done("a");
    f.priorities.clear();
    f.started.clear();
    f.scheduler->ReAddAction(action);
    EXPECT_EQ(Joined(f.started), "a");
}
