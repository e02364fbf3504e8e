/*
 * Checks how PlacementService queues requests, picks an engine and passes updates on, using two
 * recording engines and a recording sink. A submitted request waits until the queued loop runs, is
 * prepared from the source and goes to the current engine; the engine's update then reaches the
 * sink as recommendations, refusals and a removal. The simple engine answers inside the call,
 * while the remote one stays silent until a test sends its update. Tests move the wall clock to
 * decide which engine is current.
 */
#include "brix/qel/placement/PlacementService.h"

#include <gtest/gtest.h>

#include <deque>

#include "brix/qel/placement/test/PreparationFixtures.h"

namespace Brix::Placement {
namespace {

using namespace Test;

// The wall clock counts microseconds.
constexpr int64_t kSec = 1000000;

// Keeps what it is given; the simple one answers at once with one
// recommendation per VM on host-a.
struct FakeEngine : PlacementEngineImpl {
    explicit FakeEngine(bool answers) : answers(answers) {}
    bool ProcessRequest(PlacementRequestInfo& request) override {
        // Noted before any answer is sent, so `received` shows what reached the engine even when
        // it stays silent.
        received.push_back(request.requestId);
        if (answers) {
            PlacementResult result;
            result.requestId = request.requestId;
            result.requestStatus = "RequestCompleted";
            result.hasRecommendation = true;
            // Fills in the VM names without hosts or types, which is enough for tests that compare
            // names.
            for (const auto& vm : request.vms) result.vms.push_back(vm->id);
            NotifyUpdate(result);
        }
        return true;
    }
    bool answers;
    std::vector<uint32_t> received;
};

// Records what the service reports. `dropAll` imitates a sink that rejects every VM by emptying
// the result in place, and `master` is the role the service sees.
struct FakeSink : PlacementSink {
    bool ApplyRecommendation(PlacementResult& result) override {
        if (dropAll) result.vms.clear();
        return true;
    }
    void HandleNotPlacedVms(const NotPlacedList& list) override {
        for (const auto& r : list) notPlaced.push_back(r.vm);
    }
    void RemoveRequest(uint32_t id, bool reset) override {
        removed.emplace_back(id, reset);
    }
    void ExecuteRecommendations(const PlacementResult& r) override {
        executed.push_back(r.vms);
        // The whole result is kept beside the names so that a test can compare it field by field.
        executedResults.push_back(r);
    }
    bool IsMaster() override { return master; }
    std::string GetMyHostId() override { return "host-me"; }

    bool dropAll = false, master = true;
    std::vector<std::string> notPlaced;
    std::vector<std::pair<uint32_t, bool>> removed;
    std::vector<std::vector<std::string>> executed;
    std::vector<PlacementResult> executedResults;
};

// The engines are registered with opposite flags: `simple` is the fallback that answers at once,
// `remote` the one whose heartbeat counts. The service is declared last because it holds
// references to the members above it.
struct ServiceFixture : ::testing::Test {
    ServiceFixture() {
        source.hosts = {LiveHost("host-a")};
        for (const char* id : {"a", "b", "c"}) source.vms[id] = OffVm(id);
        service.RegisterPlacementEngine(simple, true, false);
        service.RegisterPlacementEngine(remote, false, true);
    }
    static PlacementRequest Request(uint32_t id, const std::vector<std::string>& paths) {
        PlacementRequest request;
        request.requestId = id;
        for (const auto& path : paths) request.entries.push_back({"VmFailover", path});
        return request;
    }
    void RunWork() {
        while (!work.empty()) {
            // The item is moved out and popped before it runs, so work it queues itself is picked
            // up by the same loop.
            auto item = std::move(work.front());
            work.pop_front();
            item();
        }
    }
    // Moves the clock 96 seconds on without a heartbeat, which is long enough for the service to
    // choose the simple engine.
    void RemoteIsDown() { wall += 96 * kSec; }

    FakePrepSource source;
    NoReservations reservations;
    FlatTiers tiers;
    FakeSink sink;
    std::deque<std::function<void()>> work;
    int64_t wall = 1000 * kSec;
    FakeEngine simple{true}, remote{false};
    PlacementService service{
        {source, reservations, tiers, sink,
         [this](std::function<void()> f) { work.push_back(std::move(f)); },
         [this] { return wall; }, [] { return int64_t{1}; }}};
};

TEST_F(ServiceFixture,
       RequestSubmittedWhileTheLoopIsScheduledIsAcceptedAndReplacesTheWaiting) {
    RemoteIsDown();
    EXPECT_TRUE(service.SubmitRequest(Request(1, {"a"})));
    EXPECT_TRUE(service.SubmitRequest(Request(2, {"b"})));
    EXPECT_EQ(work.size(), 1u);  // one loop
    RunWork();
    // Request 1 was replaced while it waited, so no engine sees it and the sink gets no removal
    // for it. Request 2 completes, and its removal carries false for the reset.
    EXPECT_EQ(simple.received, std::vector<uint32_t>{2});
    EXPECT_EQ(sink.executed, (std::vector<std::vector<std::string>>{{"b"}}));
    EXPECT_EQ(sink.removed, (std::vector<std::pair<uint32_t, bool>>{{2, false}}));
}

TEST_F(ServiceFixture, AppendJoinsOnlyNewPathsOfTheWaitingRequest) {
    // With no request waiting there is nothing to join, so the caller is told false and has to
    // submit one.
    EXPECT_FALSE(service.AppendToPendingRequest({{"VmFailover", "a"}}));
    service.SubmitRequest(Request(1, {"a"}));
    // Paths are matched without regard to the type: "a" is already waiting, so its VmReservation
    // entry is dropped and the first type stays. Only "b" is added, giving two entries.
    EXPECT_TRUE(
        service.AppendToPendingRequest({{"VmReservation", "a"}, {"VmFailover", "b"}}));
    auto pending = service.GetPendingRequest();
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->entries.size(), 2u);
    EXPECT_EQ(pending->entries[0].type, "VmFailover");
    EXPECT_EQ(pending->entries[1].vmCfgPath, "b");
}

TEST_F(ServiceFixture, RemoteEngineHoldsLaterRequestsUntilItsUpdate) {
    service.SubmitRequest(Request(1, {"a"}));
    RunWork();
    EXPECT_EQ(remote.received, std::vector<uint32_t>{1});
    // The remote engine has not answered, so request 1 stays current and blocks the loop.
    EXPECT_EQ(service.GetCurrentRequestId(), 1u);
    service.SubmitRequest(Request(2, {"b"}));
    RunWork();
    EXPECT_EQ(remote.received.size(), 1u);  // still waiting

    PlacementResult update;
    update.requestId = 1;
    update.requestStatus = "RequestFailed";
    service.ProcessPlacementUpdate(remote.GetEngineId(), update);
    // A failed request is removed with reset true, where a completed one gives false.
    EXPECT_EQ(sink.removed, (std::vector<std::pair<uint32_t, bool>>{{1, true}}));
    // An empty append adds no entry, yet returns true because request 2 is still waiting. The next
    // run hands it to the engine.
    EXPECT_TRUE(service.AppendToPendingRequest({}));
    RunWork();
    EXPECT_EQ(remote.received, (std::vector<uint32_t>{1, 2}));
}

TEST_F(ServiceFixture, HeartbeatChoosesTheEngine) {
    // The remote engine counts as alive from the start, before any heartbeat. After the clock jump
    // a single heartbeat is enough to bring it back.
    EXPECT_EQ(service.GetCurrentEngine(), &remote);
    RemoteIsDown();
    EXPECT_EQ(service.GetCurrentEngine(), &simple);
    service.SetHeartBeat();
    EXPECT_EQ(service.GetCurrentEngine(), &remote);
}

TEST_F(ServiceFixture, FailoverToSimpleEngineOnlyOnTheMasterAndNeverBlocks) {
    // Both passes share one service, so the engines' lists are cleared here and request 2 is
    // finished at the end. Without that last update the remote engine would still be busy when the
    // second pass submits request 1.
    for (bool master : {true, false}) {
        SCOPED_TRACE(master ? "master" : "not master");
        simple.received.clear();
        remote.received.clear();
        sink.master = master;
        service.SubmitRequest(Request(1, {"a"}));
        RunWork();
        ASSERT_EQ(remote.received, std::vector<uint32_t>{1});
        // Carries the id of the request the remote engine is holding. On the master it goes to the
        // simple engine; otherwise it is let go, and in both cases the service is free for request
        // 2.
        PlacementRequestInfo given;
        given.requestId = 1;
        service.FailOverToSpe(given);
        EXPECT_EQ(simple.received.size(), master ? 1u : 0u);
        // The next request is processed either way.
        service.SubmitRequest(Request(2, {"b"}));
        RunWork();
        EXPECT_EQ(remote.received, (std::vector<uint32_t>{1, 2}));
        PlacementResult done;
        done.requestId = 2;
        done.requestStatus = "RequestCompleted";
        service.ProcessPlacementUpdate(remote.GetEngineId(), done);
    }
}

TEST_F(ServiceFixture, RecommendationWithoutVmsIsNotExecuted) {
    RemoteIsDown();
    sink.dropAll = true;
    service.SubmitRequest(Request(1, {"a"}));
    // The sink empties the recommendation, so there is nothing to execute, but the request must
    // still be removed or it would stay current.
    RunWork();
    EXPECT_TRUE(sink.executed.empty());
    EXPECT_EQ(sink.removed.size(), 1u);
}

// The recommendation goes to the execution whole, and the VMs not placed to
// the sink, each once, though the execution is not handed that list.
TEST_F(ServiceFixture, AnUpdateIsSplitIntoItsRecommendationAndItsVmsNotPlaced) {
    PlacementResult update;
    update.requestId = 5;
    update.requestStatus = "RequestCompleted";
    update.hasRecommendation = true;
    update.hostIndex = {"host-a", "host-b"};
    update.vms = {"a", "b"};
    update.types = {"VmFailover", "FtRestartSecondary"};
    // Indexes into hostIndex: "a" goes to host-b and "b" to host-a. The crossed order would reveal
    // a result whose lists were rearranged or whose indexes were lost.
    update.recommendedHosts = {1, 0};
    for (const char* vm : {"c", "d"}) {
        NotPlacedVm record;
        record.vm = vm;
        update.notPlacedVms.push_back(record);
    }
    // No request 5 was submitted here; the update is handled on the strength of its registered
    // engine.
    service.ProcessPlacementUpdate(remote.GetEngineId(), update);
    RunWork();
    ASSERT_EQ(sink.executedResults.size(), 1u);
    const PlacementResult& executed = sink.executedResults[0];
    EXPECT_EQ(executed.requestId, 5u);
    EXPECT_EQ(executed.requestStatus, "RequestCompleted");
    EXPECT_TRUE(executed.hasRecommendation);
    EXPECT_EQ(executed.hostIndex, update.hostIndex);
    EXPECT_EQ(executed.vms, update.vms);
    EXPECT_EQ(executed.types, update.types);
    EXPECT_EQ(executed.recommendedHosts, update.recommendedHosts);
    EXPECT_TRUE(executed.notPlacedVms.empty());
    EXPECT_EQ(sink.notPlaced, (std::vector<std::string>{"c", "d"}));
    EXPECT_EQ(sink.removed, (std::vector<std::pair<uint32_t, bool>>{{5, false}}));
}

TEST_F(ServiceFixture, RequestWithNothingToPlaceCompletesWithItsRefusals) {
    // The source has no VM "missing", so preparation refuses it and no VM is left for the engine.
    // The request ends at once: the refusal reaches the sink, the removal carries false, and no
    // request stays current.
    service.SubmitRequest(Request(4, {"missing"}));
    RunWork();
    EXPECT_TRUE(remote.received.empty());
    EXPECT_EQ(sink.notPlaced, std::vector<std::string>{"missing"});
    EXPECT_EQ(sink.removed, (std::vector<std::pair<uint32_t, bool>>{{4, false}}));
    EXPECT_EQ(service.GetCurrentRequestId(), PlacementService::kNone);
}

TEST_F(ServiceFixture, UpdateOfAnUnknownEngineIsIgnored) {
    PlacementResult update;
    update.requestStatus = "RequestCompleted";
    // The fixture registers two engines, neither under id 7. Even a completed status must then
    // leave the sink untouched.
    service.ProcessPlacementUpdate(7, update);
    EXPECT_TRUE(sink.removed.empty());
}

}  // namespace
}  // namespace Brix::Placement
