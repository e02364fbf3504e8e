/*
 * Drives a real PlacementManager and a real PlacementService together, with an engine that answers
 * at once and a queue, a clock and timers held by the test. VMs added to the manager become queued
 * work; running it takes them through the service and the engine and back to the manager, which
 * hands the result to the `executed` list. Nothing runs until a test calls RunWork, and time moves
 * only when it changes `now`. Timers are collected but not fired, so tests call ReevaluateAllVms
 * themselves.
 */
#include "brix/qel/placement/PlacementManager.h"

#include <gtest/gtest.h>

#include <deque>

#include "bindings/SchemaRegistration.h"
#include "brix/qel/service/test/PostedEvents.h"

#include "brix/qel/placement/test/ManagerHelpers.h"
#include "brix/qel/placement/test/PreparationFixtures.h"

namespace Brix::Placement {
namespace {

using namespace Test;

// Clock values and timer delays are in microseconds.
constexpr int64_t kSec = 1000000;

// Recommends host-a (index 0) for every VM, at once.
struct FirstHostEngine : PlacementEngineImpl {
    bool ProcessRequest(PlacementRequestInfo& request) override {
        PlacementResult result;
        result.requestId = request.requestId;
        result.requestStatus = "RequestCompleted";
        result.hasRecommendation = true;
        // The single entry that index 0 below refers to. The lists vms, types and recommendedHosts
        // run in parallel, one element per VM.
        result.hostIndex = {"host-me"};
        for (const auto& vm : request.vms) {
            result.vms.push_back(vm->id);
            result.types.push_back(request.placementTypes[vm->id]);
            result.recommendedHosts.push_back(0);
        }
        // The update is delivered before ProcessRequest returns, so the service must cope with an
        // answer while it is still handing over the request.
        NotifyUpdate(result);
        return true;
    }
};

// Member order matters. The queue, clock and lists come before the manager whose callbacks use
// them, and the service comes last because it takes references to the source and the manager. The
// manager gets its service in the constructor body, once both exist.
struct ManagerFixture : ::testing::Test {
    ManagerFixture() {
        source.hosts = {LiveHost("host-me")};
        for (const char* id : {"a", "b"}) source.vms[id] = OffVm(id);
        service.RegisterPlacementEngine(engine, true, false);
        manager.SetPlacementService(service);
    }
    // Qualified because the member hides the helper of the same name; unqualified, it would look
    // up itself.
    void RunWork() { Placement::Test::RunWork(work); }
    uint32_t Status(const std::string& id) { return Placement::Test::RecordStatus(manager, id); }

    int64_t now = 1000 * kSec;
    std::deque<std::function<void()>> work;
    std::vector<std::pair<int64_t, std::function<void()>>> timers;
    std::vector<std::vector<std::string>> executed;
    PlacementManager manager{{
        [this](int64_t us, std::function<void()> f) {
            timers.emplace_back(us, std::move(f));
        },
        [this](const PlacementResult& r) { executed.push_back(r.vms); },
        [this] { return now; },
        [] { return std::string("host-me"); },
        "localhost",
        nullptr,
        {},
        {},
        [] { return EventManager::GetInstance(); },  // where PostedEvents collects
        {},
    }};
    FakePrepSource source;
    NoReservations reservations;
    FlatTiers tiers;
    FirstHostEngine engine;
    PlacementService service{
        {source, reservations, tiers, manager,
         [this](std::function<void()> f) { work.push_back(std::move(f)); },
         [this] { return now; }, [this] { return now; }}};
};

// A VM offered before the manager is master leaves no record, hence status 99. State 3 makes it
// master, and exactly one timer is requested.
TEST_F(ManagerFixture, OnlyTheMasterTakesVms) {
    manager.AddVmsToPlace({{"a", VmFailover}});
    EXPECT_EQ(Status("a"), 99u);
    manager.SetClusterState(3);
    EXPECT_EQ(timers.size(), 1u);  // the reevaluation chain starts
}

TEST_F(ManagerFixture, VmsArePlacedExecutedAndRetriedAfterAFailure) {
    manager.SetClusterState(3);
    manager.AddVmsToPlace({{"a", VmFailover}, {"b", VmFailover}});
    EXPECT_EQ(Status("a"), BeingPlaced);
    RunWork();  // request loop, engine, update, then the execution item
    // Both VMs travel in one execution call. The expected order is b before a, although a was
    // added first.
    EXPECT_EQ(executed, (std::vector<std::vector<std::string>>{{"b", "a"}}));
    std::string host;
    uint32_t type = 0;
    EXPECT_TRUE(manager.WithRecords(
        [&](RecordRepository& r) { return r.GetRunningExecution("a", host, type); }));
    // The engine recommended "host-me", but the record holds "localhost", and later calls about
    // this execution must use that name.
    EXPECT_EQ(host, "localhost");  // the local host under the inventory's name

    manager.UpdatePendingExecution("a", "localhost");
    manager.HandleFailedPlacement(VmFailover, "localhost",
                                  {{"a", "zund.fault.FileLocked"}}, RetryVmSets{});
    EXPECT_EQ(Status("a"), ToBePlaced);
    // Not due before its back-off.
    manager.ReevaluateAllVms(false);
    EXPECT_TRUE(work.empty());
    // The clock has not moved since the failure, so the check above finds nothing due. At 61
    // seconds the back-off has passed and the second execution follows.
    now += 61 * kSec;
    manager.ReevaluateAllVms(false);
    RunWork();
    EXPECT_EQ(executed.size(), 2u);
}

// A VM that used up its restarts is given up with the typed event of its
// placement type, posted through the event manager; other failures post
// nothing.
TEST_F(ManagerFixture, AVmThatReachesItsRestartLimitIsReported) {
    Bindings::RegisterAllSchemaModules();
    QelTest::PostedEvents posted("host-me");
    manager.SetClusterState(3);
    struct Case {
        uint32_t type;
        const char* line;
    } cases[] = {
        {VmFailover, "zund.event.VmMaxRestartCountReached vm=a host=host-me"},
        {FtRestartSecondary, "zund.event.VmMaxFTRestartCountReached vm=a host=host-me"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // Clearing the records starts each case with a fresh attempt count, so the first case's
        // attempts do not count against the second.
        manager.WithRecords([&](RecordRepository& r) {
            r.Clear();
            return r.AddOrUpdate("a", c.type, BeingPlaced, 0);
        });
        std::vector<std::string> lines;
        // Stops at the first posted event. The bound of ten makes a missing event fail the
        // comparison below instead of looping forever.
        for (int attempt = 0; attempt < 10 && lines.empty(); ++attempt) {
            // Puts the record by hand into the state of an execution running on localhost, without
            // the engine or the queue. The steps are chained with &&, so a refused step skips the
            // rest.
            manager.WithRecords([&](RecordRepository& r) {
                return r.SetState("a", BeingPlaced) &&
                       r.StartExecution(
                           "a", "localhost",
                           c.type == VmFailover ? "VmFailover" : "FtRestartSecondary") &&
                       r.SetExecutionHost("a", "localhost");
            });
            manager.HandleFailedPlacement(
                c.type, "localhost", {{"a", "zund.fault.InvalidState"}}, RetryVmSets{});
            lines = posted.Take();
        }
        // Exactly one event is expected, so neither the earlier failures nor the final one may
        // post anything more. The record then shows six attempts, within the loop's ten.
        EXPECT_EQ(lines, std::vector<std::string>{c.line});
        EXPECT_EQ(manager.WithRecords(
                      [](RecordRepository& r) { return r.GetAttemptCount("a"); }),
                  6);
    }
}

// A VM whose failover runs on one host is not sent to a second one, whatever
// puts it back on the list meanwhile (a suspend-to-memory update, a delay
// after a lock, a recommendation that crossed it).
TEST_F(ManagerFixture, AVmWithAnExecutionInFlightIsNotPlacedAgain) {
    manager.SetClusterState(3);
    manager.AddVmsToPlace({{"a", VmFailover}});
    RunWork();
    ASSERT_EQ(executed.size(), 1u);
    ASSERT_TRUE(manager.UpdatePendingExecution("a", "localhost"));

    // Two ways of making a VM due at once: resetting its next attempt time, and adding it again
    // with a delay of 0. Neither may move it out of BeingPlaced while it runs on localhost.
    manager.ResetNextAttemptTimes({"a"});
    manager.AddVmsWithDelayAt({{"a", VmFailover}}, 0, now);
    EXPECT_EQ(Status("a"), BeingPlaced);
    manager.ReevaluateAllVms(false);
    RunWork();
    EXPECT_EQ(executed.size(), 1u);

    // A recommendation that arrives late and names another host. The manager refuses it and also
    // takes the VM out of the caller's result, so an execution built from that result could not
    // start it on host-b.
    PlacementResult crossed;
    crossed.hostIndex = {"host-b"};
    crossed.vms = {"a"};
    crossed.types = {"VmFailover"};
    crossed.recommendedHosts = {0};
    EXPECT_FALSE(manager.ApplyRecommendation(crossed));
    EXPECT_TRUE(crossed.vms.empty());
    EXPECT_FALSE(manager.UpdatePendingExecution("a", "host-b"));

    // Its end on the host that ran it makes it due again.
    manager.HandleFailedPlacement(VmFailover, "localhost", {{"a", "zund.fault.NoAccess"}},
                                  RetryVmSets{});
    // 121 seconds is enough for the back-off after this fault; the file-lock case above needed no
    // more than 61.
    now += 121 * kSec;
    manager.ReevaluateAllVms(false);
    RunWork();
    EXPECT_EQ(executed.size(), 2u);
}

// Going from master to state 1 removes the record altogether, so the status reads 99 again, as for
// a VM that was never added.
TEST_F(ManagerFixture, StartupStateDropsTheRecords) {
    manager.SetClusterState(3);
    manager.AddVmsToPlace({{"a", VmFailover}});
    manager.SetClusterState(1);
    EXPECT_EQ(Status("a"), 99u);
}

}  // namespace
}  // namespace Brix::Placement
